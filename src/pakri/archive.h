// Pakri: an archive of named byte sections, a checksummed table of contents ("TOC!") and a
// 38-byte trailer ("PKR!") at the end of the file. See docs/pakri_format.md.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pakri/checksum.h"
#include "pakri/checksummed.h"
#include "pakri/file.h"
#include "pakri/io_error.h"
#include "pakri/log.h"

namespace pakri {

inline constexpr std::uint8_t kTrailerMagic[4] = {'P', 'K', 'R', '!'};
inline constexpr std::uint8_t kTocMagic[4] = {'T', 'O', 'C', '!'};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::uint8_t kChecksumTypeXxh3 = 0;
inline constexpr std::size_t kTrailerSize = 38;
// pos u64 + len u64 + name length u16.
inline constexpr std::size_t kTocEntryFixedSize = 18;

// Archive errors, in this order: Io, InvalidHeader, InvalidVersion, UnsupportedChecksumType,
// ChecksumMismatch.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidHeader,
    InvalidVersion,
    UnsupportedChecksumType,
    ChecksumMismatch
  };

  Error(IoError io) : kind_(Kind::Io), io_(std::move(io)) {}  // NOLINT: implicit on purpose
  static Error invalid_header() { return Error(Kind::InvalidHeader); }
  static Error invalid_version() { return Error(Kind::InvalidVersion); }
  static Error unsupported_checksum_type() { return Error(Kind::UnsupportedChecksumType); }
  static Error checksum_mismatch(Checksum got, Checksum expected) {
    Error e(Kind::ChecksumMismatch);
    e.got_ = got;
    e.expected_ = expected;
    return e;
  }

  Kind kind() const { return kind_; }
  const IoError& io() const { return io_; }
  Checksum got() const { return got_; }
  Checksum expected() const { return expected_; }

  std::string debug() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  IoError io_;
  Checksum got_;
  Checksum expected_;
};

template <class T>
using Result = std::expected<T, Error>;

// Buffered reader over exactly one section: yields `len` bytes, then end of input.
using SectionReader = FileReader;

struct TocEntry {
  std::string name;  // raw bytes, not checked for UTF-8
  std::uint64_t pos = 0;
  std::uint64_t len = 0;

  // Opens `path` anew and returns a reader over this section (8192-byte buffer).
  IoResult<SectionReader> buf_reader(const std::filesystem::path& path) const;

  std::string debug() const;
  friend bool operator==(const TocEntry&, const TocEntry&) = default;
};

class Toc {
 public:
  Toc() = default;
  explicit Toc(std::vector<TocEntry> entries) : entries_(std::move(entries)) {}

  // The first entry named `name`.
  std::optional<TocEntry> section(std::string_view name) const;

  const std::vector<TocEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<TocEntry> entries_;
};

// The verified table of contents of one archive file. Immutable after open.
class Reader {
 public:
  // Opens `path`, checks the trailer and reads and verifies the ToC.
  static Result<Reader> open(const std::filesystem::path& path);

  const Toc& toc() const { return toc_; }

 private:
  explicit Reader(Toc toc) : toc_(std::move(toc)) {}
  Toc toc_;
};

namespace detail {
[[noreturn]] void fatal(const char* message);
void encode_trailer(std::uint8_t out[kTrailerSize], Checksum toc_checksum, std::uint64_t toc_offset,
                    std::uint64_t toc_len);
void log_trace(const char* message);
void log_toc(const std::vector<TocEntry>& entries);
}  // namespace detail

// Writes sections back to back, then the ToC and trailer. Owned by one thread.
// The owner starts the first section; bytes written go into the current section.
template <ByteSink W>
class Writer {
 public:
  explicit Writer(W inner) : inner_(std::move(inner)) {}
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;

  // Closes the current section (if any) and begins `name` at the current position.
  IoResult<void> start(std::string_view name) {
    if (auto r = append_toc_entry(); !r) return r;
    pending_name_.assign(name);
    return {};
  }

  // Closes the section being written. A section started at offset 0 that received nothing
  // is forgotten; one started later is recorded even when empty.
  IoResult<void> append_toc_entry() {
    if (auto r = inner_.flush(); !r) return r;
    auto pos = inner_.position();
    if (!pos) return std::unexpected(pos.error());
    if (*pos != 0) {
      entries_.push_back(TocEntry{std::move(pending_name_), section_start_, *pos - section_start_});
      pending_name_.clear();
    }
    section_start_ = *pos;
    return {};
  }

  IoResult<void> write(std::span<const std::uint8_t> bytes) { return inner_.write(bytes); }
  IoResult<void> flush() { return inner_.flush(); }
  IoResult<std::uint64_t> position() { return inner_.position(); }

  W& inner() { return inner_; }
  const std::vector<TocEntry>& entries() const { return entries_; }

  // Closes the last section, writes ToC and trailer, flushes, and hands back the sink.
  IoResult<W> into_inner() && {
    detail::log_trace("Finishing archive");
    if (auto r = append_toc_entry(); !r) return std::unexpected(r.error());
    if (auto r = inner_.flush(); !r) return std::unexpected(r.error());
    auto toc_offset = inner_.position();
    if (!toc_offset) return std::unexpected(toc_offset.error());
    detail::log_trace("Writing ToC");
    detail::log_toc(entries_);

    if (entries_.size() > 0xFFFFFFFFull) {
      detail::fatal("table of contents should not have 4 billion or more entries");
    }
    Hasher128 hasher;
    auto put = [&](std::span<const std::uint8_t> bytes) -> IoResult<void> {
      hasher.update(bytes);
      return inner_.write(bytes);
    };
    std::vector<std::uint8_t> buf;
    buf.insert(buf.end(), kTocMagic, kTocMagic + 4);
    put_le(buf, static_cast<std::uint32_t>(entries_.size()), 4);
    for (const auto& e : entries_) {
      if (e.name.size() > 0xFFFF) detail::fatal("section name should not be longer than 65535");
      put_le(buf, e.pos, 8);
      put_le(buf, e.len, 8);
      put_le(buf, e.name.size(), 2);
      buf.insert(buf.end(), e.name.begin(), e.name.end());
    }
    if (auto r = put(buf); !r) return std::unexpected(r.error());
    Checksum toc_checksum(hasher.digest());
    if (auto r = inner_.flush(); !r) return std::unexpected(r.error());
    auto end = inner_.position();
    if (!end) return std::unexpected(end.error());

    detail::log_trace("Writing trailer");
    std::uint8_t trailer[kTrailerSize];
    detail::encode_trailer(trailer, toc_checksum, *toc_offset, *end - *toc_offset);
    if (auto r = inner_.write(trailer); !r) return std::unexpected(r.error());
    if (auto r = inner_.flush(); !r) return std::unexpected(r.error());
    return std::move(inner_);
  }

 private:
  static void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  W inner_;
  std::vector<TocEntry> entries_;
  std::string pending_name_;
  std::uint64_t section_start_ = 0;
};

}  // namespace pakri
