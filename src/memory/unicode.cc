/*
 * Walks UTF-8 text one scalar value at a time, writes characters back as UTF-8, and lowercases or
 * classifies them. lowercase_string ties the parts together: it decodes the whole text with
 * next_utf8, maps characters through lowercase_char and encodes the results with append_utf8.
 * Capital sigma is settled in lowercase_string itself, since its form depends on neighbours that
 * lowercase_char cannot see. Nothing is kept between calls; the caller holds the position of a
 * walk.
 */
#include "memory/unicode.h"

#include <algorithm>
#include <vector>

namespace zuruver::memory {
namespace {

using unicode_tables::CodeRange;

// The ranges must be sorted and must not overlap. The search finds the first range that starts
// after c, so only the range before it can hold c.
bool in_ranges(const CodeRange* table, std::size_t len, char32_t c) {
  const CodeRange* end = table + len;
  auto it =
      std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

bool case_ignorable(char32_t c) {
  return in_ranges(unicode_tables::kCaseIgnorable, unicode_tables::kCaseIgnorable_len, c);
}

// Cased and not case-ignorable: the only cased characters the sigma rule ever looks at.
bool cased(char32_t c) { return in_ranges(unicode_tables::kCased, unicode_tables::kCased_len, c); }

}  // namespace

// `pos` must be below s.size(), since the lead byte is read without a check.
char32_t next_utf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // pos + n is the index of the last continuation byte, so a sequence cut off by the end is
  // refused before byte() reads past it.
  if (pos + static_cast<std::size_t>(n) >= s.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (int i = 1; i <= n; ++i) {
    unsigned char b = byte(pos + i);
    // Only the lead byte is skipped, so the byte that broke the sequence is read again as a start:
    // E2 41 42 gives U+FFFD, then A and B.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogates and values
  // past the last code point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += n + 1;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int lowercase_char(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  if (c == 0x130) {  // capital I with dot above: i and a combining dot
    out[0] = 'i';
    out[1] = 0x307;
    return 2;
  }
  const auto* table = unicode_tables::kLower;
  const auto* end = table + unicode_tables::kLower_len;
  // Needs kLower sorted by `from`; a character without a pair maps to itself.
  auto it = std::lower_bound(
      table, end, c, [](const unicode_tables::LowerPair& p, char32_t v) { return p.from < v; });
  out[0] = (it != end && it->from == c) ? it->to : c;
  return 1;
}

std::string lowercase_string(std::string_view text) {
  // Decoded up front because the sigma rule looks both ways. Each character takes at least one
  // byte, so text.size() slots suffice.
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_utf8(text, pos));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == 0x3A3) {
      // Final when a cased character stands before (skipping case-ignorable ones) and none
      // follows.
      std::size_t j = i;
      while (j > 0 && case_ignorable(chars[j - 1])) --j;
      // A sigma with no cased character before it, such as one standing alone, takes the ordinary
      // form.
      bool final_sigma = j > 0 && cased(chars[j - 1]);
      if (final_sigma) {
        std::size_t k = i + 1;
        while (k < chars.size() && case_ignorable(chars[k])) ++k;
        final_sigma = k == chars.size() || !cased(chars[k]);
      }
      append_utf8(out, final_sigma ? char32_t{0x3C2} : char32_t{0x3C3});
      continue;
    }
    char32_t low[3];
    int n = lowercase_char(c, low);
    for (int k = 0; k < n; ++k) append_utf8(out, low[k]);
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace zuruver::memory
