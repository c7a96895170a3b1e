// Small text rules shared by the environment readers (configuration, reported version).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zuruver::env_text {

bool valid_utf8(std::string_view s);

// Trims Unicode white space at both ends (ASCII blanks and controls \t..\r, NEL, NBSP, the
// U+2000 block spaces, line/paragraph separators, ideographic space, ...).
std::string_view trim(std::string_view s);

std::string ascii_lower(std::string_view s);

// The value between quotation marks with quotation marks and backslashes escaped; control
// characters are escaped too so one value cannot forge extra log lines.
std::string quoted(std::string_view s);

// Byte offset where the UTF-8 character that ends just before `pos` starts (pos > 0).
size_t prev_char_start(std::string_view s, size_t pos);

// Optional leading "+", then one or more decimal digits and nothing else, at most `max`.
// The error is the reason shown in warnings.
std::expected<uint64_t, std::string> parse_unsigned(std::string_view s, uint64_t max);

// A 32-bit float: optional sign, decimal or exponent form, "inf", "infinity" or "nan".
std::expected<float, std::string> parse_float(std::string_view s);

}  // namespace zuruver::env_text
