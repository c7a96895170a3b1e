// Helpers shared by the memory tests: an index store over an in-memory backend that counts its
// reads and can be told to fail writes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/index_store.h"
#include "storage/in_memory_backend.h"

namespace zuruver::memory::testing {

class TestStore final : public IndexStore {
 public:
  explicit TestStore(bool read_only = false)
      : backend_(std::make_shared<storage::InMemoryBackend>()), inner_(backend_, read_only) {}

  Result<std::optional<Bytes>> get(BackendPartition p, std::string_view key) override {
    gets.fetch_add(1);
    return inner_.get(p, key);
  }
  Result<std::vector<KvPair>> scan_prefix(BackendPartition p, std::string_view prefix) override {
    return inner_.scan_prefix(p, prefix);
  }
  Status put_to_partition(BackendPartition p, std::string_view key,
                          std::string_view value) override {
    if (fail_writes) return std::unexpected(Error::backend("injected write failure"));
    return inner_.put_to_partition(p, key, value);
  }
  Status write_backend_batch(std::vector<BackendWriteOp> ops) override {
    if (fail_writes) return std::unexpected(Error::backend("injected write failure"));
    batches.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      last_batch = ops;
    }
    return inner_.write_backend_batch(std::move(ops));
  }
  TextStatsCache& text_stats_cache() override { return inner_.text_stats_cache(); }
  std::mutex& replacement_mutex() override { return inner_.replacement_mutex(); }

  storage::InMemoryBackend& backend() { return *backend_; }
  std::vector<KvPair> all(BackendPartition p) { return *backend_->scan(p); }

  std::atomic<int> gets{0};
  std::atomic<int> batches{0};
  std::atomic<bool> fail_writes{false};
  std::vector<BackendWriteOp> last_batch;  // guarded by mu_ while writers run

 private:
  std::mutex mu_;

 public:
 private:
  std::shared_ptr<storage::InMemoryBackend> backend_;
  BackendIndexStore inner_;
};

inline std::string hex(std::string_view b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace zuruver::memory::testing
