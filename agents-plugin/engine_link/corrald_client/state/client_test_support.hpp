// Helpers shared by the client state tests.
#pragma once

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"

namespace corrald_client::test_support {

inline json::Value parse_json(std::string_view text) { return boost::json::parse(text); }

// An agent of nullopt builds a frame that names no agent; event_frame always passes one.
inline protocol::ServerEnvelope envelope(std::optional<std::string> agent, protocol::ServerMsg msg) {
  protocol::ServerEnvelope e;
  e.v = 2;
  e.agent_id = std::move(agent);
  e.msg = std::move(msg);
  return e;
}

// Text that is not valid JSON makes boost::json::parse throw here, so a mistyped payload ends the
// test with an exception instead of an odd value later.
inline protocol::ServerEnvelope event_frame(std::string agent, std::string_view payload) {
  protocol::Event ev;
  ev.payload = std::make_shared<const json::Value>(parse_json(payload));
  return envelope(std::move(agent), protocol::ServerMsg{std::move(ev)});
}

// Lines that hold `needle`, each from its level on ("INFO corrald.x a=b").
inline std::vector<std::string> events_with(const std::vector<std::string>& events, std::string_view needle) {
  // Matching lines are copied in the order they were logged, so tests can compare the result with
  // ElementsAre.
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace corrald_client::test_support
