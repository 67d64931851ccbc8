// Sets (or, given none, unsets) one product-prefixed environment variable
// VANTORY_<name> for the object's lifetime, under the process's environment lock.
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
      : name_(std::string(vantory_names::kPrefix) + std::string(name)) {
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

}  // namespace testing_support
