// The logger the index .cc files share. Kept in one place so that the folder can also be
// compiled several files per translation unit.
#pragma once

#include "core/log.h"

namespace zuruver::index {

inline spdlog::logger& logger() {
  static spdlog::logger& l = log::logger("zuruver::index");
  return l;
}

}  // namespace zuruver::index
