// WalRecord: one log record, encoded as its variant index (varint) followed by its fields in
// the compact binary encoding. The engine writes Insert and Delete; the other variants are read
// for compatibility.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/node.h"
#include "storage/log/wal.h"

namespace zuruver::storage {

struct WalRecord {
  struct Insert {
    UnifiedNode node;
    bool operator==(const Insert&) const = default;
  };
  struct InsertWithId {
    NodeId id = 0;
    UnifiedNode node;
    bool operator==(const InsertWithId&) const = default;
  };
  struct Delete {
    NodeId id = 0;
    bool operator==(const Delete&) const = default;
  };
  struct Mark {
    std::uint64_t a = 0;
    std::optional<std::uint32_t> b;
    std::optional<std::uint64_t> c;
    bool operator==(const Mark&) const = default;
  };
  struct TxBegin {
    std::uint64_t txn = 0;
    bool operator==(const TxBegin&) const = default;
  };
  struct Stamp {
    std::uint64_t a = 0;
    std::uint32_t b = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct TxCommit {
    std::uint64_t txn = 0;
    bool operator==(const TxCommit&) const = default;
  };
  struct TxRollback {
    std::uint64_t txn = 0;
    bool operator==(const TxRollback&) const = default;
  };
  // The variant index is the encoded record index.
  using Variant =
      std::variant<Insert, InsertWithId, Delete, Mark, TxBegin, Stamp, TxCommit, TxRollback>;

  Variant v;

  static WalRecord insert(UnifiedNode node) { return {Insert{std::move(node)}}; }
  static WalRecord del(NodeId id) { return {Delete{id}}; }
  std::size_t index() const { return v.index(); }
  bool operator==(const WalRecord&) const = default;
};

Payload encode_wal_record(const WalRecord& record);
// The bytes of encode_wal_record(WalRecord::insert(node)), without copying the node.
Payload encode_wal_insert(const UnifiedNode& node);
// Fails on truncated input, bad varints or option bytes and unknown variants; bytes after a
// complete record are ignored.
Result<WalRecord> decode_wal_record(std::span<const std::uint8_t> payload);

}  // namespace zuruver::storage
