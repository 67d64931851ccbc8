/*
 * Formats request ids from a process id and resolves environment variables in two layers, the
 * child's overrides before the engine's environment.
 */
#include "engine/child/ids.hpp"

#include <stdlib.h>

#include <mutex>

#include <fmt/format.h>

#include "names/names.hpp"

namespace child {

std::string RequestIdSource::operator()() const {
  return fmt::format("vantory-{}-{}", pid_, seq_->fetch_add(1));
}

// The word in place of the pid's digits keeps these ids distinct from the counter-minted ones.
std::string init_request_id(std::uint32_t pid) { return fmt::format("vantory-init-{}", pid); }
std::string rc_request_id(std::uint32_t pid) { return fmt::format("vantory-rc-{}", pid); }

std::optional<std::string> engine_env(std::string_view name) {
  // A NUL would cut the name short at getenv and look up another variable.
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string key(name);
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later environment change may invalidate getenv's
  // pointer.
  return std::string(v);
}

std::optional<std::string> env_lookup(const std::map<std::string, std::string>& overrides, std::string_view name) {
  if (const auto it = overrides.find(std::string(name)); it != overrides.end() && !it->second.empty()) {
    return it->second;
  }
  std::optional<std::string> own = engine_env(name);
  // engine_env reports a set but empty variable as an empty string; here it counts as unset.
  if (own && own->empty()) return std::nullopt;
  return own;
}

}  // namespace child
