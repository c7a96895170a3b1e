/*
 * Validates, trims, lower-cases, quotes and parses short strings. Validation and trimming share
 * one strict UTF-8 decoder, so malformed bytes end a trim instead of being stripped. The number
 * parsers return a value or a message and do not skip spaces, so text must be trimmed first.
 */
#include "core/env_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "core/error.h"

namespace zuruver::env_text {
namespace {

// Decodes one UTF-8 character at `i`; returns its length, 0 when malformed.
size_t decode(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum is indexed by length, so C0 80, which decodes to 0 in two bytes, is rejected.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Needs pos > 0. Steps back over continuation bytes, four bytes at most, so the result may not
// start a valid character and the caller must decode it.
size_t prev_char_start(std::string_view s, size_t pos) {
  size_t i = pos - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && pos - i < 4) --i;
  return i;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t n = decode(s, begin, &cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = prev_char_start(s, end);
    char32_t cp;
    size_t n = decode(s, start, &cp);
    // The character must end exactly at `end`. For a space followed by a stray 0x80, decoding
    // gives length 1 against a span of 2, so trimming stops.
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted(std::string_view s) { return debug_quote(s); }

std::expected<uint64_t, std::string> parse_unsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  uint64_t v = 0;
  bool overflow = false;
  // Scanning goes on after an overflow so that a bad character takes precedence: with max 255,
  // "999x" reports an invalid digit, not a number too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && (v > (max - d) / 10)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

std::expected<float, std::string> parse_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') {
    // from_chars accepts a leading minus but no plus, so the plus is removed here. Emptying the
    // body for "+-" keeps "+-1" from being read as -1.
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') body = std::string_view();
  }
  if (body.empty()) return std::unexpected(std::string("invalid float literal"));
  float v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops at the first character it cannot use, so "1.5x" is caught only by this check.
  // "inf" and "nan" do parse, so callers needing a finite number must test for it.
  if (ptr != body.data() + body.size())
    return std::unexpected(std::string("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a float: take the rounded value (infinity or zero).
    v = std::strtof(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return v;
}

}  // namespace zuruver::env_text
