// JSON Lines export and import, and the confinement of their paths to the export folder.
#include "memory/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>

#include "core/cancel.h"
#include "core/codec.h"
#include "core/counters.h"
#include "core/log.h"
#include "memory/derived_index.h"
#include "memory/internal/helpers.h"
#include "memory/json_read.h"
#include "memory/unicode.h"
#include "memory/versions.h"
#include "storage/shred.h"
#include "storage/side_hash.h"

namespace zuruver::memory {

namespace fs = std::filesystem;
using json_read::Json;
using json_read::Read;

namespace {

// Serves both as the read size of read_all and as the fill level at which write_lines writes its
// buffer out.
constexpr std::size_t kIoBuffer = 8192;

spdlog::logger& export_log() {
  static spdlog::logger& log = log::logger("zuruver::sdk::serialization::impl_export");
  return log;
}

Error os_error(int err) { return Error::io(IoError::from_errno(err)); }

// One process-wide hook, empty until set_write_fault_hook stores one; fault_point takes an empty
// hook as success.
export_detail::WriteFaultHook& fault_hook() {
  static export_detail::WriteFaultHook hook;
  return hook;
}

// When a record quarantined at `now` is due for review. A setting of 0 days means no deadline, not
// one that is due at once; 7 days gives now plus seven times kMsPerDay.
std::optional<u64> review_deadline(const Config& c, u64 now) {
  if (c.quarantine_review_default_days == 0) return std::nullopt;
  return sat_add(now, sat_mul(c.quarantine_review_default_days, kMsPerDay));
}

// Opens `name` below `dir` (a descriptor or AT_FDCWD), retrying interrupted calls.
Result<storage::UniqueFd> open_at(int dir, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added to whatever flags the caller passes, so the descriptor does not leak into
    // a program started by exec.
    int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return storage::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// Creates every missing folder of `dir` owner-only.
Status create_folders(const fs::path& dir) {
  // A bare file name has an empty parent path: there is nothing to create.
  if (dir.empty()) return {};
  fs::path acc;
  for (const auto& part : dir) {
    // Grows the path one component at a time, so for a/b/c it tries a, then a/b, then a/b/c. A
    // component that exists is accepted and keeps its mode.
    acc /= part;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  // EEXIST above is also what mkdir reports for a plain file, so the final path is checked to
  // really be a folder.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

// Compares whole components, not characters: /data/out/x lies within /data/out, while /data/out2/x
// does not, because out2 differs from out. A path equal to the base counts as within. Both sides
// must already be canonical, since a link or a ".." is compared as plain text.
bool is_within(const fs::path& inner, const fs::path& base) {
  auto b = base.begin();
  auto i = inner.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths.

Result<std::string> resolve_export_path(const Config& config, std::string_view path) {
  ZR_TRY(storage::prevent_path_traversal(path));
  // Without a base folder the path is returned as given, neither made absolute nor resolved;
  // open_target_folder and open_import_source test the same setting to choose how they open it.
  if (!config.export_base_dir) return std::string(path);
  const fs::path base(*config.export_base_dir);
  const fs::path given(path);
  // An absolute path is not joined to the base but still has to pass the containment check below.
  // With base /data/out, "a.jsonl" becomes /data/out/a.jsonl, while "/tmp/a.jsonl" stays as it is
  // and is refused.
  const fs::path candidate = (!path.empty() && path.front() == '/') ? given : base / given;
  std::error_code ec;
  fs::path resolved;
  // An existing target is resolved as a whole, so a link at its last component is judged by where
  // it leads. A dangling link does not count as existing and takes the other branch, which keeps
  // the link's own name; the later opens then meet the link itself.
  if (fs::exists(candidate, ec)) {
    resolved = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  } else {
    // A new file cannot be canonicalised itself, so its folder is resolved and the name put back
    // on. That only works when the last component is a real name: "sub/" or "sub/.." would leave
    // the check looking at a different place from the one opened.
    const fs::path name = candidate.filename();
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(Error::validation(
          "path",
          fmt::format("Path '{}' has no filename component — cannot resolve against base", path)));
    }
    fs::path parent = candidate.parent_path();
    if (parent.empty()) parent = ".";
    // This fails when the folder does not exist, so under a base folder an export never creates
    // folders.
    fs::path canon_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    resolved = canon_parent / name;
  }
  // The base is resolved too, because a base reached through a link would otherwise share no
  // prefix with the canonical target.
  const fs::path canon_base = fs::canonical(base, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (!is_within(resolved, canon_base)) {
    return std::unexpected(Error::validation(
        "path",
        fmt::format("Path '{}' resolves to '{}' which is outside the allowed directory '{}'", path,
                    resolved.string(), canon_base.string())));
  }
  return resolved.string();
}

namespace {

// The open folder of a resolved path and the path's last component.
struct TargetFolder {
  storage::UniqueFd dir;
  std::string name;
};

// Splits the path into an open folder and a name, so that the caller's later steps work relative
// to one descriptor and stay in that folder even if its path is changed meanwhile. `create` has an
// effect only without a base folder.
Result<TargetFolder> open_target_folder(const Config& config, const fs::path& p, bool create) {
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));
  if (!config.export_base_dir) {
    if (create) ZR_TRY(create_folders(p.parent_path()));
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    auto dir = ZR_TRY(open_at(AT_FDCWD, parent.string(), O_RDONLY | O_DIRECTORY, 0));
    return TargetFolder{std::move(dir), std::move(name)};
  }
  // The resolved path is absolute and canonical: walk it without following any link, so
  // nothing swapped in since the check can redirect the open.
  storage::UniqueFd dir = ZR_TRY(open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0));
  for (const auto& part : p.parent_path().relative_path()) {
    if (part.empty()) continue;
    // The child is opened relative to the current descriptor before the assignment replaces it, so
    // the walk always holds an open folder. A component that has become a link fails the open
    // through O_NOFOLLOW.
    dir = ZR_TRY(open_at(dir.get(), part.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  }
  return TargetFolder{std::move(dir), std::move(name)};
}

// Without a base folder a link at the final name is written through, as an open would: the
// file replaced is the one the link leads to, and the link stays.
Result<fs::path> follow_final_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // This looks at the link itself, so a dangling link is followed too and the file it names can
    // be created. A path that does not exist is no link and is returned unchanged.
    if (!fs::is_symlink(p, ec)) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // A relative target counts from the folder of the link: /a/link pointing to out.jsonl gives
    // /a/out.jsonl. The hop limit ends a cycle of links with ELOOP.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return std::unexpected(os_error(ELOOP));
}

}  // namespace

// Without a base folder this is an ordinary open that follows links. With one, the folder is
// walked link-free and the last component may not be a link either, which is no loss because
// resolve_export_path has already replaced an existing link by its target.
Result<storage::UniqueFd> open_import_source(const Config& config, const std::string& resolved) {
  if (!config.export_base_dir) return open_at(AT_FDCWD, resolved, O_RDONLY, 0);
  auto folder = ZR_TRY(open_target_folder(config, fs::path(resolved), /*create=*/false));
  return open_at(folder.dir.get(), folder.name, O_RDONLY | O_NOFOLLOW, 0);
}

// ---------------------------------------------------------------------------------------------
// Line text.

namespace export_detail {

void set_write_fault_hook(WriteFaultHook hook) { fault_hook() = std::move(hook); }

// to_chars without a precision writes the shortest text that reads back to the same float. The
// float overload matters: 0.1f gives 0.1, whereas widening it to double first would give
// 0.10000000149011612. JSON has no NaN or infinity, so those become null.
std::string f32_text(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// As f32_text, but shortest for a double. A whole number loses its point (1.0 is written as 1), so
// the text alone does not show that the value was a float; append_value_json puts the kind's name
// beside it.
std::string f64_text(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // next_utf8 reads the whole multi-byte character and moves `i` past it, so this branch must
    // not reach the ++i below.
    if (c >= 0x80) {
      append_utf8(out, next_utf8(s, i));
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Writes the value as an object with one member, named after its kind, so that kinds with the same
// JSON text stay apart: the integer 1 and the float 1.0 both print as 1 but carry different names.
// Null has no content and is the bare string "Null".
void append_value_json(std::string& out, const Value& v) {
  if (v.is_null()) {
    out += "\"Null\"";
    return;
  }
  out += "{";
  append_json_string(out, value_kind_name(v.kind()));
  out += ":";
  // Writes any list kind, with `each` supplying the text of one element; an empty list gives [].
  auto list = [&](const auto& items, auto&& each) {
    out += "[";
    bool first = true;
    for (const auto& e : items) {
      if (!first) out += ",";
      first = false;
      each(e);
    }
    out += "]";
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, a);
        } else if constexpr (std::is_same_v<T, i64>) {
          out += std::to_string(a);
        } else if constexpr (std::is_same_v<T, double>) {
          out += f64_text(a);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += a ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          append_json_string(out, a.to_rfc3339());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          list(a, [&](const std::string& e) { append_json_string(out, e); });
        } else if constexpr (std::is_same_v<T, std::vector<i64>>) {
          list(a, [&](i64 e) { out += std::to_string(e); });
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          list(a, [&](double e) { out += f64_text(e); });
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          list(a, [&](bool e) { out += e ? "true" : "false"; });
        } else if constexpr (std::is_same_v<T, std::vector<DateTime>>) {
          list(a, [&](const DateTime& e) { append_json_string(out, e.to_rfc3339()); });
        } else {
          out += "null";
        }
      },
      v.storage());
  out += "}";
}

// Reads until end of file rather than trusting a file size, so it also works on a pipe. The whole
// content is held in memory.
Result<std::string> read_all(int fd) {
  std::string out;
  char buf[kIoBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace export_detail

using namespace export_detail;

namespace {

void append_opt_u64(std::string& out, const std::optional<u64>& v) {
  out += v ? std::to_string(*v) : std::string("null");
}
void append_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

// Writes one record as a single line without the newline, which write_lines adds. All 23 fields
// are present in the order of kLineFields, with absent optional ones as null. The node id is left
// out because the import derives it again from namespace and key.
std::string export_line_text(const MemoryRecord& r) {
  std::string out;
  // Only a size estimate, at 12 bytes per vector component: 100 components reserve 1200 bytes for
  // the vector. Longer text makes the string grow as usual.
  out.reserve(256 + r.payload.size() + (r.vector ? r.vector->size() * 12 : 0));
  out += "{\"schema_version\":";
  out += std::to_string(kExportSchemaVersion);
  out += ",\"namespace\":";
  append_json_string(out, r.ns);
  out += ",\"key\":";
  append_json_string(out, r.key);
  out += ",\"payload\":";
  append_json_string(out, r.payload);
  out += ",\"metadata\":{";
  bool first = true;
  for (const auto& [name, value] : r.metadata) {
    if (!first) out += ",";
    first = false;
    append_json_string(out, name);
    out += ":";
    append_value_json(out, value);
  }
  out += "},\"vector\":";
  if (r.vector) {
    out += "[";
    for (std::size_t i = 0; i < r.vector->size(); ++i) {
      if (i) out += ",";
      out += f32_text((*r.vector)[i]);
    }
    out += "]";
  } else {
    out += "null";
  }
  out += ",\"sparse_vector\":";
  if (r.sparse_vector) {
    out += "{";
    first = true;
    for (const auto& [dim, weight] : *r.sparse_vector) {
      if (!first) out += ",";
      first = false;
      // JSON member names must be strings, so the dimension is quoted: dimension 7 with weight 0.5
      // gives "7":0.5.
      out += "\"" + std::to_string(dim) + "\":" + f32_text(weight);
    }
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"created_at_ms\":" + std::to_string(r.created_at_ms);
  out += ",\"updated_at_ms\":" + std::to_string(r.updated_at_ms);
  out += ",\"version\":" + std::to_string(r.version);
  out += ",\"expires_at_ms\":";
  append_opt_u64(out, r.expires_at_ms);
  out += ",\"superseded_by\":";
  append_opt_string(out, r.superseded_by);
  out += ",\"superseded_at_ms\":";
  append_opt_u64(out, r.superseded_at_ms);
  out += ",\"valid_at_ms\":" + std::to_string(r.valid_at_ms);
  out += ",\"invalid_at_ms\":";
  append_opt_u64(out, r.invalid_at_ms);
  out += ",\"confidence_class\":";
  append_json_string(out, confidence_class_name(r.confidence_class));
  out += ",\"confidence\":" + f32_text(r.confidence);
  out += ",\"last_validated_at_ms\":";
  append_opt_u64(out, r.last_validated_at_ms);
  out += ",\"derived_from\":[";
  for (std::size_t i = 0; i < r.derived_from.size(); ++i) {
    if (i) out += ",";
    append_json_string(out, r.derived_from[i]);
  }
  out += "],\"quarantined_at_ms\":";
  append_opt_u64(out, r.quarantined_at_ms);
  out += ",\"quarantine_reason\":";
  append_opt_string(out, r.quarantine_reason);
  out += ",\"quarantined_by\":";
  append_opt_string(out, r.quarantined_by);
  out += ",\"quarantine_review_due_ms\":";
  append_opt_u64(out, r.quarantine_review_due_ms);
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Line reading.

namespace {

using json_read::Presence;
// `name` is the member name in the object form of a line; the entry's position in the table is the
// element's index in the array form.
struct LineField {
  const char* name;
  Presence presence;
};
// The order here is a contract: assign_line_field switches on these indexes, and an array line is
// read by them. A field inserted in the middle would shift both. Only Required is acted on in this
// code; a missing Optional or Defaulted field simply keeps the value the line started with.
constexpr LineField kLineFields[23] = {
    {"schema_version", Presence::Required},
    {"namespace", Presence::Required},
    {"key", Presence::Required},
    {"payload", Presence::Required},
    {"metadata", Presence::Required},
    {"vector", Presence::Optional},
    {"sparse_vector", Presence::Optional},
    {"created_at_ms", Presence::Required},
    {"updated_at_ms", Presence::Required},
    {"version", Presence::Required},
    {"expires_at_ms", Presence::Optional},
    {"superseded_by", Presence::Optional},
    {"superseded_at_ms", Presence::Optional},
    {"valid_at_ms", Presence::Defaulted},
    {"invalid_at_ms", Presence::Optional},
    {"confidence_class", Presence::Defaulted},
    {"confidence", Presence::Defaulted},
    {"last_validated_at_ms", Presence::Optional},
    {"derived_from", Presence::Defaulted},
    {"quarantined_at_ms", Presence::Optional},
    {"quarantine_reason", Presence::Optional},
    {"quarantined_by", Presence::Optional},
    {"quarantine_review_due_ms", Presence::Optional},
};
// The fewest elements an array line may have: indexes 0 to 10, ending at expires_at_ms. Later
// elements may be left off from the end.
constexpr std::size_t kLineMinArray = 11;

using json_read::put;

// Converts the JSON value of field `idx` and stores it in the line. Each case number is a position
// in kLineFields, so the two must change together.
Read<void> assign_line_field(std::size_t idx, const Json& v, MemoryExportLine& line) {
  using namespace json_read;
  MemoryRecord& r = line.record;
  auto opt_u64 = [&](std::optional<u64>& slot) { return put(slot, opt<u64>(v, to_u64)); };
  auto opt_str = [&](std::optional<std::string>& slot) {
    return put(slot, opt<std::string>(v, to_string));
  };
  switch (idx) {
    case 0:
      return put(line.schema_version, to_u32(v));
    case 1:
      return put(r.ns, to_string(v));
    case 2:
      return put(r.key, to_string(v));
    case 3:
      return put(r.payload, to_string(v));
    case 4:
      return put(r.metadata, to_metadata(v));
    case 5:
      return put(r.vector, opt<std::vector<float>>(v, to_vector));
    case 6:
      return put(r.sparse_vector, opt<SparseVector>(v, to_sparse));
    case 7:
      return put(r.created_at_ms, to_u64(v));
    case 8:
      return put(r.updated_at_ms, to_u64(v));
    case 9:
      return put(r.version, to_u64(v));
    case 10:
      return opt_u64(r.expires_at_ms);
    case 11:
      return opt_str(r.superseded_by);
    case 12:
      return opt_u64(r.superseded_at_ms);
    case 13:
      return put(r.valid_at_ms, to_u64(v));
    case 14:
      return opt_u64(r.invalid_at_ms);
    case 15:
      return put(r.confidence_class, to_class(v));
    case 16:
      return put(r.confidence, to_f32(v));
    case 17:
      return opt_u64(r.last_validated_at_ms);
    case 18:
      return put(r.derived_from, to_strings(v));
    case 19:
      return opt_u64(r.quarantined_at_ms);
    case 20:
      return opt_str(r.quarantine_reason);
    case 21:
      return opt_str(r.quarantined_by);
    // The callers pass only indexes of kLineFields, so this is index 22, the last field.
    default:
      return opt_u64(r.quarantine_review_due_ms);
  }
}

// Reads a line in either of two forms, an object with named members or an array in table order,
// and stops at the first field that fails.
Read<MemoryExportLine> line_from_json(const Json& j) {
  MemoryExportLine line;
  // A start time of 0 marks it as not given; record_from_export_line replaces it with the creation
  // time.
  line.record.valid_at_ms = 0;
  line.record.confidence = 1.0f;
  if (j.is_object()) {
    // Looks up the known names instead of walking the object's members, so a member with an
    // unknown name is ignored.
    for (std::size_t i = 0; i < std::size(kLineFields); ++i) {
      auto it = j.find(kLineFields[i].name);
      if (it == j.end()) {
        if (kLineFields[i].presence == Presence::Required) {
          return std::unexpected(fmt::format("missing field `{}`", kLineFields[i].name));
        }
        continue;
      }
      auto st = assign_line_field(i, *it, line);
      if (!st) return std::unexpected(fmt::format("{}: {}", kLineFields[i].name, st.error()));
    }
    return line;
  }
  if (j.is_array()) {
    if (j.size() < kLineMinArray || j.size() > std::size(kLineFields)) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct MemoryExportLine with 23 elements", j.size()));
    }
    // The length was checked above, so `i` stays within kLineFields. An array of 11 fills the
    // fields up to expires_at_ms and leaves the other twelve at their initial values.
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto st = assign_line_field(i, j[i], line);
      if (!st) return std::unexpected(fmt::format("{}: {}", kLineFields[i].name, st.error()));
    }
    return line;
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct MemoryExportLine", json_read::describe(j)));
}

}  // namespace

// Checks the JSON and the field types only. The schema version and the rules between fields are
// left to record_from_export_line, which has to run before the record is used.
Result<MemoryExportLine> parse_export_line(std::string_view text) {
  auto j = json_read::parse(text, 1);
  if (!j) return std::unexpected(Error::serialization(std::move(j).error()));
  auto line = line_from_json(*j);
  if (!line) return std::unexpected(Error::serialization(std::move(line).error()));
  return std::move(*line);
}

Result<MemoryRecord> record_from_export_line(MemoryExportLine line) {
  if (line.schema_version < 1 || line.schema_version > kExportSchemaVersion) {
    return std::unexpected(Error::validation(
        "schema_version",
        fmt::format("unsupported memory export schema_version {}; supported: 1..={}",
                    line.schema_version, kExportSchemaVersion)));
  }
  MemoryRecord r = std::move(line.record);
  // Zero stands for a validity start that was not given: with created_at_ms 1000 the record
  // becomes valid from 1000.
  r.valid_at_ms = r.valid_at_ms != 0 ? r.valid_at_ms : r.created_at_ms;
  // Version 1 lines are brought to the current shape. A superseded record gets its replacement
  // time as the end of validity, and anything such a line says in the newer fields is discarded,
  // so it cannot bring in a confidence or a quarantine.
  if (line.schema_version == 1) {
    // Lines of the first format carry no validity end, confidence or quarantine data.
    r.invalid_at_ms = r.superseded_by ? r.superseded_at_ms : std::nullopt;
    r.confidence_class = ConfidenceClass::Asserted;
    r.confidence = 1.0f;
    r.derived_from.clear();
    r.last_validated_at_ms.reset();
    r.quarantined_at_ms.reset();
    r.quarantine_reason.reset();
    r.quarantined_by.reset();
    r.quarantine_review_due_ms.reset();
  }
  ZR_TRY(validate_confidence_fields(r.confidence_class, r.derived_from.size(), r.confidence));
  // Runs after the start time was filled in, so a line that leaves it out is compared by its
  // creation time. Equal times are accepted.
  if (r.invalid_at_ms && *r.invalid_at_ms < r.valid_at_ms) {
    return std::unexpected(Error::validation(
        "invalid_at_ms", fmt::format("valid_at_ms ({}) must be <= invalid_at_ms ({})",
                                     r.valid_at_ms, *r.invalid_at_ms)));
  }
  // The id is always computed from namespace and key, the same way as for any write, so the
  // imported record lands on the node of an existing record with that key.
  r.node_id = memory_node_id(r.ns, r.key);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Export.

namespace {

// The live records of a namespace, each with its full-float vector whatever form the engine
// keeps it in (the record conversion carries only an owned full-float vector).
Result<std::vector<MemoryRecord>> export_records(const Embedded& db, storage::StorageEngine& engine,
                                                 std::string_view ns) {
  auto records = ZR_TRY(db.records_for_namespace(ns, {}));
  // Collects only the records that came without a vector; when there are none the second read of
  // the engine is skipped.
  std::vector<NodeId> missing;
  for (const auto& r : records) {
    if (!r.vector) missing.push_back(r.node_id);
  }
  if (missing.empty()) return records;
  std::unordered_map<NodeId, std::vector<float>, storage::NodeIdHash> vectors;
  // The nodes are matched to their records by id and not by position, so the order or number of
  // nodes returned does not matter. A record whose node has no vector keeps none and is exported
  // with null.
  for (const auto& node : ZR_TRY(engine.get_many(missing))) {
    if (node.vector.is_none()) continue;
    if (auto f = node.vector.to_f32(); f && !f->empty()) vectors.emplace(node.id, std::move(*f));
  }
  for (auto& r : records) {
    if (r.vector) continue;
    if (auto it = vectors.find(r.node_id); it != vectors.end()) r.vector = std::move(it->second);
  }
  return records;
}

// Lets an installed hook make the named step fail, so the cleanup of a failed write can be
// exercised.
Status fault_point(export_detail::WriteStep step) {
  const auto& hook = fault_hook();
  return hook ? hook(step) : Status{};
}

// The lines of the records through `fd`, a buffer of kIoBuffer bytes at a time.
Status write_lines(int fd, const std::vector<MemoryRecord>& records) {
  std::string buf;
  buf.reserve(2 * kIoBuffer);
  auto flush = [&]() -> Status {
    // Whole lines only reach the file; a stop leaves the temporary file to be removed.
    ZR_TRY(cancel::checkpoint());
    ZR_TRY(fault_point(export_detail::WriteStep::Write));
    ZR_TRY(storage::write_all(fd, buf.data(), buf.size()));
    buf.clear();
    return {};
  };
  for (const auto& r : records) {
    buf += export_line_text(r);
    buf.push_back('\n');
    // The size is tested after a whole line was added, so a write can exceed kIoBuffer: 8000 bytes
    // buffered plus a line of 500 go out as 8500.
    if (buf.size() >= kIoBuffer) ZR_TRY(flush());
  }
  // Writes the remainder. Without records nothing is written at all and the file stays empty.
  if (!buf.empty()) ZR_TRY(flush());
  return {};
}

// Tells the temporary files of this process apart, while the process id in the name does so
// between processes. Only uniqueness is needed, hence the relaxed increment.
std::atomic<u64> g_temp_seq{0};

// A fresh owner-only file beside the final name; never an existing file or link.
Result<std::pair<storage::UniqueFd, std::string>> create_temp(int dir, const std::string& name) {
  // Each round takes a new number, so a name left behind by an earlier run is stepped over. Name
  // clashes are retried a limited number of times, and any other error ends the loop.
  for (int attempt = 0;; ++attempt) {
    // Kept short of the name length limit whatever the final name's length.
    std::string tmp = fmt::format(".{}.{}-{}.tmp", name.substr(0, 200), ::getpid(),
                                  g_temp_seq.fetch_add(1, std::memory_order_relaxed));
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{storage::UniqueFd(fd), std::move(tmp)};
    if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
    return std::unexpected(os_error(errno));
  }
}

// Replaces the file at `resolved` with the records' lines: temporary file, sync, rename, folder
// sync. On any failure before the rename the temporary is removed and an earlier file stays.
Status replace_export_file(const Config& config, const std::string& resolved,
                           const std::vector<MemoryRecord>& records) {
  fs::path p(resolved);
  // Must come before the folder is opened, because following a link can lead to a different
  // folder. Under a base folder links are not followed here; one found at the final name is
  // refused below.
  if (!config.export_base_dir) p = ZR_TRY(follow_final_links(std::move(p)));
  auto folder = ZR_TRY(open_target_folder(config, p, /*create=*/true));
  const int dir = folder.dir.get();
  struct stat st;
  // Looks at the entry itself without following a link. A missing file is the normal case of a
  // first export, so ENOENT falls through to the temporary file.
  if (::fstatat(dir, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Inside the base folder a link is never written through, nor replaced.
    if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced by a rename: it is written as it stands.
      auto fd = ZR_TRY(open_at(dir, folder.name, O_WRONLY | O_NOFOLLOW, 0));
      return write_lines(fd.get(), records);
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  // The temporary lies in the target's own folder, so the rename stays within one file system and
  // swaps the file in a single step: a reader sees the old content or the new, never a part.
  auto [fd, tmp] = ZR_TRY(create_temp(dir, folder.name));
  Status written = [&]() -> Status {
    ZR_TRY(write_lines(fd.get(), records));
    ZR_TRY(fault_point(export_detail::WriteStep::Sync));
    // The data is synced before the rename. In the other order a crash could leave the final name
    // pointing at a file whose content never reached the disk.
    ZR_TRY(storage::full_sync(fd.get()));
    ZR_TRY(fault_point(export_detail::WriteStep::Rename));
    if (::renameat(dir, tmp.c_str(), dir, folder.name.c_str()) != 0) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }();
  // Covers each way the steps above can stop, including a cancelled export. Since the rename is
  // the last step, a failure here means the final name was not touched.
  if (!written) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return written;
  }
  // Syncing the folder makes the rename itself durable. An error at this point is returned
  // although the new file already stands under the final name.
  return storage::full_sync(dir);
}

// The exported counter and the report are filled only after the file is in place, so a failed
// export counts nothing. `path` is the resolved path, and that is the one reported.
Result<ExportReport> write_export_file(const Config& config, const std::string& path,
                                       const std::vector<MemoryRecord>& records,
                                       std::vector<std::string> namespaces,
                                       std::chrono::steady_clock::time_point start) {
  ZR_TRY(replace_export_file(config, path, records));
  metrics::core::RECORDS_EXPORTED_TOTAL.add(records.size());
  ExportReport report;
  report.records_exported = records.size();
  report.namespaces = std::move(namespaces);
  report.path = path;
  report.duration_ms = metrics::elapsed_ms(start);
  return report;
}

}  // namespace

// Gathers the records of every namespace in memory before the file is touched, so a read error or
// a stop leaves an earlier export as it was. Every outcome is audited, a refused path included.
Result<ExportReport> export_all(const Embedded& db, std::string_view path) {
  export_log().info("export_all");
  auto run = [&]() -> Result<ExportReport> {
    // The path is settled first, so a bad one is refused before any record is read; the reported
    // duration starts after it.
    const std::string resolved = ZR_TRY(resolve_export_path(db.config(), path));
    const auto start = std::chrono::steady_clock::now();
    auto engine = ZR_TRY(db.engine_handle());
    auto namespaces = ZR_TRY(db.list_namespaces());
    std::vector<MemoryRecord> records;
    for (const auto& ns : namespaces) {
      ZR_TRY(cancel::checkpoint());
      auto part = ZR_TRY(export_records(db, *engine, ns));
      for (auto& r : part) records.push_back(std::move(r));
    }
    return write_export_file(db.config(), resolved, records, std::move(namespaces), start);
  };
  auto r = run();
  db.audit(AuditEvent::make("export_all", "N/A", "N/A", r ? "ok" : "err", std::nullopt));
  return logged_to(export_log(), "export_all", std::move(r));
}

// As export_all for a single namespace, whose name is checked before the path. A namespace without
// records gives an empty file and a count of 0.
Result<ExportReport> export_namespace(const Embedded& db, std::string_view ns,
                                      std::string_view path) {
  export_log().info(fmt::format("export_namespace namespace={}", ns));
  auto run = [&]() -> Result<ExportReport> {
    ZR_TRY(validate_namespace(ns));
    const std::string resolved = ZR_TRY(resolve_export_path(db.config(), path));
    const auto start = std::chrono::steady_clock::now();
    auto engine = ZR_TRY(db.engine_handle());
    auto records = ZR_TRY(export_records(db, *engine, ns));
    return write_export_file(db.config(), resolved, records, {std::string(ns)}, start);
  };
  auto r = run();
  db.audit(AuditEvent::make("export_namespace", ns, "N/A", r ? "ok" : "err", std::nullopt));
  return logged_to(export_log(), "export_namespace", std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Import.

namespace {

// Records written per engine batch by an import.
constexpr std::size_t kImportChunk = 1000;

}  // namespace

// Stores already validated records in batches and then rebuilds the search indexes from what is
// stored. Records keep their own version, timestamps and confidence instead of being treated as
// new writes. A record that cannot be stored adds to `errors` and the rest go on; only a stop or a
// failed rebuild fails the whole call.
Result<ImportReport> import_records_inner(const Embedded& db, std::vector<MemoryRecord> records,
                                          bool quarantine) {
  // Read once, so all records of one import share the same quarantine time, review deadline and
  // view of what has expired.
  const u64 now = now_ms();
  const std::optional<u64> review_due = review_deadline(db.config(), now);
  ImportReport report;

  // `stamped` is true only when this import set the quarantine itself, which keeps the
  // `quarantined` count free of records that arrived quarantined or inherited it from the stored
  // version.
  struct Pending {
    MemoryRecord rec;
    bool stamped = false;
  };
  std::vector<Pending> chunk;
  // The node ids now in `chunk`, always cleared together with it.
  std::unordered_set<NodeId, storage::NodeIdHash> chunk_ids;

  // Writes the pending records with one engine batch. Each record still fails on its own: a
  // collision, an unreadable stored record or a node the engine refuses counts one error and
  // the others are written.
  auto write_chunk = [&] {
    if (chunk.empty()) return;
    // The engine is taken anew for each chunk, so a close during the import turns the following
    // chunks into counted errors.
    auto engine = db.engine_handle();
    if (!engine) {
      report.errors += chunk.size();
    } else {
      // Writes of one key are serialised with every other writer: take the chunk's key
      // stripes in ascending order.
      std::map<std::size_t, NodeId> stripes;
      // Several keys can share a stripe, and locking one mutex twice from the same thread is not
      // allowed. The map keeps a single id per stripe and yields the stripes in ascending order,
      // the order every holder of several must follow.
      for (const auto& p : chunk)
        stripes.emplace(Embedded::key_lock_stripe(p.rec.node_id), p.rec.node_id);
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(stripes.size());
      for (const auto& [stripe, id] : stripes) locks.emplace_back(db.key_lock(id));

      // These lists run in parallel: index i means the same record in `nodes`, `written`,
      // `existed`, `expired` and `metadata`. A record that fails the read below is added to none
      // of them, so if the second of three fails, index 1 is the third. `written` points into
      // `chunk`, which must not change until the counting is done.
      std::vector<UnifiedNode> nodes;
      std::vector<const Pending*> written;
      std::vector<bool> existed;
      std::vector<std::optional<MemoryRecord>> expired;
      std::vector<Metadata> metadata;  // for the filter rows, once the nodes are written
      // The stored versions the chunk replaces keep their snapshots (versions.h).
      std::vector<MemoryRecord> replaced;
      nodes.reserve(chunk.size());
      for (auto& p : chunk) {
        // As put reads it: an expired record not yet purged is absent, anything but this
        // key's record is a collision.
        auto stored = read_stored(**engine, p.rec.node_id, p.rec.ns, p.rec.key, now,
                                  /*strict=*/true);
        // The read happens under the key locks, so what it finds stays true until the chunk is
        // written.
        if (!stored) {
          ++report.errors;
          continue;
        }
        const std::optional<MemoryRecord>& previous = stored->live;
        // Applies only when the incoming record carries no quarantine of its own; one that does,
        // or that was stamped by this import, replaces the stored fields.
        if (!p.rec.quarantined_at_ms && previous && previous->quarantined_at_ms) {
          // An import never lifts a quarantine.
          p.rec.quarantined_at_ms = previous->quarantined_at_ms;
          p.rec.quarantine_reason = previous->quarantine_reason;
          p.rec.quarantined_by = previous->quarantined_by;
          p.rec.quarantine_review_due_ms = previous->quarantine_review_due_ms;
        }
        existed.push_back(previous.has_value());
        if (previous) replaced.push_back(*previous);
        expired.push_back(std::move(stored->expired));
        written.push_back(&p);
        // The metadata is copied out first because the conversion on the next line consumes the
        // record.
        metadata.push_back(p.rec.metadata);
        nodes.push_back(memory_record_to_node_owned(std::move(p.rec)).first);
      }
      // Runs only for a record whose node the engine has accepted, after the write: it updates the
      // counts, clears the history of an expired predecessor and brings the filter row up to the
      // new metadata.
      auto count = [&](std::size_t i) {
        ++(existed[i] ? report.updated : report.inserted);
        // An expired predecessor is gone now; its history does not carry over.
        if (expired[i]) (void)purge_key(*db.index_store(*engine), expired[i]->ns, expired[i]->key);
        if (written[i]->stamped) ++report.quarantined;
        // A replaced record's earlier filter row must not keep matching (or failing) filters.
        (void)storage::ShreddedRowStore::replace(nodes[i].id, metadata[i], *(*engine)->backend());
      };
      // The snapshots of the replaced versions go out in a batch of their own before the nodes are
      // overwritten.
      if (!replaced.empty()) {
        auto store = db.index_store(*engine);
        std::vector<const MemoryRecord*> of;
        for (const auto& r : replaced) of.push_back(&r);
        // Best effort, as the history of every write: a failure costs those snapshots only.
        if (auto kept = keep_replaced_ops(*store, of); kept && !kept->empty()) {
          (void)store->write_backend_batch(std::move(*kept));
        }
      }
      storage::BatchInsertOptions opts;
      opts.insert_mode = storage::InsertMode::Incremental;  // every record readable at once
      // When every record of the chunk failed its read there is nothing to insert, and the loop
      // below then counts nothing.
      if (nodes.empty() || (*engine)->batch_insert_with_opts(nodes, opts)) {
        for (std::size_t i = 0; i < nodes.size(); ++i) count(i);
      } else {
        // The engine refused the batch as a whole: find the records it refuses one by one.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          // One refused node makes the whole batch fail, so each is retried alone: with one bad
          // node among 1000, the other 999 are still stored and a single error is counted.
          if ((*engine)->insert(nodes[i])) {
            count(i);
          } else {
            ++report.errors;
          }
        }
      }
    }
    // Cleared on the failure path as well, otherwise the same records would be tried and counted
    // again with the next chunk.
    chunk.clear();
    chunk_ids.clear();
  };

  bool stopped = false;
  for (auto& rec : records) {
    // Between engine batches only: a stop leaves whole batches written.
    if (chunk.empty() && cancel::requested()) {
      stopped = true;
      break;
    }
    bool stamped = false;
    // A record that arrives quarantined keeps its own reason and dates and is not counted as
    // stamped.
    if (quarantine && !rec.quarantined_at_ms) {
      rec.quarantined_at_ms = now;
      rec.quarantine_reason = "unreviewed_import";
      rec.quarantined_by = "system:import";
      rec.quarantine_review_due_ms = review_due;
      stamped = true;
    }
    // Checked before the record joins a chunk, so an unusable one costs one error and never
    // reaches the engine.
    if (!validate_namespace(rec.ns) || !validate_key(rec.key) || !validate_metadata(rec.metadata)) {
      ++report.errors;
      continue;
    }
    // A key given again must find its earlier record stored.
    if (chunk_ids.contains(rec.node_id)) write_chunk();
    // The chunk was written just above if it held this id already, so no chunk contains a key
    // twice. Two live lines for one new key thus count as one inserted and one updated, and the
    // later line wins.
    chunk_ids.insert(rec.node_id);
    chunk.push_back(Pending{std::move(rec), stamped});
    if (chunk.size() >= kImportChunk) write_chunk();
  }
  // Writes the last, partly filled chunk: 2500 distinct records go out as 1000, 1000 and 500. A
  // stop is noticed only while the chunk is empty, so nothing is left over in that case.
  if (!stopped) write_chunk();

  // The derived, text and sparse entries of every written record come from the rebuilds, which
  // also run after a stop so that the written batches are searchable.
  {
    cancel::Suspend finish;
    ZR_TRY(db.rebuild_derived_indexes_with_report());
    ZR_TRY(db.rebuild_text_index_with_report());
    ZR_TRY(db.rebuild_sparse_index_with_report());
  }
  // A stop is reported as an error even though the batches written before it stay in the database,
  // and the import counters are not raised for them.
  if (stopped) return std::unexpected(cancel::interrupted_error());
  metrics::core::RECORDS_IMPORTED_TOTAL.add(report.inserted + report.updated);
  metrics::core::IMPORT_ERRORS_TOTAL.add(report.errors);
  return report;
}

// Reads and checks the whole file before the first write, then hands the records over in file
// order. A line that cannot be used is counted and passed over, while a file that cannot be read
// or is not UTF-8 fails the import with nothing written.
Result<ImportReport> import_file(const Embedded& db, std::string_view path, bool quarantine) {
  export_log().info(fmt::format("import_file quarantine={}", quarantine));
  auto run = [&]() -> Result<ImportReport> {
    const std::string resolved = ZR_TRY(resolve_export_path(db.config(), path));
    ZR_TRY(db.check_writable(kImportFileReadOnlyReason));
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    {
      storage::UniqueFd fd = ZR_TRY(open_import_source(db.config(), resolved));
      text = ZR_TRY(read_all(fd.get()));
    }
    std::vector<MemoryRecord> records;
    u64 skipped = 0, line_errors = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // The last line may lack its newline. A newline at the very end starts no further line, so
      // "a\n" is one line and "a\n\n" is one line and one blank.
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + pos, end - pos);
      pos = end + 1;
      // Accepts files with CRLF line ends by dropping a single carriage return.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Checked before the blank test and the parse, so a bad byte in any line ends the import,
      // even after thousands of good lines; none of those has been stored yet.
      if (!is_valid_utf8(line)) {
        return std::unexpected(Error::io(
            IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
      }
      const auto first = line.find_first_not_of(" \t\r\n\f\v");
      // Blank lines count as skipped and not as errors.
      if (first == std::string_view::npos) {
        ++skipped;
        continue;
      }
      auto parsed = parse_export_line(line);
      if (!parsed) {
        ++line_errors;
        continue;
      }
      auto rec = record_from_export_line(std::move(*parsed));
      if (!rec) {
        ++line_errors;
        continue;
      }
      records.push_back(std::move(*rec));
    }
    ImportReport report = ZR_TRY(import_records_inner(db, std::move(records), quarantine));
    // import_records_inner has already added its own errors to the counter, so only the line
    // errors are added here, while the report shows the sum of both.
    metrics::core::IMPORT_ERRORS_TOTAL.add(line_errors);
    report.skipped = skipped;
    report.errors += line_errors;
    report.duration_ms = metrics::elapsed_ms(start);
    return report;
  };
  auto r = run();
  // The audit entry names a reason only when the import stamped records: three of them give "3
  // quarantined".
  std::optional<std::string> reason;
  if (r && r->quarantined != 0) reason = fmt::format("{} quarantined", r->quarantined);
  db.audit(AuditEvent::make("import_file", "N/A", "N/A", r ? "ok" : "err", reason));
  return logged_to(export_log(), "import_file", std::move(r));
}

}  // namespace zuruver::memory
