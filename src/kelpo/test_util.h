// Helpers shared by the kelpo tests.
#pragma once

#include <string_view>

#include "ledra/slice.h"

namespace kelpo::test_util {

inline ledra::Slice S(std::string_view s) { return ledra::Slice(s); }

}  // namespace kelpo::test_util
