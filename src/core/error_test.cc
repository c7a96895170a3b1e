/*
 * Pins down how errors are built, printed, inspected and passed up the call chain. One table lists
 * an error of each kind and checks its user-facing text; other tests check the debug form, the
 * payload accessors and the I/O error type. The small functions near the end form call chains
 * through ZR_TRY, so the last two tests can see a failure leave early and an IoError or
 * SerializerError turn into an Error. The backtrace switch is state shared between tests: the one
 * that turns it on must turn it off again.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zuruver {
namespace {

// Too large for 64 bits and one past the signed 128-bit maximum, so printing an id through a
// narrower or signed type would give different digits.
const NodeId kTwoPow127 = u128{1} << 127;

// One table row: the kind expected at that position, an error built by its factory, and the exact
// text it must print.
struct DisplayCase {
  ErrorKind kind;
  Error err;
  std::string text;
};

// Rows must stand in the numeric order of ErrorKind, because the loop compares each row's index
// with the value of its kind. A new kind needs a row at its own position.
TEST(ErrorTest, DisplayOfEveryVariant) {
  // The wording comes from the C library, so it is asked for at run time; only the suffix with the
  // errno number is fixed by the test.
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  const std::vector<DisplayCase> cases = {
      {ErrorKind::NodeNotFound, Error::node_not_found(kTwoPow127),
       "Node not found: 170141183460469231731687303715884105728"},
      {ErrorKind::DuplicateNode, Error::duplicate_node(kU128Max),
       "Duplicate node ID: 340282366920938463463374607431768211455"},
      {ErrorKind::DimensionMismatch, Error::dimension_mismatch(128, 64),
       "Vector dimension mismatch: expected 128, got 64"},
      {ErrorKind::Wal, Error::wal_error("shard 3 torn"), "WAL error: shard 3 torn"},
      {ErrorKind::WALVersionMismatch, Error::wal_version_mismatch(3, 2, "upgrade the log"),
       "WAL version mismatch: expected 3, found 2. Hint: upgrade the log"},
      {ErrorKind::Serialization,
       Error::serialization(SerializerMsgError("bad posting", SerializerError::UnexpectedEnd)),
       "Serialization error: bad posting"},
      {ErrorKind::Io, Error::io_errno(ENOENT), "IO error: " + enoent},
      {ErrorKind::IncompatibleFormat,
       Error::incompatible_format({84, 87, 65, 76}, 3, {1, 2, 3, 255}, 65535, "rebuild"),
       "Incompatible binary format: expected magic [84, 87, 65, 76], version 3, found magic "
       "[1, 2, 3, 255], version 65535. Hint: rebuild"},
      {ErrorKind::NotInitialized, Error::not_initialized(), "Engine not initialized"},
      {ErrorKind::ResourceLimit, Error::resource_limit("memory"),
       "Resource limit exceeded: memory"},
      {ErrorKind::NodeIdCollision, Error::node_id_collision(0), "Node ID collision: 0"},
      {ErrorKind::CycleDetected, Error::cycle_detected(), "Cycle detected in graph operation"},
      {ErrorKind::DozParse, Error::doz_parse("unexpected token", 7, 12),
       "DOZ parse error at line 7, col 12: unexpected token"},
      {ErrorKind::NotFound, Error::not_found("", "k1"), " not found: k1"},
      {ErrorKind::Validation, Error::validation("read_only", "rejected"),
       "Validation error on read_only: rejected"},
      {ErrorKind::Timeout, Error::timeout("insert_lock", 5000),
       "Operation insert_lock timed out after 5000ms"},
      {ErrorKind::UnsupportedOperation, Error::unsupported_operation("compact", "no backend"),
       "Unsupported operation: compact \xE2\x80\x94 no backend"},
      {ErrorKind::ExecutionConflict, Error::execution_conflict("ns/a", "version moved"),
       "Execution conflict on ns/a: version moved"},
      {ErrorKind::Doz, Error::doz("bad plan"), "DOZ error: bad plan"},
      {ErrorKind::Cli, Error::cli("x"), "CLI error: x"},
      {ErrorKind::Search, Error::search("x"), "Search error: x"},
      {ErrorKind::Runtime, Error::runtime("x"), "Runtime error: x"},
      {ErrorKind::Restore, Error::restore("x"), "Restore error: x"},
      {ErrorKind::Backup, Error::backup("x"), "Backup error: x"},
      {ErrorKind::Generic, Error::generic("x"), "Generic error: x"},
      {ErrorKind::Backend,
       Error::backend(
           ChainedError::with_source("put failed", make_dyn_error(IoError::other("disk gone")))),
       "Backend error: put failed"},
      {ErrorKind::InvalidInput, Error::invalid_input("empty key"), "Invalid input: empty key"},
      {ErrorKind::Schema, Error::schema("bad magic"), "Schema error: bad magic"},
      {ErrorKind::DatabaseBusy, Error::database_busy("locked"), "Database busy: locked"},
      {ErrorKind::NoVectorForKey, Error::no_vector_for_key("ns:k"),
       "No vector stored for key: ns:k"},
      {ErrorKind::VectorLenOverflow, Error::vector_len_overflow(5, 5000000000ULL, 4294967295U),
       "node 5 vector_len 5000000000 exceeds u32 limit of 4294967295"},
      {ErrorKind::EdgeCountOverflow, Error::edge_count_overflow(kTwoPow127, 70000, 65535),
       "node 170141183460469231731687303715884105728 has 70000 edges, exceeding the "
       "DiskNodeHeader u16 edge_count limit of 65535"},
  };
  // Fails as soon as a kind is added without a row. It stops the test, since the index checks
  // below mean nothing with a row missing.
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Adds the kind's name to a failure message, which would otherwise show just the shared line
    // in the loop.
    SCOPED_TRACE(std::string(error_kind_name(c.kind)));
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.to_string(), c.text);
    // The fmt formatter is a separate route to the text and must agree with to_string.
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
  // Literal numbers catch a reordering that the loop misses: if the enum and the table were
  // shuffled together, the index checks would still pass.
  EXPECT_EQ(static_cast<int>(ErrorKind::Wal), 3);
  EXPECT_EQ(static_cast<int>(ErrorKind::Backend), 25);
  EXPECT_EQ(static_cast<int>(ErrorKind::EdgeCountOverflow), 31);
}

// Covers three ways to build a serialization error: a bare code, free text, and a message paired
// with a code. In all three, serializer_code gives an answer.
TEST(ErrorTest, SerializationShowsCodeMessageOrCustomText) {
  Error bare = Error::serialization(SerializerError::InvalidBool);
  EXPECT_EQ(bare.to_string(),
            std::string("Serialization error: ") +
                std::string(serializer_error_message(SerializerError::InvalidBool)));
  EXPECT_EQ(bare.serializer_code(), SerializerError::InvalidBool);
  EXPECT_EQ(bare.debug_string(), "Serialization(InvalidBool)");

  // Free text brings no code of its own, so the error reports Custom.
  Error custom = Error::serialization(std::string("tier index 2 out of range"));
  EXPECT_EQ(custom.to_string(), "Serialization error: tier index 2 out of range");
  EXPECT_EQ(custom.serializer_code(), SerializerError::Custom);

  SerializerMsgError m("truncated postings", SerializerError::UnexpectedEnd);
  EXPECT_EQ(m.to_string(), "truncated postings");
  EXPECT_EQ(m.source(), SerializerError::UnexpectedEnd);
  EXPECT_EQ(m.debug_string(),
            "SerializerMsgError { msg: \"truncated postings\", source: UnexpectedEnd }");
  // Wrapping must keep the inner code: the result is UnexpectedEnd, not the Custom that plain text
  // would give.
  Error wrapped = Error::serialization(m);
  EXPECT_EQ(wrapped.serializer_code(), SerializerError::UnexpectedEnd);
  EXPECT_EQ(wrapped.debug_string(),
            "Serialization(SerializerMsgError { msg: \"truncated postings\", source: "
            "UnexpectedEnd })");
}

// The message alone goes into the display text; the cause and the backtrace are reached through
// accessors, and the debug form spells them out.
TEST(ErrorTest, ChainedErrorShowsOnlyItsMessage) {
  set_backtrace_capture(true);
  ChainedError with_bt = ChainedError::msg("boom");
  // Goes back off before the next error is built. The debug strings here and in DebugForms expect
  // "backtrace: None", while with_bt keeps the trace it took when it was made.
  set_backtrace_capture(false);
  ChainedError plain = ChainedError::msg("boom");
  EXPECT_NE(with_bt.backtrace(), nullptr);
  EXPECT_EQ(plain.backtrace(), nullptr);
  EXPECT_EQ(plain.source(), nullptr);
  EXPECT_EQ(Error::backend(with_bt).to_string(), "Backend error: boom");
  EXPECT_EQ(plain.debug_string(), "ChainedError { msg: \"boom\", source: None, backtrace: None }");

  // The cause is itself an Error, held behind the dynamic error type. The outer text stays
  // "outer", and the debug form nests the cause as Some(NodeNotFound(4)).
  ChainedError caused =
      ChainedError::with_source("outer", make_dyn_error(Error::node_not_found(4)));
  // Must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(caused.source(), nullptr);
  EXPECT_EQ(caused.source()->to_string(), "Node not found: 4");
  EXPECT_EQ(caused.to_string(), "outer");
  EXPECT_EQ(Error::runtime(caused).to_string(), "Runtime error: outer");
  EXPECT_EQ(caused.debug_string(),
            "ChainedError { msg: \"outer\", source: Some(NodeNotFound(4)), backtrace: None }");
}

// The shape follows the payload: a bare name without one, parentheses around a single value, and
// braces with field names for several.
TEST(ErrorTest, DebugForms) {
  struct Case {
    Error err;
    std::string debug;
  };
  // Strings appear quoted and escaped: the four characters a, quote, b, newline print as a\"b\n
  // between quotes.
  const std::vector<Case> cases = {
      {Error::node_not_found(9), "NodeNotFound(9)"},
      {Error::dimension_mismatch(3, 4), "DimensionMismatch { expected: 3, got: 4 }"},
      {Error::not_initialized(), "NotInitialized"},
      {Error::resource_limit("a\"b\n"), "ResourceLimit(\"a\\\"b\\n\")"},
      {Error::doz_parse("m", 1, 2), "DozParse { msg: \"m\", line: 1, col: 2 }"},
      {Error::timeout("op", 5), "Timeout { operation: \"op\", duration_ms: 5 }"},
      {Error::incompatible_format({84, 78, 68, 88}, 8, {0, 0, 0, 0}, 0, "h"),
       "IncompatibleFormat { expected_magic: [84, 78, 68, 88], expected_version: 8, "
       "found_magic: [0, 0, 0, 0], found_version: 0, hint: \"h\" }"},
      {Error::io(IoError::custom(IoErrorKind::InvalidData, "bad")),
       "Io(Custom { kind: InvalidData, error: \"bad\" })"},
      {Error::edge_count_overflow(1, 2, 3), "EdgeCountOverflow { id: 1, count: 2, limit: 3 }"},
      {Error::wal_error("w"), "Wal(ChainedError { msg: \"w\", source: None, backtrace: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.debug_string(), c.debug);
}

// An error made from errno maps the number to a kind and keeps it; one made from a message has
// kind Other and code 0.
TEST(ErrorTest, IoErrorForms) {
  IoError os = IoError::from_errno(EACCES);
  EXPECT_EQ(os.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(os.os_code(), EACCES);
  EXPECT_EQ(os.to_string(), std::string(std::strerror(EACCES)) + " (os error 13)");

  IoError custom = IoError::other("KelpoError: Poisoned");
  EXPECT_EQ(custom.kind(), IoErrorKind::Other);
  EXPECT_EQ(custom.os_code(), 0);
  EXPECT_EQ(custom.to_string(), "KelpoError: Poisoned");
  Error e = Error::io(custom);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->message(), "KelpoError: Poisoned");
  // An I/O payload is not a ChainedError, so this accessor gives null rather than a converted
  // value.
  EXPECT_EQ(e.chained(), nullptr);
}

// An accessor answers for kinds that hold the asked-for data, and otherwise gives an empty
// optional or null.
TEST(ErrorTest, Accessors) {
  EXPECT_EQ(Error::node_not_found(77).node_id(), NodeId{77});
  EXPECT_EQ(Error::vector_len_overflow(8, 1, 2).node_id(), NodeId{8});
  EXPECT_FALSE(Error::cycle_detected().node_id().has_value());
  ASSERT_NE(Error::schema("s").text(), nullptr);
  EXPECT_EQ(*Error::schema("s").text(), "s");
  // Kept in a named variable because the payload pointer refers into the error; taken from a
  // temporary, it would dangle on the next line.
  Error val = Error::validation("f", "r");
  auto* v = val.payload<Error::ValidationInfo>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->field, "f");
  ASSERT_NE(Error::wal_error("x").chained(), nullptr);
}

// Zero counts as not positive, which the check_positive(0) case relies on.
Result<int> parse_positive(int v) {
  if (v <= 0) return std::unexpected(Error::invalid_input("not positive"));
  return v;
}

// Uses ZR_TRY as a plain statement: the value is dropped, and a failure still returns from here as
// a Status.
Status check_positive(int v) {
  ZR_TRY(parse_positive(v));
  return {};
}

// Uses ZR_TRY as an expression first and a statement second. With 4 both steps pass and the result
// is 8; with -1 the first one returns the error.
Result<int> doubled(int v) {
  int x = ZR_TRY(parse_positive(v));
  ZR_TRY(check_positive(x));
  return x * 2;
}

std::expected<int, IoError> read_io(bool ok) {
  if (!ok) return std::unexpected(IoError::from_errno(ENOSPC));
  return 1;
}

// Its two steps fail with different error types, neither of them Error, so ZR_TRY has to convert.
// The second step fails whatever the input, so via_io(true) ends in the serializer error and
// via_io(false) in the I/O error.
Result<int> via_io(bool ok) {
  int v = ZR_TRY(read_io(ok));
  ZR_TRY(std::expected<void, SerializerError>(std::unexpected(SerializerError::InvalidBool)));
  return v;
}

// Conversion must keep the details, not just the kind: the errno and the serializer code are still
// readable afterwards.
TEST(ErrorTest, TryConvertsIoAndSerializerErrors) {
  auto io = via_io(false);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
  EXPECT_EQ(io.error().io_error()->os_code(), ENOSPC);
  EXPECT_EQ(io.error().io_error()->kind(), IoErrorKind::StorageFull);
  auto ser = via_io(true);
  ASSERT_FALSE(ser);
  EXPECT_EQ(ser.error().serializer_code(), SerializerError::InvalidBool);
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(check_positive(0));
}

}  // namespace
}  // namespace zuruver
