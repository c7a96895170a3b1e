// The few Unicode facts the text index and the query plans need: UTF-8 walking, full lowercase
// mappings (with the final-sigma rule for whole strings) and the White_Space property. Tables
// come from tools/gen_unicode_tables.py.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/types.h"

namespace zuruver::memory {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value at `pos` and advances past it. Malformed input yields U+FFFD for one
// byte, so the walk always makes progress.
char32_t next_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// The full lowercase mapping of one character (1 to 3 characters); returns how many were
// written into `out`.
int lowercase_char(char32_t c, char32_t out[3]);

// Lowercases a whole string, writing a capital sigma at the end of a word as final sigma.
std::string lowercase_string(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t c);

namespace unicode_tables {
struct LowerPair {
  char32_t from;
  char32_t to;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};
extern const LowerPair kLower[];
extern const std::size_t kLower_len;
extern const CodeRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorable_len;
extern const CodeRange kCased[];
extern const std::size_t kCased_len;
}  // namespace unicode_tables

}  // namespace zuruver::memory
