/*
 * Converts log records to payload bytes and back. Both encoders start with the variant index, so
 * encoder, decoder and the variant's order must change together, or existing logs would be read as
 * other records. The default validator runs the same decoder and discards its result, so a payload
 * counts as a record for the log exactly when replay could decode it.
 */
#include "storage/log/wal_record.h"

#include <fmt/format.h>

#include "core/codec.h"
#include "core/node_codec.h"

namespace zuruver::storage {
namespace {

// Joins the lambdas' call operators so std::visit picks one by alternative type; an alternative
// without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// encode_wal_insert writes tag 0 as a literal, so moving Insert must stop the build. The decoder's
// other case numbers are kept in step by hand.
static_assert(std::is_same_v<std::variant_alternative_t<0, WalRecord::Variant>, WalRecord::Insert>);

Payload encode_wal_insert(const UnifiedNode& node) {
  Payload out;
  Encoder enc(out);
  enc.put_enum_tag(0);  // WalRecord::Insert
  encode_node(node, enc);
  return out;
}

Payload encode_wal_record(const WalRecord& record) {
  Payload out;
  Encoder enc(out);
  enc.put_enum_tag(static_cast<std::uint32_t>(record.v.index()));
  std::visit(Overload{
                 [&](const WalRecord::Insert& r) { encode_node(r.node, enc); },
                 [&](const WalRecord::InsertWithId& r) {
                   enc.put_u128(r.id);
                   encode_node(r.node, enc);
                 },
                 [&](const WalRecord::Delete& r) { enc.put_u128(r.id); },
                 [&](const WalRecord::Mark& r) {
                   enc.put_u64(r.a);
                   // The presence byte is written even for an empty option: a=1, b=2, c empty
                   // gives 3, 1, 1, 2, 0.
                   enc.put_option_tag(r.b.has_value());
                   if (r.b) enc.put_u32(*r.b);
                   enc.put_option_tag(r.c.has_value());
                   if (r.c) enc.put_u64(*r.c);
                 },
                 [&](const WalRecord::TxBegin& r) { enc.put_u64(r.txn); },
                 [&](const WalRecord::Stamp& r) {
                   enc.put_u64(r.a);
                   enc.put_u32(r.b);
                 },
                 [&](const WalRecord::TxCommit& r) { enc.put_u64(r.txn); },
                 [&](const WalRecord::TxRollback& r) { enc.put_u64(r.txn); },
             },
             record.v);
  return out;
}

Result<WalRecord> decode_wal_record(std::span<const std::uint8_t> payload) {
  Decoder dec(payload);
  // Tags from 8 up fail here, which lets the default branch below stand for 7 alone. A ninth
  // alternative needs this bound raised and its own case.
  const std::uint32_t tag = ZR_TRY(dec.get_enum_tag(8));
  switch (tag) {
    case 0:
      return WalRecord{WalRecord::Insert{ZR_TRY(decode_node(dec))}};
    case 1: {
      WalRecord::InsertWithId r;
      r.id = ZR_TRY(dec.get_u128());
      r.node = ZR_TRY(decode_node(dec));
      return WalRecord{std::move(r)};
    }
    case 2:
      return WalRecord{WalRecord::Delete{ZR_TRY(dec.get_u128())}};
    case 3: {
      WalRecord::Mark r;
      r.a = ZR_TRY(dec.get_u64());
      if (ZR_TRY(dec.get_option_tag())) r.b = ZR_TRY(dec.get_u32());
      if (ZR_TRY(dec.get_option_tag())) r.c = ZR_TRY(dec.get_u64());
      return WalRecord{r};
    }
    case 4:
      return WalRecord{WalRecord::TxBegin{ZR_TRY(dec.get_u64())}};
    case 5: {
      WalRecord::Stamp r;
      r.a = ZR_TRY(dec.get_u64());
      r.b = ZR_TRY(dec.get_u32());
      return WalRecord{r};
    }
    case 6:
      return WalRecord{WalRecord::TxCommit{ZR_TRY(dec.get_u64())}};
    default:
      return WalRecord{WalRecord::TxRollback{ZR_TRY(dec.get_u64())}};
  }
}

const PayloadValidator& default_payload_validator() {
  static const PayloadValidator v = [](std::span<const std::uint8_t> p) {
    return decode_wal_record(p).has_value();
  };
  return v;
}

}  // namespace zuruver::storage
