/*
 * Serves settings from the real process environment, copying each value into its own string and
 * keeping unset distinct from empty.
 */
#include "core/env.h"

#include <cstdlib>

namespace zuruver {
namespace {

class ProcessEnv final : public EnvSource {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const EnvSource& EnvSource::process() {
  static const ProcessEnv env;
  return env;
}

}  // namespace zuruver
