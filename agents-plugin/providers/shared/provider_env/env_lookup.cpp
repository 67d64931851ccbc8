#include "agents-plugin/providers/shared/provider_env/env_lookup.hpp"

#include <cstdlib>
#include <mutex>

#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace provider_env {

std::vector<EnvHit> set_env_vars(const std::vector<std::string_view>& names) {
  std::vector<EnvHit> out;
  // Under the process-wide environment lock, as every reader and writer of it.
  std::lock_guard lock(vantory_names::env::environment_lock());
  for (const std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !kit::valid_utf8(value)) continue;
    out.push_back(EnvHit{std::string(name), value});
  }
  return out;
}

}  // namespace provider_env
