// libFuzzer target: the first byte picks a decoder (data, index or filter payload, or a whole
// on-disk block); the rest is fed to it as if its checksum had passed.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ledra/table/block.h"
#include "ledra/table/data_block.h"
#include "ledra/table/filter.h"
#include "ledra/table/index_block.h"

namespace {

// The result is a view into `s`, so the string must outlive every use of the span.
std::span<const std::uint8_t> key_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Walks an iterator from both ends in turn until it ends or fails, then keeps calling each
// direction on its own. The later loops check that an iterator which has already stopped can still
// be called. The first loop has a step limit; the other two rely on the iterator to end.
template <class It>
void drain(It it, bool backward_first) {
  for (int i = 0; i < 1000000; ++i) {
    // With `backward_first` false, step 0 calls next and step 1 next_back; with true the order is
    // swapped.
    auto x = (backward_first ^ (i % 2 == 0)) ? it.next() : it.next_back();
    if (!x || !*x) break;
  }
  while (true) {
    auto x = it.next();
    if (!x || !*x) break;
  }
  while (true) {
    auto x = it.next_back();
    if (!x || !*x) break;
  }
}

// A payload that `open` refuses ends the test quietly; one it accepts must withstand every read
// below, however odd its contents.
void data_block(const ledra::Slice& payload) {
  auto block = ledra::DataBlock::open(payload);
  if (!block) return;
  drain(block->iter(), false);
  drain(block->iter(), true);
  // The probes include the empty key, a key that write_seeds stores, and two 0xff bytes.
  for (const std::string n : {"", "a", "key0005", "m", "\xff\xff"}) {
    (void)block->point_read(key_of(n), ~0ull);
    (void)block->point_read(key_of(n), 5);
    // Each seek gets a fresh iterator, so no position carries over from the one before. It is
    // drained only if the seek reports success, and the four seeks split evenly between the two
    // starting directions.
    auto a = block->iter();
    if (a.seek(key_of(n))) drain(std::move(a), false);
    auto b = block->iter();
    if (b.seek_exclusive(key_of(n))) drain(std::move(b), true);
    auto c = block->iter();
    if (c.seek_upper(key_of(n))) drain(std::move(c), true);
    auto d = block->iter();
    if (d.seek_upper_exclusive(key_of(n))) drain(std::move(d), false);
  }
}

// Same pattern as data_block, with the two seeks that the index iterator is given here.
void index_block(const ledra::Slice& payload) {
  auto block = ledra::IndexBlock::open(payload);
  if (!block) return;
  drain(block->iter(), false);
  for (const std::string n : {"", "key0005", "zz"}) {
    auto a = block->iter();
    if (a.seek(key_of(n), 7)) drain(std::move(a), false);
    auto b = block->iter();
    if (b.seek_upper(key_of(n))) drain(std::move(b), true);
  }
}

void write_seed(const std::string& dir, const std::string& name, std::uint8_t selector,
                const std::vector<std::uint8_t>& bytes) {
  // The selector goes first because LLVMFuzzerTestOneInput takes the decoder from the first byte
  // and passes on the rest.
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Valid inputs of every kind, as a starting corpus.
void write_seeds(const std::string& dir) {
  std::vector<ledra::InternalValue> items;
  std::vector<ledra::KeyedBlockHandle> handles;
  for (int i = 0; i < 20; ++i) {
    // Entries 2, 7, 12 and 17 are tombstones with empty values. The other values are 0 to 3 bytes
    // long, and the zero-padded keys keep the list in ascending order.
    const auto t = i % 5 == 2 ? ledra::ValueType::Tombstone : ledra::ValueType::Value;
    items.push_back(ledra::InternalValue::from_components(
        ledra::Slice(fmt::format("key{:04}", i)),
        ledra::Slice(t == ledra::ValueType::Value ? std::string(i % 4, 'v') : std::string()),
        static_cast<ledra::SeqNo>(9 - i % 3), t));
    // The handles describe adjoining 100-byte ranges: handle 3 covers offsets 300 to 399.
    handles.push_back(ledra::KeyedBlockHandle{ledra::Slice(fmt::format("key{:04}", i)),
                                              static_cast<ledra::SeqNo>(i),
                                              ledra::BlockHandle{std::uint64_t(i) * 100, 100}});
  }
  int n = 0;
  // Three values of `r` by two of `h` give six payloads. Each is written bare and as a block in
  // both compressions, 18 files in all, numbered by one shared counter.
  for (std::uint8_t r : {1, 2, 16}) {
    for (float h : {0.0f, 1.0f}) {
      std::vector<std::uint8_t> payload;
      ledra::DataBlock::encode_into(payload, items, r, h);
      write_seed(dir, "data" + std::to_string(n++), 0, payload);
      for (auto c : {ledra::CompressionType::None, ledra::CompressionType::Lz4}) {
        std::vector<std::uint8_t> block;
        (void)ledra::Block::write_into(block, payload, ledra::BlockType::Data, c);
        // The selector must match the compression, because the block decoder takes it from the
        // selector and not from the seed's name.
        write_seed(dir, "block" + std::to_string(n++), c == ledra::CompressionType::None ? 3 : 4,
                   block);
      }
    }
  }
  std::vector<std::uint8_t> index;
  ledra::IndexBlock::encode_into(index, handles);
  write_seed(dir, "index", 1, index);
  auto bloom = ledra::BloomConstructionPolicy::bits_per_key(10.0f).init(20);
  for (int i = 0; i < 20; ++i)
    bloom.set_with_hash(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull);
  write_seed(dir, "filter", 2, bloom.build());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  if (const char* dir = std::getenv("ZURUVER_FUZZ_SEEDS")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no decoder to pick.
  if (size == 0) return 0;
  const ledra::Slice rest(std::span(data + 1, size - 1));
  // The remainder maps every byte value to a decoder, so 13 selects case 3 just as 3 does.
  switch (data[0] % 5) {
    case 0:
      data_block(rest);
      break;
    case 1:
      index_block(rest);
      break;
    case 2:
      for (std::uint64_t h : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
        (void)ledra::FilterBlock::maybe_contains_hash(rest, h);
      }
      break;
    case 3:
    case 4: {
      // Selector 3 reads the block as uncompressed and 4 as Lz4. A block that decodes is then
      // tested as a data block.
      const auto c = data[0] % 5 == 3 ? ledra::CompressionType::None : ledra::CompressionType::Lz4;
      auto block = ledra::Block::from_bytes(rest, c);
      if (block) data_block(block->data);
      break;
    }
  }
  return 0;
}
