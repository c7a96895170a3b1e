#pragma once

#include <string>
#include <string_view>

namespace kelpo {

// A name as log messages show it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text);

}  // namespace kelpo
