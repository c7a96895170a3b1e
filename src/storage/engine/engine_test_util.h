// Helpers for the engine tests: a backend factory for the Kelpo kind that the test controls,
// node builders and the start of a crash test's child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "storage/backend_registry.h"
#include "storage/engine/engine.h"
#include "storage/in_memory_backend.h"
#include "storage/test_util.h"

namespace zuruver::storage::testing {

// Forwards to an in-memory backend; puts into partition "default" and write batches fail while
// `fail_puts` is set, write batches touching the text-index partition while `fail_text_batches`
// is. `before_put`, when set, is called (from the writing thread) ahead of every put.
class ControlledBackend final : public StorageBackend {
 public:
  std::atomic<bool> fail_puts{false};
  std::atomic<bool> fail_text_batches{false};
  std::function<void(BackendPartition, std::string_view key)> before_put;
  InMemoryBackend inner;

  Result<std::vector<KvPair>> scan(BackendPartition p) override {
    if (p == BackendPartition::Default) ++default_scans;
    return inner.scan(p);
  }
  Result<std::unique_ptr<ScanIterator>> scan_prefix_iter(BackendPartition p,
                                                         std::string_view prefix) override {
    auto it = ZR_TRY(inner.scan_prefix_iter(p, prefix));
    if (p != BackendPartition::Default || !prefix.empty()) return it;
    return std::unique_ptr<ScanIterator>(new CountingIter(std::move(it), default_scans));
  }
  Status put(BackendPartition p, std::string_view k, std::string_view v) override {
    if (before_put) before_put(p, k);
    if (fail_puts && p == BackendPartition::Default)
      return std::unexpected(Error::backend("injected put failure"));
    return inner.put(p, k, v);
  }
  Result<std::optional<Bytes>> get(BackendPartition p, std::string_view k) override {
    return inner.get(p, k);
  }
  Result<std::vector<KvPair>> get_many(BackendPartition p, const std::vector<Bytes>& k) override {
    return inner.get_many(p, k);
  }
  Status remove(BackendPartition p, std::string_view k) override { return inner.remove(p, k); }
  Status write_batch(std::vector<BackendWriteOp> ops) override {
    if (fail_puts) return std::unexpected(Error::backend("injected batch failure"));
    if (fail_text_batches && std::any_of(ops.begin(), ops.end(), [](const BackendWriteOp& op) {
          return op.partition == BackendPartition::TextIndex;
        })) {
      return std::unexpected(Error::backend("injected text-index batch failure"));
    }
    return inner.write_batch(std::move(ops));
  }
  Status flush() override {
    ++flushes;
    return {};
  }
  std::uint32_t capabilities() const override { return capability_word(BackendKind::Kelpo); }
  std::atomic<int> flushes{0};
  // Reads of all of partition "default": scans, and iterators over it read past one entry.
  std::atomic<int> default_scans{0};

 private:
  class CountingIter final : public ScanIterator {
   public:
    CountingIter(std::unique_ptr<ScanIterator> inner, std::atomic<int>& count)
        : inner_(std::move(inner)), count_(count) {}
    std::optional<Result<KvPair>> next() override {
      if (++calls_ == 2) ++count_;
      return inner_->next();
    }

   private:
    std::unique_ptr<ScanIterator> inner_;
    std::atomic<int>& count_;
    int calls_ = 0;
  };
};

// The backend the Kelpo-kind factory hands out: kept across opens (a durable backend) until
// `lose()` makes the next open start from an empty one (a backend that lost everything). `lose()`
// also puts the stand-in back as the Kelpo-kind factory, whatever an earlier test registered.
struct BackendSlot {
  std::shared_ptr<ControlledBackend> backend = std::make_shared<ControlledBackend>();
  void lose();
};

inline BackendSlot& backend_slot();

// Makes the Kelpo kind hand out the stand-in of backend_slot() (a test that switched to the
// real backend switches back with this).
inline void use_stand_in_backend() {
  BackendRegistry::register_default_factory(
      BackendKind::Kelpo,
      [](const std::string&, const Config&) -> Result<std::shared_ptr<StorageBackend>> {
        return std::shared_ptr<StorageBackend>(backend_slot().backend);
      });
}

inline BackendSlot& backend_slot() {
  static BackendSlot slot;
  static bool registered = [] {
    use_stand_in_backend();
    return true;
  }();
  (void)registered;
  return slot;
}

inline void BackendSlot::lose() {
  backend = std::make_shared<ControlledBackend>();
  use_stand_in_backend();
}

inline Config folder_config() {
  Config c;
  c.backend = BackendKind::Kelpo;
  c.file_lock_timeout_ms = 0;
  return c;
}

inline UnifiedNode make_node(NodeId id, std::vector<float> v) {
  UnifiedNode n(id);
  n.vector = VectorRepresentations::full(std::move(v));
  return n;
}

// A crash test's child: this test binary run again on one test.
struct TestChild {
  pid_t pid = -1;
  int reports = -1;  // read end of the pipe the child reports through
};

// Starts this test binary on `test_filter` with `extra_env` (NAME=value) added to its
// environment, the variables named in `unset` removed from it, and `fd_var` set to the write
// end of a new pipe. Everything is built before the fork: the child only execs, so it starts
// clean (no thread pool inherited). The child never inherits the parent's test sharding: its
// one test may lie in another shard. Pid -1 on failure.
inline TestChild spawn_test_child(const std::string& test_filter, const std::string& fd_var,
                                  std::vector<std::string> extra_env,
                                  std::vector<std::string> unset = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
    unset.emplace_back(name);
  }
  std::vector<std::string> env_text;
  for (char** p = environ; *p; ++p) {
    const std::string_view var(*p);
    const bool drop = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
      return var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=';
    });
    if (!drop) env_text.emplace_back(var);
  }
  for (auto& e : extra_env) env_text.push_back(std::move(e));
  env_text.push_back(fd_var + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string arg0 = "crash-child";
  std::string arg1 = "--gtest_filter=" + test_filter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execve("/proc/self/exe", argv, envp.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Reads a crash test child's report lines until its pipe closes, killing the child (SIGKILL)
// `delay` microseconds after the `kill_after`-th line that `counted` accepts; then closes the
// pipe, waits for the child and returns the lines. `signalled`: a signal ended the child.
inline std::vector<std::string> read_reports_killing(
    const TestChild& child, const std::function<bool(std::string_view)>& counted,
    std::uint64_t kill_after, useconds_t delay, bool& signalled) {
  std::vector<std::string> lines;
  std::string line;
  std::uint64_t seen = 0;
  bool killed = false;
  for (char c; ::read(child.reports, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!killed && counted(line) && ++seen == kill_after) {
      if (delay != 0) ::usleep(delay);
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
    lines.push_back(std::exchange(line, {}));
  }
  ::close(child.reports);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  signalled = WIFSIGNALED(status);
  return lines;
}

// One engine folder per test, on a fresh stand-in backend.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { backend_slot().lose(); }
  std::shared_ptr<StorageEngine> open(Config c = folder_config()) {
    auto e = StorageEngine::open_with_config(dir_.path().string(), std::move(c));
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : nullptr;
  }
  TempDir dir_;
};

}  // namespace zuruver::storage::testing
