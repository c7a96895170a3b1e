// The engine-wide error type. Every fallible engine operation returns Result<T>; errors travel up
// unchanged until the Python binding turns them into exceptions. The order of ErrorKind is part of
// the interface (the binding maps variants by position), so never insert, remove or move one.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/types.h"

namespace zuruver {

// ---------------------------------------------------------------------------------------------
// I/O errors: either an OS error number (display "<strerror text> (os error N)") or a custom
// error with a kind and a message (display: the message itself).
enum class IoErrorKind : u8 {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // errnum as in errno; the kind is derived from it.
  static IoError from_errno(int errnum);
  // Custom error of kind Other whose display is `msg`.
  static IoError other(std::string msg);
  // Custom error of the given kind whose display is `msg`.
  static IoError custom(IoErrorKind kind, std::string msg);

  IoErrorKind kind() const { return kind_; }
  // The OS error number, or 0 for a custom error.
  int os_code() const { return is_os_ ? code_ : 0; }
  bool is_os_error() const { return is_os_; }
  // The custom message (empty for OS errors).
  const std::string& message() const { return message_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  bool is_os_ = false;
  int code_ = 0;
  std::string message_;
};

// ---------------------------------------------------------------------------------------------
// A displayable, debug-printable error held behind a pointer (the cause of a ChainedError).
class DynError {
 public:
  virtual ~DynError() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug_string() const = 0;
};

// Wraps any value with to_string() and debug_string() as a DynError.
template <class E>
std::shared_ptr<const DynError> make_dyn_error(E err) {
  struct Holder final : DynError {
    explicit Holder(E e) : e_(std::move(e)) {}
    std::string to_string() const override { return e_.to_string(); }
    std::string debug_string() const override { return e_.debug_string(); }
    E e_;
  };
  return std::make_shared<const Holder>(std::move(err));
}

// Process-wide switch for capturing a backtrace in ChainedError::msg (off by default).
void set_backtrace_capture(bool on);
bool backtrace_capture_enabled();

// A message with an optional cause and an optional captured call stack. Only the message is
// displayed. Copies share the (immutable) cause and backtrace.
class ChainedError {
 public:
  // Takes the message over; no cause; captures a backtrace when capture is switched on.
  static ChainedError msg(std::string message);
  // As msg, with a cause.
  static ChainedError with_source(std::string message, std::shared_ptr<const DynError> source);

  const std::string& message() const { return msg_; }
  const DynError* source() const { return source_.get(); }
  // Captured frames, or null when none was captured.
  const std::vector<std::string>* backtrace() const { return backtrace_.get(); }

  std::string to_string() const { return msg_; }
  std::string debug_string() const;

 private:
  std::string msg_;
  std::shared_ptr<const DynError> source_;
  std::shared_ptr<const std::vector<std::string>> backtrace_;
};

// ---------------------------------------------------------------------------------------------
// Error codes of the compact binary serializer (core/codec.h).
enum class SerializerError : u8 {
  UnexpectedEnd,     // input ends inside a value
  VarintOverflow,    // varint longer than its width allows or with bits beyond the width
  InvalidBool,       // bool byte other than 0 or 1
  InvalidOptionTag,  // option byte other than 0 or 1
  InvalidUtf8,       // text that is not valid UTF-8
  InvalidTag,        // enum variant index out of range
  InvalidCharacter,  // reserved for char decoding
  LengthOverflow,    // a length that cannot be held in memory
  SizeLimit,         // a value larger than the encoder or decoder allows
  Custom,            // a custom decode or encode error (the message says what)
};

std::string_view serializer_error_name(SerializerError code);
// The serializer's own message for a code (used when a bare code is displayed).
std::string_view serializer_error_message(SerializerError code);

// A message error of the compact serializer: displays `msg`, its cause is the serializer code.
class SerializerMsgError {
 public:
  SerializerMsgError(std::string msg, SerializerError source)
      : msg_(std::move(msg)), source_(source) {}

  const std::string& msg() const { return msg_; }
  SerializerError source() const { return source_; }
  std::string to_string() const { return msg_; }
  std::string debug_string() const;

 private:
  std::string msg_;
  SerializerError source_;
};

// ---------------------------------------------------------------------------------------------
enum class ErrorKind : u8 {
  NodeNotFound = 0,
  DuplicateNode = 1,
  DimensionMismatch = 2,
  Wal = 3,
  WALVersionMismatch = 4,
  Serialization = 5,
  Io = 6,
  IncompatibleFormat = 7,
  NotInitialized = 8,
  ResourceLimit = 9,
  NodeIdCollision = 10,
  CycleDetected = 11,
  DozParse = 12,
  NotFound = 13,
  Validation = 14,
  Timeout = 15,
  UnsupportedOperation = 16,
  ExecutionConflict = 17,
  Doz = 18,
  Cli = 19,
  Search = 20,
  Runtime = 21,
  Restore = 22,
  Backup = 23,
  Generic = 24,
  Backend = 25,
  InvalidInput = 26,
  Schema = 27,
  DatabaseBusy = 28,
  NoVectorForKey = 29,
  VectorLenOverflow = 30,
  EdgeCountOverflow = 31,
};

inline constexpr std::size_t kErrorKindCount = 32;

// The variant name as written in debug output ("NodeNotFound", "WALVersionMismatch", ...).
std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  // Payloads of the struct-like variants; field names as in debug output.
  struct DimensionMismatchInfo {
    u64 expected;
    u64 got;
  };
  struct WalVersionMismatchInfo {
    u32 expected;
    u32 found;
    std::string hint;
  };
  // Payload of Serialization: a bare serializer code, a custom message (with code Custom), or a
  // SerializerMsgError.
  struct SerializationInfo {
    enum class Form : u8 { Code, Custom, MsgError };
    Form form;
    SerializerError code;
    std::string msg;
  };
  struct IncompatibleFormatInfo {
    std::array<u8, 4> expected_magic;
    u16 expected_version;
    std::array<u8, 4> found_magic;
    u16 found_version;
    std::string hint;
  };
  struct DozParseInfo {
    std::string msg;
    u64 line;
    u64 col;
  };
  struct NotFoundInfo {
    std::string kind;
    std::string id;
  };
  struct ValidationInfo {
    std::string field;
    std::string reason;
  };
  struct TimeoutInfo {
    std::string operation;
    u64 duration_ms;
  };
  struct UnsupportedOperationInfo {
    std::string operation;
    std::string detail;
  };
  struct ExecutionConflictInfo {
    std::string resource;
    std::string detail;
  };
  struct VectorLenOverflowInfo {
    NodeId id;
    u64 len;
    u32 limit;
  };
  struct EdgeCountOverflowInfo {
    NodeId id;
    u64 count;
    u16 limit;
  };

  // Conversions: an I/O error becomes Io, a serializer error becomes Serialization (so ZR_TRY
  // can forward them from functions returning Result<T>).
  Error(IoError err);             // NOLINT(google-explicit-constructor)
  Error(SerializerError code);    // NOLINT(google-explicit-constructor)
  Error(SerializerMsgError err);  // NOLINT(google-explicit-constructor)

  // One factory per variant, fields in declaration order.
  static Error node_not_found(NodeId id);
  static Error duplicate_node(NodeId id);
  static Error dimension_mismatch(u64 expected, u64 got);
  static Error wal(ChainedError err);
  static Error wal(std::string msg);
  static Error wal_error(std::string msg);
  static Error wal_version_mismatch(u32 expected, u32 found, std::string hint);
  static Error serialization(SerializerError code);
  static Error serialization(SerializerMsgError err);
  // A custom serializer error: displays `msg`.
  static Error serialization(std::string msg);
  static Error io(IoError err);
  static Error io_errno(int errnum);
  // Io from the current errno.
  static Error last_os_error();
  static Error incompatible_format(std::array<u8, 4> expected_magic, u16 expected_version,
                                   std::array<u8, 4> found_magic, u16 found_version,
                                   std::string hint);
  static Error not_initialized();
  static Error resource_limit(std::string msg);
  static Error node_id_collision(NodeId id);
  static Error cycle_detected();
  static Error doz_parse(std::string msg, u64 line, u64 col);
  static Error not_found(std::string kind, std::string id);
  static Error validation(std::string field, std::string reason);
  static Error timeout(std::string operation, u64 duration_ms);
  static Error unsupported_operation(std::string operation, std::string detail);
  static Error execution_conflict(std::string resource, std::string detail);
  static Error doz(std::string msg);
  static Error doz(ChainedError err);
  static Error cli(std::string msg);
  static Error cli(ChainedError err);
  static Error search(std::string msg);
  static Error search(ChainedError err);
  static Error runtime(std::string msg);
  static Error runtime(ChainedError err);
  static Error restore(std::string msg);
  static Error restore(ChainedError err);
  static Error backup(std::string msg);
  static Error backup(ChainedError err);
  static Error generic(std::string msg);
  static Error generic(ChainedError err);
  static Error backend(std::string msg);
  static Error backend(ChainedError err);
  static Error invalid_input(std::string msg);
  static Error schema(std::string msg);
  static Error database_busy(std::string msg);
  static Error no_vector_for_key(std::string key);
  static Error vector_len_overflow(NodeId id, u64 len, u32 limit);
  static Error edge_count_overflow(NodeId id, u64 count, u16 limit);

  ErrorKind kind() const { return kind_; }
  // The display text of the variant (no prefix, no trailing newline).
  std::string to_string() const;
  // The debug form used in logs.
  std::string debug_string() const;

  // Payload accessors; each returns null (or nullopt) when the variant carries no such payload.
  // The node id of NodeNotFound, DuplicateNode, NodeIdCollision, VectorLenOverflow and
  // EdgeCountOverflow.
  std::optional<NodeId> node_id() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // The ChainedError of Wal, Doz, Cli, Search, Runtime, Restore, Backup, Generic, Backend.
  const ChainedError* chained() const { return std::get_if<ChainedError>(&payload_); }
  // The text of ResourceLimit, InvalidInput, Schema, DatabaseBusy, NoVectorForKey.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // The serializer code behind a Serialization error (Custom for a custom message).
  std::optional<SerializerError> serializer_code() const;
  template <class P>
  const P* payload() const {
    return std::get_if<P>(&payload_);
  }

 private:
  using Payload = std::variant<std::monostate, NodeId, DimensionMismatchInfo, ChainedError,
                               WalVersionMismatchInfo, SerializationInfo, IoError,
                               IncompatibleFormatInfo, std::string, DozParseInfo, NotFoundInfo,
                               ValidationInfo, TimeoutInfo, UnsupportedOperationInfo,
                               ExecutionConflictInfo, VectorLenOverflowInfo, EdgeCountOverflowInfo>;

  Error(ErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Debug quoting of a text: double quotes, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);
// "[84, 87, 65, 76]"
std::string debug_bytes(const u8* data, std::size_t len);

}  // namespace zuruver

// Propagates the error of a std::expected; evaluates to its value otherwise.
//   auto v = ZR_TRY(read_thing());   ZR_TRY(write_thing());
// Variadic so that an expression with unparenthesised commas (template arguments) works.
#define ZR_TRY(...)                                         \
  __extension__({                                           \
    auto&& zr_try_r_ = (__VA_ARGS__);                       \
    if (!zr_try_r_) {                                       \
      return std::unexpected(std::move(zr_try_r_).error()); \
    }                                                       \
    std::move(zr_try_r_).value();                           \
  })

template <>
struct fmt::formatter<zuruver::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zuruver::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<zuruver::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zuruver::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<zuruver::ChainedError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zuruver::ChainedError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
