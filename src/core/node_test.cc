/*
 * Pins how in-memory nodes behave and the exact bytes of their encoded form. Small nodes, edges,
 * vectors and field maps are encoded and compared with literal hex, so a layout change shows up
 * even when encoder and decoder change together. A node with many filled fields then makes the
 * round trip, and its bytes are cut at each length to force errors. Hand-patched bytes drive the
 * refusals, which check the error code as well as the failure.
 */
#include "core/node.h"

#include <gtest/gtest.h>

#include "core/node_codec.h"

namespace zuruver {
namespace {

std::string hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// The span borrows the string's bytes. A temporary argument lives to the end of the full
// expression, so it outlasts the decode call it is passed to.
std::span<const u8> span_of(const std::string& s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

TEST(UnifiedNodeTest, NewNodeDefaults) {
  const u64 before = now_millis();
  UnifiedNode n(42);
  EXPECT_TRUE(n.id == 42);
  EXPECT_EQ(n.flags, 1u);
  EXPECT_EQ(n.tier, NodeTier::Cold);
  EXPECT_EQ(n.confidence_score, 0.5f);
  EXPECT_EQ(n.importance, 0.1f);
  EXPECT_EQ(n.hits, 0u);
  EXPECT_EQ(n.epoch, 0u);
  EXPECT_EQ(n.reserved, 0u);
  EXPECT_TRUE(n.vector.is_none());
  EXPECT_TRUE(n.bitset.empty());
  EXPECT_GE(n.last_accessed, before);
  EXPECT_TRUE(n.is_alive());
  n.flags |= kFlagTombstone;
  EXPECT_FALSE(n.is_alive());
}

// Adding the same target and label twice keeps both edges, in the list and in the label map.
// Fields differ: setting a name again replaces its value, and names match by case.
TEST(UnifiedNodeTest, EdgesAndFields) {
  UnifiedNode n(1);
  n.add_edge(7, 3);
  EXPECT_EQ(n.flags & kFlagHasEdges, kFlagHasEdges);
  n.add_edge(7, 3);
  n.add_weighted_edge(8, 4, 0.25f);
  ASSERT_EQ(n.edges.size(), 3u);
  EXPECT_EQ(n.edges[0].target, n.edges[1].target);
  EXPECT_EQ(n.edges[0].label, n.edges[1].label);
  EXPECT_EQ(n.edges[0].weight, 1.0f);
  EXPECT_FALSE(n.edges[0].reverse);
  EXPECT_EQ(n.edges[2].weight, 0.25f);
  EXPECT_EQ(n.edges_by_label[3], (std::vector<NodeId>{7, 7}));
  EXPECT_EQ(n.edges_by_label[4], (std::vector<NodeId>{8}));

  const u32 flags = n.flags;
  n.set_field("Name", FieldValue::make_string("a"));
  n.set_field("Name", FieldValue::make_int(2));
  EXPECT_EQ(n.fields.size(), 1u);
  ASSERT_NE(n.get_field("Name"), nullptr);
  EXPECT_EQ(*n.get_field("Name"), FieldValue::make_int(2));
  EXPECT_EQ(n.get_field("name"), nullptr);
  EXPECT_EQ(n.flags, flags);
}

// Ids are dense from 0, so an id is also the position in names(); a repeated intern returns the
// first id and uses up no new one.
TEST(LabelInternTest, AssignsIdsInOrderOfFirstUse) {
  LabelIntern li;
  EXPECT_EQ(li.intern("knows"), 0u);
  EXPECT_EQ(li.intern("likes"), 1u);
  EXPECT_EQ(li.intern("knows"), 0u);
  EXPECT_EQ(li.names(), (std::vector<std::string>{"knows", "likes"}));
  EXPECT_EQ(li.lookup("likes"), 1u);
  EXPECT_FALSE(li.lookup("Knows").has_value());
  EXPECT_EQ(*li.name(1), "likes");
  EXPECT_EQ(li.name(2), nullptr);
}

TEST(NodeCodecTest, ExampleEncodings) {
  UnifiedNode n(1);
  // The constructor stamps the current time, which would change the bytes from run to run.
  n.last_accessed = 0;
  // Flags 01 sit at offset 3, the vector form 05 at 4 and the tier 01 at 9. The floats 0.5 and 0.1
  // come near the end as four little-endian bytes each.
  EXPECT_EQ(hex(encode_node(n)), "01 00 00 01 05 00 00 00 00 01 00 00 00 00 00 3F CD CC CC 3D 00");

  std::string edge;
  Encoder enc(edge);
  encode_edge(Edge{2, 0, 1.0f, false, 0}, enc);
  EXPECT_EQ(hex(edge), "02 00 00 00 80 3F 00 00");

  // Integers are zigzag varints: -1 becomes 1, and 1 becomes 2. The bytes before them are the
  // entry count, name length, name and variant 1.
  FieldMap m{{"a", FieldValue::make_int(-1)}};
  EXPECT_EQ(hex(encode_field_map(m)), "01 01 61 01 01");
  m["a"] = FieldValue::make_int(1);
  EXPECT_EQ(hex(encode_field_map(m)), "01 01 61 01 02");

  // Names in bytewise order, then each variant's layout.
  FieldMap all{
      {"b", FieldValue::make_string("hi")},
      {"a", FieldValue::make_bool(true)},
      {"c", FieldValue::make_float(1.0)},
      {"d", FieldValue::make_list_bool({false, true})},
      {"e", FieldValue::null()},
      {"f", FieldValue::make_list_int({-1, 64})},
      {"g", FieldValue::make_datetime(*DateTime::from_civil(2024, 1, 2, 3, 4, 5, 0))},
  };
  // 64 zigzags to 128, which needs two varint bytes, 80 01. The date-time is text with its length
  // in front, hex 14 for the 20 characters of 2024-01-02T03:04:05Z.
  EXPECT_EQ(hex(encode_field_map(all)),
            "07 01 61 03 01 01 62 00 02 68 69 01 63 02 00 00 00 00 00 00 F0 3F 01 64 08 02 00 "
            "01 01 65 0A 01 66 06 02 01 80 01 01 67 04 14 32 30 32 34 2D 30 31 2D 30 32 54 30 "
            "33 3A 30 34 3A 30 35 5A");
}

TEST(NodeCodecTest, VectorEncodings) {
  struct Case {
    VectorRepresentations v;
    std::string hex;
  };
  // Binary words are varints, so 128 takes two bytes, while Turbo bytes and Sq8 codes are stored
  // raw, one byte each. MmapFull writes its index and none of its eight bytes.
  const std::vector<Case> cases = {
      {VectorRepresentations::binary({1, 128}), "00 02 01 80 01"},
      {VectorRepresentations::turbo({0x7F, 0x80}), "01 02 7F 80"},
      {VectorRepresentations::sq8({-1, 2}, 1.0f), "02 02 FF 02 00 00 80 3F"},
      {VectorRepresentations::full({1.0f}), "03 01 00 00 80 3F"},
      {VectorRepresentations::mmap_full(SharedBytes::copy_of(std::vector<u8>(8, 0))), "04"},
      {VectorRepresentations::none(), "05"},
  };
  for (const auto& c : cases) {
    std::string out;
    Encoder enc(out);
    encode_vector(c.v, enc);
    EXPECT_EQ(hex(out), c.hex);
    Decoder dec(out);
    auto back = decode_vector(dec);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_TRUE(dec.at_end());
    // The mapped bytes are not in the encoding, so there is no buffer to compare, just the form.
    if (c.v.form() == VectorForm::MmapFull) {
      EXPECT_EQ(back->form(), VectorForm::MmapFull);
      EXPECT_FALSE(back->as_f32_slice().has_value());
    } else {
      EXPECT_EQ(*back, c.v) << c.hex;
    }
  }
}

UnifiedNode rich_node() {
  UnifiedNode n(make_u128(0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL));
  n.bitset = *FilterBitset::from_words({5, ~u64{0}});
  n.reserved = 7;
  n.flags |= kFlagKeepVectorOnEvict | (3u << kFlagVectorFormShift);
  n.vector = VectorRepresentations::full({0.5f, -1.25f, 3.0f});
  n.epoch = 9;
  n.add_edge(11, 0);
  n.add_weighted_edge(12, 1, 0.75f);
  n.add_edge(13, 2);
  // Pushed straight into edges, so edges_by_label does not list target 14 under label 0. A decoder
  // that rebuilt the map from the edges would return a different map.
  n.edges.push_back(Edge{14, 0, 2.0f, true, 123456789});
  n.set_field("when",
              FieldValue::make_datetime(*DateTime::from_civil(2024, 5, 6, 10, 0, 0, 1'500'000)));
  n.set_field("tags", FieldValue::make_list_string({"x", "y\xC3\xA9"}));
  n.set_field("score", FieldValue::make_float(-2.5));
  n.set_field("n", FieldValue::make_int(-1234567890123LL));
  n.set_field("times", FieldValue::make_list_datetime({DateTime::from_unix_nanos(-5)}));
  n.set_field("fl", FieldValue::make_list_float({0.1, 1e300}));
  n.set_field("nil", FieldValue::null());
  n.tier = NodeTier::Hot;
  n.hits = 300;
  n.last_accessed = 1'700'000'000'000ULL;
  n.confidence_score = 0.9f;
  n.importance = 0.3f;
  n.blobs["raw"] = {0, 1, 255};
  n.blobs["empty"] = {};
  return n;
}

TEST(NodeCodecTest, RoundTripOfARichNode) {
  const UnifiedNode n = rich_node();
  const std::string bytes = encode_node(n);
  Decoder dec(bytes);
  auto back = decode_node(dec);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(dec.at_end());
  EXPECT_EQ(*back, n) << back->debug_string() << "\n" << n.debug_string();
  // The 1.5 ms date-time is written with six fraction digits.
  EXPECT_NE(bytes.find("2024-05-06T10:00:00.001500Z"), std::string::npos);
  // Bytes after the node are left to the caller.
  auto with_tail = decode_node(span_of(bytes + "tail"));
  ASSERT_TRUE(with_tail);
  EXPECT_EQ(*with_tail, n);
}

TEST(NodeCodecTest, EveryTruncationFails) {
  const std::string bytes = encode_node(rich_node());
  // Stops one byte short of the full length. Each shorter prefix must be an error, since a node
  // cut short must not pass for a smaller valid one.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    auto r = decode_node(span_of(bytes.substr(0, len)));
    ASSERT_FALSE(r) << "prefix " << len;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  }
}

TEST(NodeCodecTest, MalformedNodesAreRefused) {
  UnifiedNode base(1);
  base.last_accessed = 0;
  const std::string ok = encode_node(base);  // 01 00 00 01 05 00 00 00 00 01 00 ...
  auto patched = [&](std::size_t at, std::string repl, std::size_t drop = 1) {
    std::string s = ok;
    s.replace(at, drop, repl);
    return s;
  };
  UnifiedNode with_edge = base;
  with_edge.edges.push_back(Edge{2, 0, 1.0f, false, 0});
  std::string edge_bytes = encode_node(with_edge);
  // The 7 covers the six bytes from id to epoch plus the edge count, one byte each here, so the
  // reverse byte is at offset 13.
  const std::size_t reverse_at = 7 + 1 + 1 + 4;  // id..epoch, count, target, label, weight
  // Fails here if the layout moves, before the patch can land on another field.
  ASSERT_EQ(edge_bytes[reverse_at], 0);
  edge_bytes[reverse_at] = 2;

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<SerializerError> code;
  };
  // A u32 varint has at most five bytes and the fifth holds bits 28 to 31, so 16 there would be
  // bit 32. The bitset count 81 20 is 1 + 32 * 128 = 4097; the zeros added at the end supply
  // enough bytes that the size limit, not the end of input, is what stops decoding.
  const std::vector<Case> cases = {
      {"reverse byte 2", edge_bytes, SerializerError::InvalidBool},
      {"tier 2", patched(9, "\x02"), SerializerError::Custom},
      {"vector index 6", patched(4, "\x06"), SerializerError::Custom},
      {"flags over 5 bytes", patched(3, std::string("\x81\x80\x80\x80\x80\x00", 6)),
       SerializerError::VarintOverflow},
      {"flags fifth byte 16", patched(3, std::string("\x81\x80\x80\x80\x10", 5)),
       SerializerError::VarintOverflow},
      {"bitset above 4096 words", patched(1, std::string("\x81\x20", 2)) + std::string(4097, '\0'),
       SerializerError::SizeLimit},
  };
  for (const auto& c : cases) {
    auto r = decode_node(span_of(c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << c.what;
    EXPECT_EQ(r.error().serializer_code(), c.code) << c.what;
  }
}

TEST(NodeCodecTest, MalformedFieldMapsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    SerializerError code;
  };
  // The literals are split before the name because \x takes as many hex digits as follow, and
  // \x01a would be one escape. Lengths are passed since a zero byte would otherwise end the
  // string.
  const std::vector<Case> cases = {
      {"variant 11",
       std::string("\x01\x01"
                   "a\x0B",
                   4),
       SerializerError::Custom},
      {"bool 2",
       std::string("\x01\x01"
                   "a\x03\x02",
                   5),
       SerializerError::InvalidBool},
      {"bad name utf8", std::string("\x01\x01\xFF\x0A", 4), SerializerError::InvalidUtf8},
      {"bad date-time",
       std::string("\x01\x01"
                   "a\x04\x03"
                   "abc",
                   8),
       SerializerError::Custom},
      {"list count beyond input",
       std::string("\x01\x01"
                   "a\x07\x05\x00",
                   6),
       SerializerError::UnexpectedEnd},
      {"int varint cut",
       std::string("\x01\x01"
                   "a\x01\x80",
                   5),
       SerializerError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = decode_field_map(span_of(c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().serializer_code(), c.code) << c.what;
  }
}

TEST(NodeCodecTest, RepeatedKeysKeepTheLastValue) {
  // Two entries named "a": Int(1) then Int(2).
  const std::string fm(
      "\x02\x01"
      "a\x01\x02\x01"
      "a\x01\x04",
      9);
  auto m = decode_field_map(span_of(fm));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a"), FieldValue::make_int(2));

  // Out of order and repeated: "b"=1, "a"=2, "b"=3 decode as {a: 2, b: 3}.
  const std::string unordered(
      "\x03\x01"
      "b\x01\x02\x01"
      "a\x01\x04\x01"
      "b\x01\x06",
      14);
  auto u = decode_field_map(span_of(unordered));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (FieldMap{{"a", FieldValue::make_int(2)}, {"b", FieldValue::make_int(3)}}));
}

TEST(NodeCodecTest, LabelMapOrderDoesNotMatterAfterDecoding) {
  UnifiedNode a(5);
  for (u32 label = 0; label < 6; ++label) a.add_edge(100 + label, label);
  UnifiedNode b = a;
  b.edges_by_label.clear();
  // The test runs before the decrement, so the body sees 5 down to 0 and is not entered with a
  // wrapped label. Filling in reverse may change the map's iteration order and so the encoded
  // bytes.
  for (u32 label = 6; label-- > 0;) b.edges_by_label[label] = a.edges_by_label[label];
  auto da = decode_node(span_of(encode_node(a)));
  auto db = decode_node(span_of(encode_node(b)));
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);
  EXPECT_EQ(*da, a);
}

// to_f32 reads mapped vectors through as_f32_slice, so with no buffer both come back empty.
TEST(NodeCodecTest, MappedVectorDecodesWithoutView) {
  UnifiedNode n(3);
  n.vector = VectorRepresentations::mmap_full(SharedBytes::copy_of(std::vector<u8>(8, 0)));
  const std::string bytes = encode_node(n);
  auto back = decode_node(span_of(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vector.form(), VectorForm::MmapFull);
  EXPECT_FALSE(back->vector.as_f32_slice().has_value());
  EXPECT_FALSE(back->vector.to_f32().has_value());
}

TEST(NodeCodecTest, EdgeListRoundTrip) {
  std::vector<Edge> edges = {{1, 2, 0.5f, true, 99}, {kU128Max, ~u32{0}, -1.0f, false, ~u64{0}}};
  auto back = decode_edges(span_of(encode_edges(edges)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, edges);
}

}  // namespace
}  // namespace zuruver
