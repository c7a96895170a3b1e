// The process-wide prefetch mode of the graph search. The first database handle opened in the
// process stores its configured mode; later opens leave it unchanged. Until then readers take
// the mode of a configuration freshly built from the environment.
#pragma once

#include <optional>

#include "core/config.h"

namespace zuruver {

// Stores `mode` if no mode is stored yet; returns true when this call stored it. Never fails.
bool store_process_prefetch_mode(PrefetchMode mode);

// The stored mode, or none before the first open. Lock-free.
std::optional<PrefetchMode> stored_process_prefetch_mode();

// The stored mode; before the first open, `Config::from_env().prefetch` (built, with its log
// events, on every such call).
PrefetchMode process_prefetch_mode();

}  // namespace zuruver
