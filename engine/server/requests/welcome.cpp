/*
 * Answers a hello from build constants and the shared state, and turns a hello into one log line,
 * one connection flag and one registry entry. The client's strings are cut to the header's limits
 * before anything else, and the log, the flag and the registry all work from those cut copies. The
 * log line and the flag do not depend on the registry, so they are set even when the connection
 * has no entry there.
 */
#include "engine/server/requests/welcome.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/build/build_info.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server_text/text.hpp"

namespace server {

protocol::Welcome welcome(const Shared& shared) {
  protocol::Welcome w;
  w.protocol_version = protocol::kProtocolVersion;
  w.daemon_version = std::string(protocol::kDaemonVersion);
  if (const auto id = protocol::engine_build_id()) w.build_id = std::string(*id);
  w.commit = std::string(protocol::kCommit);
  w.features = features(shared);
  w.build_number = protocol::daemon_build_number();
  // Both fields come from one identity object, so a welcome carries the two of them or neither.
  if (const auto* identity = shared.identity.get()) {
    w.engine_id = identity->engine_id;
    w.generation = identity->generation;
  }
  return w;
}

void record_hello(Shared& shared, Connection& connection, std::optional<std::string_view> label,
                  std::span<const std::string> capabilities) {
  std::optional<std::string> cut_label;
  if (label) cut_label = truncate_chars(*label, kHelloLabelChars);

  std::vector<std::string> cut_caps;
  // With 40 capabilities offered 32 are kept, with 3 offered all 3.
  const std::size_t kept = std::min(capabilities.size(), kHelloCapabilities);
  cut_caps.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) cut_caps.push_back(truncate_chars(capabilities[i], kHelloCapabilityChars));

  std::string caps_text;
  for (const std::string& cap : cut_caps) {
    if (!caps_text.empty()) caps_text.push_back(',');
    caps_text += log_escaped(cap);
  }
  if (cut_caps.empty()) caps_text = "-";

  // The run id comes from the client like the label: escaped, so that it can
  // neither end the line nor add fields to it.
  const std::optional<std::string> run_id = connection.run_id();
  const std::string run_text = run_id ? log_value(truncate_chars(*run_id, kRunIdChars)) : std::string("-");

  enginelog::info("client_hello", fmt::format("conn={} label={} capabilities={} run={}", connection.id(),
                                              cut_label ? log_quoted(*cut_label) : std::string("-"), caps_text,
                                              run_text));

  // Assigned on every hello rather than only raised, so a later hello without the capability
  // clears the flag.
  connection.set_browser_relay(std::find(cut_caps.begin(), cut_caps.end(), "browserRelay") != cut_caps.end());

  const std::uint64_t id = connection.id();
  shared.clients.with([&](auto& clients) {
    const auto it = clients.find(id);
    if (it == clients.end()) return;  // the connection already left the registry
    // Swapping leaves the earlier values in the locals, which are freed when the function returns
    // and not while the clients lock is held.
    std::swap(it->second.label, cut_label);
    std::swap(it->second.capabilities, cut_caps);
  });
}

}  // namespace server
