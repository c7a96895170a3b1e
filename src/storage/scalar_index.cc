#include "storage/scalar_index.h"

#include <xxhash.h>

#include <algorithm>
#include <mutex>

#include "storage/side_hash.h"

namespace zuruver::storage {

std::size_t ScalarIndex::StrHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

ScalarIndex::ScalarIndex() : hash_{random_hash_key()} {
  std::size_t n = default_shard_count();
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>();
    s->fields = Outer(0, hash_);
    shards_.push_back(std::move(s));
  }
}

ScalarIndex::Shard& ScalarIndex::shard_of(std::string_view field) const {
  return *shards_[(hash_(field) >> 7) & (shards_.size() - 1)];
}

void ScalarIndex::insert(std::string_view field, const Value& value, NodeId id) {
  Shard& s = shard_of(field);
  std::unique_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) it = s.fields.emplace(std::string(field), Inner{}).first;
  it->second[value].push_back(id);
}

void ScalarIndex::remove(std::string_view field, const Value& value, NodeId id) {
  Shard& s = shard_of(field);
  std::unique_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return;
  auto vit = it->second.find(value);
  if (vit == it->second.end()) return;
  std::erase(vit->second, id);
}

void ScalarIndex::remove_node(NodeId id) {
  for (auto& sp : shards_) {
    std::unique_lock lk(sp->mu);
    for (auto& [name, inner] : sp->fields) {
      for (auto it = inner.begin(); it != inner.end();) {
        std::erase(it->second, id);
        it = it->second.empty() ? inner.erase(it) : std::next(it);
      }
    }
  }
}

std::optional<std::vector<NodeId>> ScalarIndex::ids(std::string_view field,
                                                    const Value& value) const {
  Shard& s = shard_of(field);
  std::shared_lock lk(s.mu);
  auto it = s.fields.find(field);
  if (it == s.fields.end()) return std::nullopt;
  auto vit = it->second.find(value);
  if (vit == it->second.end()) return std::nullopt;
  return vit->second;
}

std::size_t ScalarIndex::value_count(std::string_view field) const {
  Shard& s = shard_of(field);
  std::shared_lock lk(s.mu);
  auto it = s.fields.find(field);
  return it == s.fields.end() ? 0 : it->second.size();
}

}  // namespace zuruver::storage
