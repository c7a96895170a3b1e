/*
 * Builds the engine's error values and renders them as text. A factory pairs an ErrorKind with the
 * payload alternative that belongs to it; to_string() later picks its wording by kind and fetches
 * that payload with std::get, while debug_string() dispatches on the payload type and takes just
 * the name from the kind. Both renderings rely on the factories keeping kind and payload in step.
 * Lower-level errors (IoError, ChainedError, serializer codes) render themselves and are nested
 * into the outer text. The one piece of mutable shared state is the backtrace switch, which must
 * be on before an error is created for its call stack to be recorded.
 */
#include "core/error.h"

#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zuruver {

// ---------------------------------------------------------------------------------------------
// IoError

namespace {

// Folds several OS numbers into one kind, so the kind alone can't give back the errno; IoError
// keeps the raw code for that. A number without a case becomes Other. InvalidData, WriteZero and
// UnexpectedEof have no errno here and arise solely through IoError::custom.
IoErrorKind kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a separate label for it would be a
    // duplicate case and fail to compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    // ENOTSUP shares this value on Linux and therefore lands here as well.
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::StorageFull;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    default:
      return IoErrorKind::Other;
  }
}

// Uses the reentrant lookup with a buffer on the stack, so concurrent callers don't share storage.
std::string strerror_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into the result here because s may point into buf, which dies when the
  // function returns.
  return std::string(s ? s : "Unknown error");
}

}  // namespace

// The switch has no default label, which lets compilers with switch warnings report an enumerator
// that was added without a name.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached just for a value outside the enumerators, for example one cast from an integer.
  return "Other";
}

// Stores the number and derives the kind at once, but leaves message_ empty: the system text is
// looked up each time the error is rendered.
IoError IoError::from_errno(int errnum) {
  IoError e;
  e.kind_ = kind_from_errno(errnum);
  e.is_os_ = true;
  e.code_ = errnum;
  return e;
}

IoError IoError::other(std::string msg) { return custom(IoErrorKind::Other, std::move(msg)); }

// is_os_ and code_ keep their defaults (false and 0), which is what makes the renderers use
// message_ and os_code() return 0.
IoError IoError::custom(IoErrorKind kind, std::string msg) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(msg);
  return e;
}

// With from_errno(ENOENT) on Linux, code_ is 2 and the usual result is "No such file or directory
// (os error 2)". A custom error returns its message unescaped, so an empty message displays as an
// empty string.
std::string IoError::to_string() const {
  if (is_os_) return fmt::format("{} (os error {})", strerror_text(code_), code_);
  return message_;
}

// The two shapes show the origin of the error. custom(IoErrorKind::InvalidData, "bad") gives
// Custom { kind: InvalidData, error: "bad" }. Doubled braces in the format strings are fmt's
// escape for a literal brace.
std::string IoError::debug_string() const {
  if (is_os_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_error_kind_name(kind_),
                       debug_quote(strerror_text(code_)));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                     debug_quote(message_));
}

// ---------------------------------------------------------------------------------------------
// ChainedError

namespace {
// Relaxed ordering is enough for this flag: it publishes no other data, and a thread that sees a
// change slightly late merely captures or skips one more trace.
std::atomic<bool> g_backtrace_capture{false};

// Returns null when capture is off, which debug output shows as None. Otherwise it turns the
// current call stack into strings right away, so the error doesn't depend on raw frame addresses
// later. Symbol lookup and the string copies make each captured error noticeably more costly.
std::shared_ptr<const std::vector<std::string>> capture_backtrace() {
  if (!g_backtrace_capture.load(std::memory_order_relaxed)) return nullptr;
  // A deeper stack is cut at 64 entries; backtrace() fills the array from the innermost call
  // outwards, so the outermost callers are the ones lost.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  auto out = std::make_shared<std::vector<std::string>>();
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null if it can't allocate its result; the raw addresses are
    // recorded then, so the trace keeps its n entries either way.
    out->push_back(symbols ? std::string(symbols[i]) : fmt::format("{}", frames[i]));
  }
  // backtrace_symbols hands over one malloc'd block that holds the pointers and the strings
  // together. Only the array is freed, never a single entry, and only after the strings were
  // copied; freeing null does nothing.
  std::free(symbols);
  return out;
}
}  // namespace

// Affects errors created from now on. Existing ones keep the trace, or the absence of one, they
// were built with.
void set_backtrace_capture(bool on) { g_backtrace_capture.store(on, std::memory_order_relaxed); }
bool backtrace_capture_enabled() { return g_backtrace_capture.load(std::memory_order_relaxed); }

// The point where a trace is taken: the string-taking factories of Error that carry a ChainedError
// come through here, so the trace shows where the error was made, not where it was printed.
ChainedError ChainedError::msg(std::string message) {
  ChainedError e;
  e.msg_ = std::move(message);
  e.backtrace_ = capture_backtrace();
  return e;
}

// Goes through msg() so that an error with a cause obeys the capture switch in the same way. A
// null source is accepted and means no cause.
ChainedError ChainedError::with_source(std::string message,
                                       std::shared_ptr<const DynError> source) {
  ChainedError e = msg(std::move(message));
  e.source_ = std::move(source);
  return e;
}

// Descends the cause chain through the virtual debug_string() of the source, so a cause that is
// itself a ChainedError nests inside Some(...) with its own causes. With no cause and no trace,
// msg("disk") gives ChainedError { msg: "disk", source: None, backtrace: None }.
std::string ChainedError::debug_string() const {
  std::string source = source_ ? fmt::format("Some({})", source_->debug_string()) : "None";
  std::string bt = "None";
  // A null pointer prints None, whereas a captured trace with no frames prints Some([]).
  if (backtrace_) {
    bt = "Some([";
    for (std::size_t i = 0; i < backtrace_->size(); ++i) {
      if (i) bt += ", ";
      bt += debug_quote((*backtrace_)[i]);
    }
    bt += "])";
  }
  return fmt::format("ChainedError {{ msg: {}, source: {}, backtrace: {} }}", debug_quote(msg_),
                     source, bt);
}

// ---------------------------------------------------------------------------------------------
// Serializer errors

std::string_view serializer_error_name(SerializerError code) {
  // Gives the enumerator's spelling for debug output; the sentence shown to users comes from
  // serializer_error_message(). A new code needs an entry in both switches, or it falls through to
  // the Custom text.
  switch (code) {
    case SerializerError::UnexpectedEnd:
      return "UnexpectedEnd";
    case SerializerError::VarintOverflow:
      return "VarintOverflow";
    case SerializerError::InvalidBool:
      return "InvalidBool";
    case SerializerError::InvalidOptionTag:
      return "InvalidOptionTag";
    case SerializerError::InvalidUtf8:
      return "InvalidUtf8";
    case SerializerError::InvalidTag:
      return "InvalidTag";
    case SerializerError::InvalidCharacter:
      return "InvalidCharacter";
    case SerializerError::LengthOverflow:
      return "LengthOverflow";
    case SerializerError::SizeLimit:
      return "SizeLimit";
    case SerializerError::Custom:
      return "Custom";
  }
  return "Custom";
}

// Supplies the display text of a Serialization error that holds a bare code, since no message is
// stored in that form.
std::string_view serializer_error_message(SerializerError code) {
  switch (code) {
    case SerializerError::UnexpectedEnd:
      return "unexpected end of input";
    case SerializerError::VarintOverflow:
      return "invalid variable-length integer";
    case SerializerError::InvalidBool:
      return "invalid bool value (expected 0 or 1)";
    case SerializerError::InvalidOptionTag:
      return "invalid option tag (expected 0 or 1)";
    case SerializerError::InvalidUtf8:
      return "invalid UTF-8 in string";
    case SerializerError::InvalidTag:
      return "invalid enum variant index";
    case SerializerError::InvalidCharacter:
      return "invalid character";
    case SerializerError::LengthOverflow:
      return "length does not fit in memory";
    case SerializerError::SizeLimit:
      return "size limit exceeded";
    case SerializerError::Custom:
      return "custom serializer error";
  }
  return "custom serializer error";
}

// The cause is printed as a bare code name, without quotes: msg "bad header" with SizeLimit gives
// SerializerMsgError { msg: "bad header", source: SizeLimit }.
std::string SerializerMsgError::debug_string() const {
  return fmt::format("SerializerMsgError {{ msg: {}, source: {} }}", debug_quote(msg_),
                     serializer_error_name(source_));
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes. Each escape makes the result longer, so the string may
  // still grow.
  out.reserve(text.size() + 2);
  out += '"';
  // The loop variable has to be unsigned: with a signed char, bytes from 0x80 up would be
  // negative, pass the c < 0x20 test below and be escaped, which would break up UTF-8 text.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Prints decimal values, not characters: std::to_string sees the byte promoted to an integer, so
// 0x54 gives "84". With len 0 the result is "[]" and data isn't read.
std::string debug_bytes(const u8* data, std::size_t len) {
  std::string out = "[";
  for (std::size_t i = 0; i < len; ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Error

std::string_view error_kind_name(ErrorKind kind) {
  // Indexed by the numeric value of ErrorKind, so the order must match the enum exactly; Search,
  // for instance, is 20 and has to be the 21st entry. Too many entries won't compile, but too few
  // leave empty names at the end without any error.
  static constexpr std::string_view kNames[kErrorKindCount] = {
      "NodeNotFound",
      "DuplicateNode",
      "DimensionMismatch",
      "Wal",
      "WALVersionMismatch",
      "Serialization",
      "Io",
      "IncompatibleFormat",
      "NotInitialized",
      "ResourceLimit",
      "NodeIdCollision",
      "CycleDetected",
      "DozParse",
      "NotFound",
      "Validation",
      "Timeout",
      "UnsupportedOperation",
      "ExecutionConflict",
      "Doz",
      "Cli",
      "Search",
      "Runtime",
      "Restore",
      "Backup",
      "Generic",
      "Backend",
      "InvalidInput",
      "Schema",
      "DatabaseBusy",
      "NoVectorForKey",
      "VectorLenOverflow",
      "EdgeCountOverflow",
  };
  auto i = static_cast<std::size_t>(kind);
  // The bounds check covers a kind cast from an out-of-range integer, which would otherwise read
  // past the table.
  return i < kErrorKindCount ? kNames[i] : std::string_view("Unknown");
}

// These implicit conversions end in the same payloads as the named factories. The factories use
// the private (kind, payload) constructor, so delegating to them from here doesn't recurse.
Error::Error(IoError err) : Error(ErrorKind::Io, std::move(err)) {}
Error::Error(SerializerError code) : Error(serialization(code)) {}
Error::Error(SerializerMsgError err) : Error(serialization(std::move(err))) {}

// NodeNotFound, DuplicateNode and NodeIdCollision all store a bare NodeId. The payload type
// therefore doesn't tell them apart; only kind_ does.
Error Error::node_not_found(NodeId id) { return Error(ErrorKind::NodeNotFound, id); }
Error Error::duplicate_node(NodeId id) { return Error(ErrorKind::DuplicateNode, id); }
Error Error::dimension_mismatch(u64 expected, u64 got) {
  return Error(ErrorKind::DimensionMismatch, DimensionMismatchInfo{expected, got});
}
Error Error::wal(ChainedError err) { return Error(ErrorKind::Wal, std::move(err)); }
// Wrapping the text with ChainedError::msg is what gives a plain-string error its optional
// backtrace. The ChainedError overload above keeps the cause and trace it was handed and captures
// nothing new.
Error Error::wal(std::string msg) { return wal(ChainedError::msg(std::move(msg))); }
Error Error::wal_error(std::string msg) { return wal(ChainedError::msg(std::move(msg))); }
Error Error::wal_version_mismatch(u32 expected, u32 found, std::string hint) {
  return Error(ErrorKind::WALVersionMismatch,
               WalVersionMismatchInfo{expected, found, std::move(hint)});
}
// The message stays empty in this form, because serialization_display() looks the text up from the
// code.
Error Error::serialization(SerializerError code) {
  return Error(ErrorKind::Serialization,
               SerializationInfo{SerializationInfo::Form::Code, code, std::string()});
}
// Flattens the object into message and code instead of storing it. The Form value records where
// they came from, so serialization_debug() can rebuild the same SerializerMsgError.
Error Error::serialization(SerializerMsgError err) {
  return Error(ErrorKind::Serialization,
               SerializationInfo{SerializationInfo::Form::MsgError, err.source(), err.msg()});
}
// The code is set to Custom so that serializer_code() has a meaningful answer for each of the
// three forms.
Error Error::serialization(std::string msg) {
  return Error(
      ErrorKind::Serialization,
      SerializationInfo{SerializationInfo::Form::Custom, SerializerError::Custom, std::move(msg)});
}
Error Error::io(IoError err) { return Error(ErrorKind::Io, std::move(err)); }
Error Error::io_errno(int errnum) { return io(IoError::from_errno(errnum)); }
// Reads errno at the moment of the call, so call it directly after the failed system call: any
// library call in between, even for logging or cleanup, may overwrite the value.
Error Error::last_os_error() { return io_errno(errno); }
Error Error::incompatible_format(std::array<u8, 4> expected_magic, u16 expected_version,
                                 std::array<u8, 4> found_magic, u16 found_version,
                                 std::string hint) {
  return Error(ErrorKind::IncompatibleFormat,
               IncompatibleFormatInfo{expected_magic, expected_version, found_magic, found_version,
                                      std::move(hint)});
}
// A kind without data stores std::monostate, and debug_string() then prints the bare name with no
// brackets.
Error Error::not_initialized() { return Error(ErrorKind::NotInitialized, std::monostate{}); }
Error Error::resource_limit(std::string msg) {
  return Error(ErrorKind::ResourceLimit, std::move(msg));
}
Error Error::node_id_collision(NodeId id) { return Error(ErrorKind::NodeIdCollision, id); }
Error Error::cycle_detected() { return Error(ErrorKind::CycleDetected, std::monostate{}); }
Error Error::doz_parse(std::string msg, u64 line, u64 col) {
  return Error(ErrorKind::DozParse, DozParseInfo{std::move(msg), line, col});
}
Error Error::not_found(std::string kind, std::string id) {
  return Error(ErrorKind::NotFound, NotFoundInfo{std::move(kind), std::move(id)});
}
Error Error::validation(std::string field, std::string reason) {
  return Error(ErrorKind::Validation, ValidationInfo{std::move(field), std::move(reason)});
}
Error Error::timeout(std::string operation, u64 duration_ms) {
  return Error(ErrorKind::Timeout, TimeoutInfo{std::move(operation), duration_ms});
}
Error Error::unsupported_operation(std::string operation, std::string detail) {
  return Error(ErrorKind::UnsupportedOperation,
               UnsupportedOperationInfo{std::move(operation), std::move(detail)});
}
Error Error::execution_conflict(std::string resource, std::string detail) {
  return Error(ErrorKind::ExecutionConflict,
               ExecutionConflictInfo{std::move(resource), std::move(detail)});
}

// Defines two overloads per kind: one that wraps a string, capturing a trace if enabled, and one
// that takes a ready ChainedError. K must be a kind whose case in to_string() uses chained_msg(),
// since that expects a ChainedError payload.
#define ZR_CHAINED_FACTORIES(fn, K)                                \
  Error Error::fn(std::string msg) {                               \
    return Error(ErrorKind::K, ChainedError::msg(std::move(msg))); \
  }                                                                \
  Error Error::fn(ChainedError err) { return Error(ErrorKind::K, std::move(err)); }
ZR_CHAINED_FACTORIES(doz, Doz)
ZR_CHAINED_FACTORIES(cli, Cli)
ZR_CHAINED_FACTORIES(search, Search)
ZR_CHAINED_FACTORIES(runtime, Runtime)
ZR_CHAINED_FACTORIES(restore, Restore)
ZR_CHAINED_FACTORIES(backup, Backup)
ZR_CHAINED_FACTORIES(generic, Generic)
ZR_CHAINED_FACTORIES(backend, Backend)
#undef ZR_CHAINED_FACTORIES

Error Error::invalid_input(std::string msg) {
  // Stored as a plain std::string, so this kind and the others built the same way carry neither
  // cause nor backtrace.
  return Error(ErrorKind::InvalidInput, std::move(msg));
}
Error Error::schema(std::string msg) { return Error(ErrorKind::Schema, std::move(msg)); }
Error Error::database_busy(std::string msg) {
  return Error(ErrorKind::DatabaseBusy, std::move(msg));
}
Error Error::no_vector_for_key(std::string key) {
  return Error(ErrorKind::NoVectorForKey, std::move(key));
}
Error Error::vector_len_overflow(NodeId id, u64 len, u32 limit) {
  return Error(ErrorKind::VectorLenOverflow, VectorLenOverflowInfo{id, len, limit});
}
Error Error::edge_count_overflow(NodeId id, u64 count, u16 limit) {
  return Error(ErrorKind::EdgeCountOverflow, EdgeCountOverflowInfo{id, count, limit});
}

// Finds the id by payload type, not by kind. A new payload struct with a node id must be added
// here too; otherwise callers get nullopt and to_string() prints an empty id.
std::optional<NodeId> Error::node_id() const {
  if (auto* id = std::get_if<NodeId>(&payload_)) return *id;
  if (auto* v = std::get_if<VectorLenOverflowInfo>(&payload_)) return v->id;
  if (auto* e = std::get_if<EdgeCountOverflowInfo>(&payload_)) return e->id;
  return std::nullopt;
}

// Answers for Serialization errors only: a serializer failure that was wrapped in a ChainedError
// isn't found by this lookup.
std::optional<SerializerError> Error::serializer_code() const {
  if (auto* s = std::get_if<SerializationInfo>(&payload_)) return s->code;
  return std::nullopt;
}

namespace {

// A bare code shows the serializer's fixed sentence, so SizeLimit reads "size limit exceeded"; the
// other two forms show the message they carry.
std::string serialization_display(const Error::SerializationInfo& s) {
  if (s.form == Error::SerializationInfo::Form::Code) {
    return std::string(serializer_error_message(s.code));
  }
  return s.msg;
}

// Keeps the three forms distinguishable in logs, where the display text alone may look alike:
// SizeLimit, Custom("size limit exceeded") or a SerializerMsgError with its message and cause.
std::string serialization_debug(const Error::SerializationInfo& s) {
  switch (s.form) {
    case Error::SerializationInfo::Form::Code:
      return std::string(serializer_error_name(s.code));
    case Error::SerializationInfo::Form::Custom:
      return fmt::format("Custom({})", debug_quote(s.msg));
    case Error::SerializationInfo::Form::MsgError:
      return SerializerMsgError(s.msg, s.code).debug_string();
  }
  // Reached just for a Form value outside the enum.
  return {};
}

std::string magic_debug(const std::array<u8, 4>& m) { return debug_bytes(m.data(), m.size()); }

}  // namespace

std::string Error::to_string() const {
  // Computed before the switch because several cases need it. It is an empty string for kinds
  // without a node id, and those cases don't use it.
  const std::string id = [&] {
    auto n = node_id();
    return n ? node_id_to_string(*n) : std::string();
  }();
  // These two are lambdas so that std::get runs inside the matching case. Evaluated up front, they
  // would throw std::bad_variant_access for each kind that holds another payload.
  auto chained_msg = [&] { return std::get<ChainedError>(payload_).message(); };
  auto txt = [&] { return std::get<std::string>(payload_); };
  // Each case must ask for the alternative its factory stored; a mismatch throws
  // std::bad_variant_access instead of returning text. A new ErrorKind needs a case here even if
  // it reuses an existing payload type.
  switch (kind_) {
    case ErrorKind::NodeNotFound:
      return "Node not found: " + id;
    case ErrorKind::DuplicateNode:
      return "Duplicate node ID: " + id;
    case ErrorKind::DimensionMismatch: {
      auto& p = std::get<DimensionMismatchInfo>(payload_);
      return fmt::format("Vector dimension mismatch: expected {}, got {}", p.expected, p.got);
    }
    case ErrorKind::Wal:
      return "WAL error: " + chained_msg();
    case ErrorKind::WALVersionMismatch: {
      auto& p = std::get<WalVersionMismatchInfo>(payload_);
      return fmt::format("WAL version mismatch: expected {}, found {}. Hint: {}", p.expected,
                         p.found, p.hint);
    }
    case ErrorKind::Serialization:
      return "Serialization error: " + serialization_display(std::get<SerializationInfo>(payload_));
    case ErrorKind::Io:
      // The nested error adds its own form, for example "IO error: No such file or directory (os
      // error 2)" for ENOENT on Linux.
      return "IO error: " + std::get<IoError>(payload_).to_string();
    case ErrorKind::IncompatibleFormat: {
      auto& p = std::get<IncompatibleFormatInfo>(payload_);
      return fmt::format(
          "Incompatible binary format: expected magic {}, version {}, found magic {}, version "
          "{}. Hint: {}",
          magic_debug(p.expected_magic), p.expected_version, magic_debug(p.found_magic),
          p.found_version, p.hint);
    }
    case ErrorKind::NotInitialized:
      return "Engine not initialized";
    case ErrorKind::ResourceLimit:
      return "Resource limit exceeded: " + txt();
    case ErrorKind::NodeIdCollision:
      return "Node ID collision: " + id;
    case ErrorKind::CycleDetected:
      return "Cycle detected in graph operation";
    case ErrorKind::DozParse: {
      auto& p = std::get<DozParseInfo>(payload_);
      // The position is printed ahead of the message, unlike the field order in DozParseInfo and
      // in the debug form.
      return fmt::format("DOZ parse error at line {}, col {}: {}", p.line, p.col, p.msg);
    }
    case ErrorKind::NotFound: {
      auto& p = std::get<NotFoundInfo>(payload_);
      return fmt::format("{} not found: {}", p.kind, p.id);
    }
    case ErrorKind::Validation: {
      auto& p = std::get<ValidationInfo>(payload_);
      return fmt::format("Validation error on {}: {}", p.field, p.reason);
    }
    case ErrorKind::Timeout: {
      auto& p = std::get<TimeoutInfo>(payload_);
      return fmt::format("Operation {} timed out after {}ms", p.operation, p.duration_ms);
    }
    case ErrorKind::UnsupportedOperation: {
      auto& p = std::get<UnsupportedOperationInfo>(payload_);
      // The escape produces an em dash, so this message isn't pure ASCII; code that matches or
      // re-encodes the text has to allow for that.
      return fmt::format("Unsupported operation: {} \u2014 {}", p.operation, p.detail);
    }
    case ErrorKind::ExecutionConflict: {
      auto& p = std::get<ExecutionConflictInfo>(payload_);
      return fmt::format("Execution conflict on {}: {}", p.resource, p.detail);
    }
    case ErrorKind::Doz:
      return "DOZ error: " + chained_msg();
    case ErrorKind::Cli:
      return "CLI error: " + chained_msg();
    case ErrorKind::Search:
      return "Search error: " + chained_msg();
    case ErrorKind::Runtime:
      return "Runtime error: " + chained_msg();
    case ErrorKind::Restore:
      return "Restore error: " + chained_msg();
    case ErrorKind::Backup:
      return "Backup error: " + chained_msg();
    case ErrorKind::Generic:
      return "Generic error: " + chained_msg();
    case ErrorKind::Backend:
      return "Backend error: " + chained_msg();
    case ErrorKind::InvalidInput:
      return "Invalid input: " + txt();
    case ErrorKind::Schema:
      return "Schema error: " + txt();
    case ErrorKind::DatabaseBusy:
      return "Database busy: " + txt();
    case ErrorKind::NoVectorForKey:
      return "No vector stored for key: " + txt();
    case ErrorKind::VectorLenOverflow: {
      auto& p = std::get<VectorLenOverflowInfo>(payload_);
      return fmt::format("node {} vector_len {} exceeds u32 limit of {}", id, p.len, p.limit);
    }
    case ErrorKind::EdgeCountOverflow: {
      auto& p = std::get<EdgeCountOverflowInfo>(payload_);
      // The type names in this sentence are fixed text, while the number comes from the payload:
      // with count 70000 and limit 65535 it ends "has 70000 edges, exceeding the DiskNodeHeader
      // u16 edge_count limit of 65535".
      return fmt::format(
          "node {} has {} edges, exceeding the DiskNodeHeader u16 edge_count limit of {}", id,
          p.count, p.limit);
    }
  }
  // Reached just for a kind outside the enum, matching the "Unknown" of error_kind_name().
  return "Unknown error";
}

// Picks the layout from the payload type, so a new kind that reuses a payload needs no change here
// beyond its name in the table. Text fields go through debug_quote(), which keeps line breaks in a
// message from splitting the output: timeout("flush", 500) gives Timeout { operation: "flush",
// duration_ms: 500 }, where to_string() gives "Operation flush timed out after 500ms".
std::string Error::debug_string() const {
  const std::string_view name = error_kind_name(kind_);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<P, NodeId>) {
          return fmt::format("{}({})", name, node_id_to_string(p));
        } else if constexpr (std::is_same_v<P, DimensionMismatchInfo>) {
          return fmt::format("{} {{ expected: {}, got: {} }}", name, p.expected, p.got);
        } else if constexpr (std::is_same_v<P, ChainedError>) {
          return fmt::format("{}({})", name, p.debug_string());
        } else if constexpr (std::is_same_v<P, WalVersionMismatchInfo>) {
          return fmt::format("{} {{ expected: {}, found: {}, hint: {} }}", name, p.expected,
                             p.found, debug_quote(p.hint));
        } else if constexpr (std::is_same_v<P, SerializationInfo>) {
          // Nests the form inside the kind, as in Serialization(SizeLimit) or
          // Serialization(Custom("bad row")).
          return fmt::format("{}({})", name, serialization_debug(p));
        } else if constexpr (std::is_same_v<P, IoError>) {
          return fmt::format("{}({})", name, p.debug_string());
        } else if constexpr (std::is_same_v<P, IncompatibleFormatInfo>) {
          return fmt::format(
              "{} {{ expected_magic: {}, expected_version: {}, found_magic: {}, found_version: "
              "{}, hint: {} }}",
              name, magic_debug(p.expected_magic), p.expected_version, magic_debug(p.found_magic),
              p.found_version, debug_quote(p.hint));
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fmt::format("{}({})", name, debug_quote(p));
        } else if constexpr (std::is_same_v<P, DozParseInfo>) {
          return fmt::format("{} {{ msg: {}, line: {}, col: {} }}", name, debug_quote(p.msg),
                             p.line, p.col);
        } else if constexpr (std::is_same_v<P, NotFoundInfo>) {
          return fmt::format("{} {{ kind: {}, id: {} }}", name, debug_quote(p.kind),
                             debug_quote(p.id));
        } else if constexpr (std::is_same_v<P, ValidationInfo>) {
          return fmt::format("{} {{ field: {}, reason: {} }}", name, debug_quote(p.field),
                             debug_quote(p.reason));
        } else if constexpr (std::is_same_v<P, TimeoutInfo>) {
          return fmt::format("{} {{ operation: {}, duration_ms: {} }}", name,
                             debug_quote(p.operation), p.duration_ms);
        } else if constexpr (std::is_same_v<P, UnsupportedOperationInfo>) {
          return fmt::format("{} {{ operation: {}, detail: {} }}", name, debug_quote(p.operation),
                             debug_quote(p.detail));
        } else if constexpr (std::is_same_v<P, ExecutionConflictInfo>) {
          return fmt::format("{} {{ resource: {}, detail: {} }}", name, debug_quote(p.resource),
                             debug_quote(p.detail));
        } else if constexpr (std::is_same_v<P, VectorLenOverflowInfo>) {
          return fmt::format("{} {{ id: {}, len: {}, limit: {} }}", name, node_id_to_string(p.id),
                             p.len, p.limit);
        } else {
          // The last branch takes whatever the tests above didn't match. The assertion turns a
          // payload type added to the variant without its own branch into a compile error that
          // points here.
          static_assert(std::is_same_v<P, EdgeCountOverflowInfo>);
          return fmt::format("{} {{ id: {}, count: {}, limit: {} }}", name, node_id_to_string(p.id),
                             p.count, p.limit);
        }
      },
      payload_);
}

}  // namespace zuruver
