// The index file "vector_index.bin": image writer and reader, durable save, load and remap.
#include "core/log.h"
#include "index/cp_index.h"

namespace zuruver::index {

struct FileMapping {};

namespace {
Error not_yet() { return Error::io(IoError::other("index file support is not available yet")); }
}  // namespace

Result<std::vector<std::uint8_t>> CPIndex::serialize_to_bytes() const {
  return std::unexpected(not_yet());
}
Result<std::unique_ptr<CPIndex>> CPIndex::deserialize_from_bytes(std::span<const std::uint8_t>) {
  return std::unexpected(not_yet());
}
Status CPIndex::persist_to_file(const std::filesystem::path&) const {
  return std::unexpected(not_yet());
}
std::unique_ptr<CPIndex> CPIndex::load_from_file(const std::filesystem::path&, bool) {
  return nullptr;
}
Status CPIndex::sync_to_mmap() {
  if (backend_.kind == IndexBackend::Kind::InMemory) return {};
  return std::unexpected(not_yet());
}
Result<std::unique_ptr<CPIndex>> CPIndex::persist_mmap(const std::filesystem::path&) const {
  return std::unexpected(not_yet());
}
std::optional<std::uint64_t> CPIndex::mmap_resident_bytes() const {
  return backend_.mmap_resident_bytes();
}

}  // namespace zuruver::index
