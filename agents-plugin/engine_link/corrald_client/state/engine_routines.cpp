/*
 * Answers whether another engine holds an agent and collects the environment a started engine
 * inherits. engine_env walks kEngineEnvNames in order, reads test hooks through unprefixed_var and
 * settings through the names library, and drops whatever is unset or blank.
 */
#include "agents-plugin/engine_link/corrald_client/state/engine_routines.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace corrald_client {
namespace {

std::optional<std::string> unprefixed_var(std::string_view name) {
  // Held until the value is copied, because getenv returns a pointer into the environment that a
  // later change to it may invalidate.
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !vantory_names::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool held_elsewhere(const CorraldClient& current, std::string_view agent, const CorraldClient& other) {
  if (&current == &other) return false;
  return other.child_live_here(agent);
}

std::vector<std::pair<std::string, std::string>> engine_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string_view name : kEngineEnvNames) {
    const bool hook = name.starts_with("FAKE_CLAUDE_");
    std::optional<std::string> value = hook ? unprefixed_var(name) : vantory_names::env::var(name);
    if (!value) continue;
    const std::string_view text = kit::trim_white_space(*value);
    if (text.empty()) continue;
    // text is a view into value, which ends with this iteration, so the pair needs its own copy.
    out.emplace_back(hook ? std::string(name) : std::string(vantory_names::kPrefix) + std::string(name), std::string(text));
  }
  return out;
}

}  // namespace corrald_client
