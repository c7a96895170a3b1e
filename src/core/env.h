// Where settings come from. The configuration, the reported version and other process-level
// readers take an `EnvSource` so tests can supply variables without touching the process
// environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zuruver {

class EnvSource {
 public:
  virtual ~EnvSource() = default;
  // The raw bytes of the variable, or none when it is unset. The bytes need not be UTF-8.
  virtual std::optional<std::string> get(std::string_view name) const = 0;

  // The real process environment (read with getenv at each call).
  static const EnvSource& process();
};

// A fixed set of variables, for tests and embedders.
class MapEnv final : public EnvSource {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  MapEnv& set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
  }
  MapEnv& unset(std::string_view name) {
    if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
    return *this;
  }
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace zuruver
