/*
 * Builds the lists of engine ports from fixed values and the PORT_BASE variable, and writes the
 * install's log lines without immediate repeats. The variable is read again on each call, so the
 * port functions share no state; log_once alone keeps some.
 */
#include "agents-plugin/engine_link/engine_install/ports.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "names/names.hpp"

namespace corrald_client {
namespace {

// The variable's value when set and usable; none otherwise.
std::optional<std::uint16_t> port_base_from_env() {
  const auto raw = vantory_names::env::var("PORT_BASE");
  if (!raw) return std::nullopt;
  // A value above 65535 is refused here, so the cast below cannot cut it.
  const auto value = engine::install::parse_unsigned(engine::install::trim_unicode(*raw), 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::uint16_t engine_port_base() { return port_base_from_env().value_or(kDefaultPortBase); }

std::vector<std::uint16_t> candidate_engine_ports() {
  std::vector<std::uint16_t> out;
  const auto add = [&](std::uint16_t port) {
    if (port == kSlotPorts[0] || port == kSlotPorts[1]) return;
    if (std::find(out.begin(), out.end(), port) != out.end()) return;
    out.push_back(port);
  };
  add(3025);
  add(3035);
  if (const auto base = port_base_from_env()) {
    // The sum is made in 32 bits and capped before narrowing: 65530 gives 65535, not a wrapped 19.
    // A base of 3000 gives 3025, which add drops as a duplicate.
    add(static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{*base} + 25, 65535)));
  }
  return out;
}

std::vector<std::uint16_t> known_engine_ports() {
  std::vector<std::uint16_t> out{kSlotPorts[0], kSlotPorts[1]};
  for (const std::uint16_t port : candidate_engine_ports()) out.push_back(port);
  out.push_back(kPeerPorts[0]);
  out.push_back(kPeerPorts[1]);
  std::sort(out.begin(), out.end());
  // unique removes only neighbours that are equal, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void log_once(std::string_view line) {
  static std::mutex mutex;  // guards last; held while the line is written
  // Never destroyed: engine threads may still log while the program exits.
  static auto& last = *new std::optional<std::string>;
  std::lock_guard lock(mutex);
  // Only the last line is compared: A, A, B, A is written as A, B, A.
  if (last && *last == line) return;
  last = std::string(line);
  const bool failed = line.find("outcome=failed") != std::string_view::npos;
  applog::write(failed ? applog::Level::warn : applog::Level::info, line, "");
}

}  // namespace corrald_client
