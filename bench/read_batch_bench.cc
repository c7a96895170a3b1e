// Reads of small records at random offsets of a cached file: one pread each against
// index::read_batch (one submission a batch where the kernel has rings), by batch size and
// thread count. The file (ZURUVER_READ_BATCH_FILE, else a 256 MiB file made in TMPDIR) is read
// once first so its pages are cached. Items are records read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/read_batch.h"

namespace {

constexpr std::uint32_t kRecord = 464;

struct Target {
  int fd = -1;
  std::uint64_t size = 0;
  std::string made;
  Target() {
    std::string path;
    if (const char* p = std::getenv("ZURUVER_READ_BATCH_FILE")) {
      path = p;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp ? tmp : "/tmp") + "/read_batch_bench.bin";
      made = path;
      const int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<char> chunk(1 << 20, 'x');
      for (int i = 0; i < 256; ++i) {
        if (::write(w, chunk.data(), chunk.size()) < 0) std::abort();
      }
      ::close(w);
    }
    fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    std::vector<char> buf(1 << 20);
    for (std::uint64_t at = 0; at < size; at += buf.size()) {
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) < 0) std::abort();
    }
  }
  ~Target() {
    ::close(fd);
    if (!made.empty()) ::unlink(made.c_str());
  }
};

Target& target() {
  static Target t;
  return t;
}

void run(benchmark::State& state, bool batched) {
  Target& t = target();
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
  std::vector<std::uint8_t> out(batch * kRecord);
  std::vector<zuruver::index::FileRead> reads(batch);
  const std::uint64_t slots = (t.size - kRecord) / 16;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      reads[i] = {t.fd, rng() % slots * 16, out.data() + i * kRecord, kRecord, 0};
    }
    if (batched) {
      zuruver::index::read_batch(reads);
    } else {
      for (auto& r : reads) {
        r.result = ::pread(r.fd, r.out, r.len, static_cast<off_t>(r.offset));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_Pread(benchmark::State& state) { run(state, false); }
void BM_ReadBatch(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Pread)->Arg(8)->Arg(32)->Arg(128)->Arg(350)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadBatch)->Arg(8)->Arg(32)->Arg(128)->Arg(350)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
