/*
 * Turns blob indirections into the varint bytes a table stores and back, and ties the removal of a
 * blob file to the lifetime of its shared state. Encoder and decoder rely on one field order, so a
 * change to one needs the same change in the other. Copies of a BlobFile share one Inner, whose
 * destructor does the cleanup once the last copy is gone.
 */
#include "ledra/blob/blob_file.h"

#include <fmt/format.h>

#include "ledra/coding.h"
#include "ledra/internal/helpers.h"

namespace ledra {

std::string ValueHandle::debug() const {
  return fmt::format("ValueHandle {{ blob_file_id: {}, offset: {}, on_disk_size: {} }}",
                     blob_file_id, offset, on_disk_size);
}

void BlobIndirection::encode_into(std::vector<std::uint8_t>& out) const {
  put_varint(out, vhandle.offset);
  put_varint(out, vhandle.blob_file_id);
  put_varint(out, vhandle.on_disk_size);
  put_varint(out, size);
}

std::vector<std::uint8_t> BlobIndirection::encode_into_vec() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

Result<BlobIndirection> BlobIndirection::decode_from(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  BlobIndirection b;
  // The order is the encoder's, offset first, not the declaration order of ValueHandle.
  b.vhandle.offset = LEDRA_TRY(c.read_varint_u64());
  b.vhandle.blob_file_id = LEDRA_TRY(c.read_varint_u64());
  b.vhandle.on_disk_size = LEDRA_TRY(c.read_varint_u32());
  b.size = LEDRA_TRY(c.read_varint_u32());
  return b;
}

std::string BlobIndirection::debug() const {
  return fmt::format("BlobIndirection {{ vhandle: {}, size: {} }}", vhandle.debug(), size);
}

BlobFile::BlobFile(FileAccessor accessor, BlobFileMeta meta, Checksum checksum,
                   std::filesystem::path path, std::uint64_t tree_id)
    : inner_(std::make_shared<Inner>(std::move(accessor), std::move(meta), checksum,
                                     std::move(path), tree_id)) {}

BlobFile::Inner::~Inner() {
  if (!deleted.load(std::memory_order_acquire)) return;
  blob_file_log()->trace("Cleanup deleted blob file {} at {}", meta.id, path.string());
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    blob_file_log()->warn("Failed to cleanup deleted blob file {} at {}: {}", meta.id,
                          path.string(), ec.message());
  }
  // Reached even when the removal failed: a destructor cannot return the error, so it is only
  // logged.
  accessor.forget(FileKind::Blob, tree_id, meta.id);
}

}  // namespace ledra
