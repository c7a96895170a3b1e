// libFuzzer target: opens arbitrary bytes as a Pakri archive and reads every section.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ledra/error.h"
#include "pakri/archive.h"

namespace {

// A few valid archives as a starting corpus.
void write_seeds(const std::string& dir) {
  // The shapes cover an archive with no sections, one section, several, and a repeated name
  // together with an empty one.
  const std::vector<std::vector<std::string>> shapes = {
      {}, {"data"}, {"data", "tli", "filter", "meta"}, {"a", "a", ""}};
  int n = 0;
  for (const auto& names : shapes) {
    pakri::Writer<pakri::VecSink> w{pakri::VecSink()};
    for (const auto& name : names) {
      (void)w.start(name);
      // Three bytes per character of the name: "tli" gets 9 bytes and the empty name an empty
      // section.
      const std::string body(name.size() * 3, 'x');
      (void)w.write({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    }
    auto sink = std::move(w).into_inner();
    std::ofstream out(dir + "/archive" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(sink->bytes().data()),
              static_cast<std::streamsize>(sink->bytes().size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  if (const char* dir = std::getenv("ZURUVER_FUZZ_SEEDS")) write_seeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One in-memory file serves every input of the process. It is cut to zero first, since otherwise
  // the tail of a longer earlier input would follow a shorter one.
  static const int fd = ::memfd_create("pakri-fuzz", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size != 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  // The reader opens by path, and this path leads to the descriptor without touching the disk.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto reader = pakri::Reader::open(path);
  if (!reader) {
    ledra::Error converted(reader.error());  // the conversion must hold for every error
    (void)converted.display();
    return 0;
  }
  for (const auto& e : reader->toc().entries()) {
    auto in = e.buf_reader(path);
    // A section that cannot be opened is skipped so that the others are still read.
    if (!in) continue;
    std::uint8_t buf[512];
    std::uint64_t total = 0;
    for (;;) {
      auto n = in->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    // A section may come up short or fail midway, but yielding more bytes than its table entry
    // declares is a crash.
    if (total > e.len) __builtin_trap();
  }
  return 0;
}
