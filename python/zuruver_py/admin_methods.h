// Maintenance and inspection methods of Client: flush, log compaction, index rebuilds, the
// text-index audit and repair, and the hardware profile.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace zuruver::py {

// Appends the Client method entries of this file (no sentinel).
void append_admin_methods(std::vector<PyMethodDef>& out);

// A summary node id in decimal: one optional leading '+', then at least one digit, below 2^128.
// None for anything else.
std::optional<NodeId> parse_summary_id(std::string_view text);

}  // namespace zuruver::py
