// Sets (or, given none, unsets) one product-prefixed environment variable
// VANTORY_<name> (or any variable, Unprefixed) for the object's lifetime, under
// the process's environment lock.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "names/names.hpp"

namespace testing_support {

class EnvGuard {
 public:
  EnvGuard(std::string_view name, std::optional<std::string> value)
      : EnvGuard(Unprefixed{}, std::string(vantory_names::kPrefix) + std::string(name), std::move(value)) {}

  // The variable `full_name` as it stands (PATH, HOME, ...).
  struct Unprefixed {};
  EnvGuard(Unprefixed, std::string full_name, std::optional<std::string> value) : name_(std::move(full_name)) {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    put(old_);
  }

 private:
  void put(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;                // the full variable name
  std::optional<std::string> old_;  // the value before, restored at the end
};

// Sets PATH to `value` for the object's lifetime.
class PathGuard : public EnvGuard {
 public:
  explicit PathGuard(std::string value) : EnvGuard(Unprefixed{}, "PATH", std::move(value)) {}
};

// The PATH of now with `dir` put first ("/usr/bin:/bin" when there is none).
inline std::string path_with_first(const std::string& dir) {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* old = ::getenv("PATH");
  return dir + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

}  // namespace testing_support
