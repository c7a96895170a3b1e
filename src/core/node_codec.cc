/*
 * Converts nodes, edges, field maps and vectors to bytes and back. The format carries no field
 * names, so a decoder must read values in exactly the order its encoder wrote them; variable parts
 * start with a length, and variants with a tag that selects the payload. The functions taking an
 * Encoder or Decoder compose into larger records, while the overloads on strings and spans wrap
 * them for a single value. Decoding stops at the first error and returns it instead of a partial
 * value.
 */
#include "core/node_codec.h"

namespace zuruver {

// ---------------------------------------------------------------------------------------------
// Encoding

void encode_field_value(const FieldValue& v, Encoder& enc) {
  // The tag goes first, since decode_field_value picks the payload type from it. It is the numeric
  // value of the kind, so renumbering ValueKind would change the meaning of stored records.
  enc.put_enum_tag(static_cast<u32>(v.kind()));
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::string>) {
          enc.put_str(a);
        } else if constexpr (std::is_same_v<T, i64>) {
          enc.put_i64(a);
        } else if constexpr (std::is_same_v<T, double>) {
          enc.put_f64(a);
        } else if constexpr (std::is_same_v<T, bool>) {
          enc.put_bool(a);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Dates travel as RFC 3339 text, which get_datetime parses again on reading.
          enc.put_str(a.to_rfc3339());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          enc.put_len(a.size());
          for (const auto& s : a) enc.put_str(s);
        } else if constexpr (std::is_same_v<T, std::vector<i64>>) {
          enc.put_len(a.size());
          for (i64 x : a) enc.put_i64(x);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          enc.put_len(a.size());
          for (double x : a) enc.put_f64(x);
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          enc.put_len(a.size());
          for (bool x : a) enc.put_bool(x);
        } else if constexpr (std::is_same_v<T, std::vector<DateTime>>) {
          enc.put_len(a.size());
          for (const auto& t : a) enc.put_str(t.to_rfc3339());
        } else {
          // Null has no payload beyond its tag. The assertion makes a newly added alternative fail
          // to compile here until it gets its own branch, instead of being written as a bare tag.
          static_assert(std::is_same_v<T, NullValue>);
        }
      },
      v.storage());
}

void encode_field_map(const FieldMap& m, Encoder& enc) {
  enc.put_len(m.size());
  for (const auto& [name, value] : m) {  // std::map iterates in bytewise name order
    enc.put_str(name);
    encode_field_value(value, enc);
  }
}

// Field order is the format: decode_edge reads the same five values in this sequence, so a change
// here needs the same change there and makes existing records unreadable.
void encode_edge(const Edge& e, Encoder& enc) {
  enc.put_u128(e.target);
  enc.put_u32(e.label);
  enc.put_f32(e.weight);
  enc.put_bool(e.reverse);
  enc.put_u64(e.created_ms);
}

void encode_edges(const std::vector<Edge>& edges, Encoder& enc) {
  enc.put_len(edges.size());
  for (const Edge& e : edges) encode_edge(e, enc);
}

void encode_vector(const VectorRepresentations& v, Encoder& enc) {
  enc.put_enum_tag(static_cast<u32>(v.form()));
  switch (v.form()) {
    case VectorForm::Binary: {
      // The switch has already established the form, so get returns the matching alternative and
      // the pointer can be dereferenced.
      const auto& w = v.get<VectorRepresentations::Binary>()->words;
      enc.put_len(w.size());
      for (u64 x : w) enc.put_u64(x);
      break;
    }
    case VectorForm::Turbo:
      enc.put_bytes(v.get<VectorRepresentations::Turbo>()->bytes);
      break;
    case VectorForm::Sq8: {
      const auto* q = v.get<VectorRepresentations::Sq8>();
      enc.put_len(q->codes.size());
      // The raw codes carry no length themselves, hence the put_len before them. The scale follows
      // the codes, and decode_vector reads in that order.
      enc.put_raw(q->codes.data(), q->codes.size());
      enc.put_f32(q->scale);
      break;
    }
    case VectorForm::Full: {
      const auto& f = v.get<VectorRepresentations::Full>()->values;
      enc.put_len(f.size());
      // The bulk write must give the same bytes as separate put_f32 calls, because decoding reads
      // the values one at a time.
      enc.put_f32s(f);
      break;
    }
    case VectorForm::MmapFull:  // the mapping is not part of the record
    case VectorForm::None:
      break;
  }
}

void encode_node(const UnifiedNode& n, Encoder& enc) {
  enc.put_u128(n.id);
  enc.put_len(n.bitset.words().size());
  for (u64 w : n.bitset.words()) enc.put_u64(w);
  enc.put_u32(n.reserved);
  enc.put_u32(n.flags);
  encode_vector(n.vector, enc);
  enc.put_u32(n.epoch);
  encode_edges(n.edges, enc);
  enc.put_len(n.edges_by_label.size());
  // Iteration order of an unordered_map is unspecified, so two equal nodes may encode to different
  // bytes. Compare decoded nodes, not their encodings; the decoder accepts the labels in whatever
  // order they come.
  for (const auto& [label, targets] : n.edges_by_label) {
    enc.put_u32(label);
    enc.put_len(targets.size());
    for (NodeId t : targets) enc.put_u128(t);
  }
  encode_field_map(n.fields, enc);
  enc.put_enum_tag(static_cast<u32>(n.tier));
  enc.put_u32(n.hits);
  enc.put_u64(n.last_accessed);
  enc.put_f32(n.confidence_score);
  enc.put_f32(n.importance);
  enc.put_len(n.blobs.size());
  // Blobs also come from an unordered_map, so their order in the record carries no meaning.
  for (const auto& [name, bytes] : n.blobs) {
    enc.put_str(name);
    enc.put_bytes(bytes);
  }
}

std::string encode_node(const UnifiedNode& node) {
  std::string out;
  Encoder enc(out);
  encode_node(node, enc);
  return out;
}

std::string encode_field_map(const FieldMap& m) {
  std::string out;
  Encoder enc(out);
  encode_field_map(m, enc);
  return out;
}

std::string encode_edges(const std::vector<Edge>& edges) {
  std::string out;
  Encoder enc(out);
  encode_edges(edges, enc);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

Result<DateTime> get_datetime(Decoder& dec) {
  auto text = ZR_TRY(dec.get_str_view());
  auto t = DateTime::parse_rfc3339(text);
  // Text that does not parse fails the decode of the whole surrounding value; no substitute date
  // is used.
  if (!t) {
    return std::unexpected(
        Error::serialization(fmt::format("input is not a valid RFC 3339 date-time: {}", text)));
  }
  return *t;
}

// Reads a count, then that many elements through elem. min_elem_bytes is the least space one
// encoded element can take, for example 8 for a double, 4 for a float and 1 for an integer or a
// string. It must not be set above the true minimum. An element that fails ends the read, and
// those already collected are dropped.
template <class T, class F>
Result<std::vector<T>> get_list(Decoder& dec, std::size_t min_elem_bytes, F elem) {
  const u64 n = ZR_TRY(dec.get_len(min_elem_bytes));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (u64 i = 0; i < n; ++i) out.push_back(ZR_TRY(elem()));
  return out;
}

}  // namespace

Result<FieldValue> decode_field_value(Decoder& dec) {
  const u32 tag = ZR_TRY(dec.get_enum_tag(kValueKindCount));
  switch (static_cast<ValueKind>(tag)) {
    case ValueKind::String:
      return FieldValue::make_string(ZR_TRY(dec.get_str()));
    case ValueKind::Int:
      return FieldValue::make_int(ZR_TRY(dec.get_i64()));
    case ValueKind::Float:
      return FieldValue::make_float(ZR_TRY(dec.get_f64()));
    case ValueKind::Bool:
      return FieldValue::make_bool(ZR_TRY(dec.get_bool()));
    case ValueKind::DateTime:
      return FieldValue::make_datetime(ZR_TRY(get_datetime(dec)));
    case ValueKind::ListString:
      return FieldValue::make_list_string(
          ZR_TRY(get_list<std::string>(dec, 1, [&] { return dec.get_str(); })));
    case ValueKind::ListInt:
      return FieldValue::make_list_int(
          ZR_TRY(get_list<i64>(dec, 1, [&] { return dec.get_i64(); })));
    case ValueKind::ListFloat:
      return FieldValue::make_list_float(
          ZR_TRY(get_list<double>(dec, 8, [&] { return dec.get_f64(); })));
    case ValueKind::ListBool:
      return FieldValue::make_list_bool(
          ZR_TRY(get_list<bool>(dec, 1, [&] { return dec.get_bool(); })));
    case ValueKind::ListDateTime:
      return FieldValue::make_list_datetime(
          ZR_TRY(get_list<DateTime>(dec, 1, [&] { return get_datetime(dec); })));
    case ValueKind::Null:
      return FieldValue::null();
  }
  // Reached when the tag matches none of the kinds above.
  return std::unexpected(Error::serialization(SerializerError::InvalidTag));
}

Result<FieldMap> decode_field_map(Decoder& dec) {
  // An entry takes at least 2 bytes: one for the length of an empty name and one for the value's
  // tag, as with Null.
  const u64 n = ZR_TRY(dec.get_len(2));
  FieldMap out;
  for (u64 i = 0; i < n; ++i) {
    std::string name = ZR_TRY(dec.get_str());
    FieldValue v = ZR_TRY(decode_field_value(dec));
    // Names are written in order: the end hint makes each insert constant time. A repeated
    // name keeps the last.
    out.insert_or_assign(out.end(), std::move(name), std::move(v));
  }
  return out;
}

// The reads are separate statements because their order matters; as arguments of one call they
// could be evaluated in a different order.
Result<Edge> decode_edge(Decoder& dec) {
  Edge e;
  e.target = ZR_TRY(dec.get_u128());
  e.label = ZR_TRY(dec.get_u32());
  e.weight = ZR_TRY(dec.get_f32());
  e.reverse = ZR_TRY(dec.get_bool());
  e.created_ms = ZR_TRY(dec.get_u64());
  return e;
}

Result<std::vector<Edge>> decode_edges(Decoder& dec) {
  // The minimum of 8 is 4 bytes for the float weight plus one each for target, label, reverse and
  // created_ms. Adding a field to Edge changes this sum.
  return get_list<Edge>(dec, 8, [&] { return decode_edge(dec); });
}

Result<FilterBitset> decode_bitset(Decoder& dec) {
  const u64 n = ZR_TRY(dec.get_len(1));
  // The limit is checked before memory is reserved and before the words are read, so an oversized
  // count is refused early.
  if (n > FilterBitset::kMaxWords) {
    return std::unexpected(Error::serialization(SerializerMsgError(
        "FilterBitset: word_count exceeds maximum", SerializerError::SizeLimit)));
  }
  std::vector<u64> words;
  words.reserve(static_cast<std::size_t>(n));
  for (u64 i = 0; i < n; ++i) words.push_back(ZR_TRY(dec.get_u64()));
  // from_words returns a Result of its own, so a word list within the limit can still be refused
  // here.
  return ZR_TRY(FilterBitset::from_words(std::move(words)));
}

Result<VectorRepresentations> decode_vector(Decoder& dec) {
  // Six is the number of forms handled below; a new form needs this bound raised along with a new
  // case.
  const u32 tag = ZR_TRY(dec.get_enum_tag(6));
  switch (static_cast<VectorForm>(tag)) {
    case VectorForm::Binary:
      return VectorRepresentations::binary(
          ZR_TRY(get_list<u64>(dec, 1, [&] { return dec.get_u64(); })));
    case VectorForm::Turbo: {
      auto b = ZR_TRY(dec.get_bytes());
      // Builds a vector so that the representation owns its bytes independently of the decoder's
      // input.
      return VectorRepresentations::turbo(std::vector<u8>(b.begin(), b.end()));
    }
    case VectorForm::Sq8: {
      const u64 n = ZR_TRY(dec.get_len(1));
      auto raw = ZR_TRY(dec.get_raw(static_cast<std::size_t>(n)));
      std::vector<i8> codes(raw.size());
      // Copies bit patterns, turning unsigned bytes into signed codes: 0xFF becomes -1. The check
      // avoids handing memcpy a null pointer, which is undefined even for a size of zero.
      if (!raw.empty()) std::memcpy(codes.data(), raw.data(), raw.size());
      const float scale = ZR_TRY(dec.get_f32());
      return VectorRepresentations::sq8(std::move(codes), scale);
    }
    case VectorForm::Full:
      return VectorRepresentations::full(
          ZR_TRY(get_list<float>(dec, 4, [&] { return dec.get_f32(); })));
    case VectorForm::MmapFull:
      // The record holds just the tag for this form, so the decoded vector starts without a
      // mapping.
      return VectorRepresentations::mmap_full(std::nullopt);
    case VectorForm::None:
      return VectorRepresentations::none();
  }
  return std::unexpected(Error::serialization(SerializerError::InvalidTag));
}

// Mirrors encode_node step by step. The per-label lists and the flags are taken from the record as
// stored, not rebuilt from the edges, so whoever writes a node must have kept them consistent.
Result<UnifiedNode> decode_node(Decoder& dec) {
  UnifiedNode n;
  n.id = ZR_TRY(dec.get_u128());
  n.bitset = ZR_TRY(decode_bitset(dec));
  n.reserved = ZR_TRY(dec.get_u32());
  n.flags = ZR_TRY(dec.get_u32());
  n.vector = ZR_TRY(decode_vector(dec));
  n.epoch = ZR_TRY(dec.get_u32());
  n.edges = ZR_TRY(decode_edges(dec));
  // The minimum of 2 is one byte for the label and one for the length of its target list.
  const u64 labels = ZR_TRY(dec.get_len(2));
  for (u64 i = 0; i < labels; ++i) {
    const u32 label = ZR_TRY(dec.get_u32());
    auto targets = ZR_TRY(get_list<NodeId>(dec, 1, [&] { return dec.get_u128(); }));
    // If a label appears twice in the record, the later list replaces the earlier one.
    n.edges_by_label.insert_or_assign(label, std::move(targets));
  }
  n.fields = ZR_TRY(decode_field_map(dec));
  // Two is the number of tiers, Hot and Cold, and has to grow with NodeTier.
  n.tier = static_cast<NodeTier>(ZR_TRY(dec.get_enum_tag(2)));
  n.hits = ZR_TRY(dec.get_u32());
  n.last_accessed = ZR_TRY(dec.get_u64());
  n.confidence_score = ZR_TRY(dec.get_f32());
  n.importance = ZR_TRY(dec.get_f32());
  // The smallest blob entry is 2 bytes, an empty name and an empty content with one length byte
  // each.
  const u64 blobs = ZR_TRY(dec.get_len(2));
  for (u64 i = 0; i < blobs; ++i) {
    std::string name = ZR_TRY(dec.get_str());
    auto bytes = ZR_TRY(dec.get_bytes());
    n.blobs.insert_or_assign(std::move(name), std::vector<u8>(bytes.begin(), bytes.end()));
  }
  return n;
}

// Decodes one node from the start of the span. The Decoder is local and its position is lost on
// return, so a caller that reads further values after the node needs the overload taking a
// Decoder.
Result<UnifiedNode> decode_node(std::span<const u8> bytes) {
  Decoder dec(bytes);
  return decode_node(dec);
}

Result<FieldMap> decode_field_map(std::span<const u8> bytes) {
  Decoder dec(bytes);
  return decode_field_map(dec);
}

Result<std::vector<Edge>> decode_edges(std::span<const u8> bytes) {
  Decoder dec(bytes);
  return decode_edges(dec);
}

}  // namespace zuruver
