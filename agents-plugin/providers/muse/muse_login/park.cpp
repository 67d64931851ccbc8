/*
 * Joins the two parts of the wait into one duration, so 2 seconds and 500000000 nanoseconds make
 * 2.5 seconds, and moves the key and the command on to claude_login::start_parked.
 */
#include "agents-plugin/providers/muse/muse_login/park.hpp"

#include <chrono>
#include <utility>

namespace muse_login {

std::expected<StartedLogin, std::string> start_and_park(claude_login::SessionMap& map, std::string key,
                                                        spawn_gate::Command command, std::uint64_t wait_seconds,
                                                        std::uint32_t wait_nanoseconds) {
  const auto wait = std::chrono::seconds(wait_seconds) + std::chrono::nanoseconds(wait_nanoseconds);
  return claude_login::start_parked(map, std::move(key), std::move(command), wait);
}

}  // namespace muse_login
