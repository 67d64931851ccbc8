#include "agents-plugin/agents/sessions/session_mcp/mcp_service.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/readers.hpp"
#include "json/reader.hpp"

namespace gui {

namespace {

constexpr std::string_view kMcpFeature = "mcp";
constexpr std::string_view kMcpUnsupported = "mcpUnsupported";

// A send error names its step and, after ": ", the cause; the command
// answers the step alone ("corrald send", "encode corrald envelope").
std::string mcp_outermost(std::string text) {
  for (const std::string_view step : {corrald_client::link_text::kSend, corrald_client::link_text::kEncode}) {
    if (text.size() > step.size() && text.starts_with(step) && text.compare(step.size(), 2, ": ") == 0) {
      text.resize(step.size());
      break;
    }
  }
  return text;
}

}  // namespace

Service<> EngineMcp::gui_mcp(agents_plugin::AppState& state, std::string_view agent_id, std::string_view request_id,
                             std::string op) {
  // The command layer has read the operation already; reading it again here
  // gives the value to send and its kind's name for the log, whichever form
  // (tagged object or positional array) it came in.
  json::Arena arena;
  auto doc = json::read_document(op, arena);
  if (!doc) return std::unexpected(doc.error().description);
  auto read = protocol::detail::read_mcp_op(*doc);
  if (!read) return std::unexpected(read.error().description);
  const std::string_view kind = protocol::kMcpOpKinds[read->index()];

  const corrald_client::ClientPtr client = existing_corrald_for_agent(state, agent_id);
  if (!client) return std::unexpected(std::string(corrald_client::send_text::kNotConnected));

  const std::vector<std::string> features = client->features_now();
  const std::string agent = enginelog::value(agent_id);
  if (std::ranges::find(features, kMcpFeature) == features.end()) {
    applog::info("gui.mcp", fmt::format("agent={} op={} outcome=unsupported", agent, kind));
    return std::unexpected(std::string(kMcpUnsupported));
  }
  applog::info("gui.mcp", fmt::format("agent={} op={}", agent, kind));
  protocol::Mcp msg{std::string(request_id), std::move(*read)};
  auto sent = corrald_client::send(client, agent_id, protocol::ClientMsg{std::move(msg)});
  if (!sent) return std::unexpected(mcp_outermost(std::move(sent.error())));
  return {};
}

}  // namespace gui
