/*
 * Reads and verifies the index of an archive, and holds the non-template helpers that the Writer
 * uses to finish one. Opening works from the end of the file: the length locates the trailer, the
 * trailer gives the ToC offset and checksum, and the ToC is parsed while it is being hashed. Only
 * the entries are kept, so section bytes are neither read nor checksummed here. To read a section,
 * a caller looks up its entry by name and opens the path again through that entry.
 */
#include "pakri/archive.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace pakri {

namespace {

// The static local creates the logger on the first call, not at program start, and later calls
// share it.
std::shared_ptr<spdlog::logger> reader_log() {
  static const auto log = named_logger("pakri::reader");
  return log;
}

std::shared_ptr<spdlog::logger> writer_log() {
  static const auto log = named_logger("pakri::writer");
  return log;
}

// Goes from the highest byte down, shifting earlier bytes up: 2C 01 with width 2 gives 0x01, then
// 0x012C = 300. Width must not exceed 8.
std::uint64_t get_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Names are raw bytes, so quotes, backslashes and everything outside printable ASCII become hex
// escapes, which keeps a log line readable. The unsigned loop variable keeps bytes from 0x80 up
// from turning negative.
std::string escape_bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

namespace detail {

// The Writer ends here when a count or name length would not fit its ToC field, since a truncated
// value would make the ToC unparsable.
void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Layout: magic at 0, version at 4, checksum type at 5, checksum at 6, ToC offset at 22, ToC
// length at 30. Reader::open uses the same positions, so both must change together.
void encode_trailer(std::uint8_t out[kTrailerSize], Checksum toc_checksum, std::uint64_t toc_offset,
                    std::uint64_t toc_len) {
  std::memcpy(out, kTrailerMagic, 4);
  out[4] = kFormatVersion;
  out[5] = kChecksumTypeXxh3;
  toc_checksum.encode_le(out + 6);
  for (int i = 0; i < 8; ++i) out[22 + i] = static_cast<std::uint8_t>(toc_offset >> (8 * i));
  for (int i = 0; i < 8; ++i) out[30 + i] = static_cast<std::uint8_t>(toc_len >> (8 * i));
}

void log_trace(const char* message) { writer_log()->trace("{}", message); }

void log_toc(const std::vector<TocEntry>& entries) {
  auto log = writer_log();
  // Skips building the text, which grows with the number of entries, when nobody will see it.
  if (!log->should_log(spdlog::level::trace)) return;
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += ", ";
    text += e.debug();
  }
  log->trace("[{}]", text);
}

}  // namespace detail

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::InvalidHeader:
      return "InvalidHeader";
    case Kind::InvalidVersion:
      return "InvalidVersion";
    case Kind::UnsupportedChecksumType:
      return "UnsupportedChecksumType";
    case Kind::ChecksumMismatch:
      return fmt::format("ChecksumMismatch {{ got: {}, expected: {} }}", got_.debug(),
                         expected_.debug());
  }
  return "Unknown";
}

std::string TocEntry::debug() const {
  return fmt::format("TocEntry {{ name: \"{}\", pos: {}, len: {} }}", escape_bytes(name), pos, len);
}

// Each call opens its own file handle, so readers of different sections do not share one.
IoResult<SectionReader> TocEntry::buf_reader(const std::filesystem::path& path) const {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  return SectionReader(std::move(*file), pos, len, 8192);
}

// Returns a copy that stays valid after the Toc is gone. With duplicate names the earliest entry
// wins.
std::optional<TocEntry> Toc::section(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

Result<Reader> Reader::open(const std::filesystem::path& path) {
  auto log = reader_log();
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  log->trace("Reading trailer");
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  // Guards the unsigned subtraction below, which would wrap for a 37-byte file.
  if (*size < kTrailerSize) {
    return std::unexpected(IoError::unexpected_eof("file is shorter than the archive trailer"));
  }
  const std::uint64_t trailer_pos = *size - kTrailerSize;
  std::uint8_t trailer[kTrailerSize];
  auto n = file->pread_full(trailer, trailer_pos);
  if (!n) return std::unexpected(n.error());
  if (*n != kTrailerSize) {
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  }
  if (std::memcmp(trailer, kTrailerMagic, 4) != 0) {
    log->error("Invalid trailer header");
    return std::unexpected(Error::invalid_header());
  }
  if (trailer[4] != kFormatVersion) {
    log->error("Invalid version");
    return std::unexpected(Error::invalid_version());
  }
  if (trailer[5] != kChecksumTypeXxh3) {
    log->error("Invalid checksum type");
    return std::unexpected(Error::unsupported_checksum_type());
  }
  const Checksum expected = Checksum::decode_le(trailer + 6);
  const std::uint64_t toc_offset = get_le(trailer + 22, 8);
  // The ToC lies between its offset and the trailer; nothing of it is read anywhere else.
  if (toc_offset > trailer_pos || trailer_pos - toc_offset < 8) {
    log->error("ToC offset {} lies outside the archive (trailer at {})", toc_offset, trailer_pos);
    return std::unexpected(IoError::unexpected_eof("failed to fill whole buffer"));
  }
  // At least 8 after the check above, so subtracting the ToC head size further down cannot wrap.
  const std::uint64_t toc_room = trailer_pos - toc_offset;

  log->trace("Reading ToC");
  // Limiting the reader to this room keeps trailer bytes from being parsed as entries.
  FileReader raw(std::move(*file), toc_offset, toc_room, 4096);
  ChecksummingReader<FileReader> in(raw);
  std::uint8_t head[8];
  if (auto r = in.read_exact(std::span(head, 4)); !r) return std::unexpected(r.error());
  if (std::memcmp(head, kTocMagic, 4) != 0) {
    log->error("Invalid ToC header");
    return std::unexpected(Error::invalid_header());
  }
  if (auto r = in.read_exact(std::span(head, 4)); !r) return std::unexpected(r.error());
  const std::uint32_t count = static_cast<std::uint32_t>(get_le(head, 4));

  // The count is not yet covered by the checksum: never reserve more entries than the bytes
  // between the ToC head and the trailer can hold.
  std::vector<TocEntry> entries;
  // With 100 bytes of room, at most (100 - 8) / 18 = 5 entries are reserved, whatever the count
  // claims. An excessive count then fails in read_exact.
  entries.reserve(std::min<std::uint64_t>(count, (toc_room - 8) / kTocEntryFixedSize));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t fixed[kTocEntryFixedSize];
    if (auto r = in.read_exact(fixed); !r) return std::unexpected(r.error());
    TocEntry e;
    e.pos = get_le(fixed, 8);
    e.len = get_le(fixed + 8, 8);
    const std::size_t name_len = static_cast<std::size_t>(get_le(fixed + 16, 2));
    e.name.resize(name_len);
    auto name_span = std::span(reinterpret_cast<std::uint8_t*>(e.name.data()), name_len);
    if (auto r = in.read_exact(name_span); !r) return std::unexpected(r.error());
    entries.push_back(std::move(e));
  }
  // Taken after the last entry, so the digest covers the head and all entries.
  const Checksum got = in.checksum();
  if (!(got == expected)) {
    log->error("ToC checksum mismatch: got={}, expected={}", got.debug(), expected.debug());
    return std::unexpected(Error::checksum_mismatch(got, expected));
  }
  // A checksum is no proof against a crafted file: every section must lie before the ToC.
  for (const auto& e : entries) {
    // Compares by subtraction because pos + len could overflow. With the ToC at 100 and pos 90,
    // len 10 passes and 11 fails.
    if (e.pos > toc_offset || e.len > toc_offset - e.pos) {
      log->error("Section {} lies outside the archive (ToC at {})", e.debug(), toc_offset);
      return std::unexpected(IoError::invalid_data("archive section lies outside the file"));
    }
  }
  return Reader(Toc(std::move(entries)));
}

}  // namespace pakri
