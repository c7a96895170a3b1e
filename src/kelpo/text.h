#pragma once

#include <string>
#include <string_view>

namespace kelpo {

// A name as log messages show it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quote(std::string_view text);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view s);

}  // namespace kelpo
