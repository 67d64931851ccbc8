// User messages and control responses on their way to the agent's child
// (declared in routing.hpp).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/child/control_response.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/requests/routing.hpp"

namespace server {

namespace {

constexpr std::size_t kAnsweredIdsKept = 64;

// Without an entry the engine cannot tell which provider the agent uses now
// (it may have been switched since its last child): its words name none.
constexpr std::string_view kNoChildText = "no live child for this agent";

// The provider of a child, as the refusals name it.
std::string_view provider_word(const child::Driver& driver) {
  if (std::holds_alternative<child::Codex>(driver)) return "codex";
  if (std::holds_alternative<child::Muse>(driver)) return "muse";
  return "claude";
}

std::string dead_child_text(const child::ChildHandle& child) {
  return "no live " + std::string(provider_word(child.driver)) + " child for this agent";
}

std::string releasing_text(const child::ChildHandle& child) {
  return std::string(provider_word(child.driver)) + " child for this agent is being released";
}

// The "response"."request_id" string of an answer.
std::optional<std::string> answered_id(const json::Value& payload) {
  const json::Object* object = payload.if_object();
  const json::Value* response = object == nullptr ? nullptr : object->if_contains("response");
  const json::Object* inner = response == nullptr ? nullptr : response->if_object();
  const json::Value* id = inner == nullptr ? nullptr : inner->if_contains("request_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

}  // namespace

std::expected<child::SendRoute, Refusal> route_user_message(Shared& shared, const std::string& agent_id,
                                                            const json::Value& content, const std::string& sender,
                                                            const std::optional<std::string>& message_id) {
  using Routed = std::expected<child::SendRoute, Refusal>;
  ChildPtr dead;
  Routed routed = shared.agents.with([&](auto& agents) -> Routed {
    const auto it = agents.find(agent_id);
    if (it == agents.end() || !it->second) return std::unexpected(Refusal{"noChild", std::string(kNoChildText)});
    const ChildPtr& child = it->second;
    if (child->releasing->load()) return std::unexpected(Refusal{"noChild", releasing_text(*child)});
    if (!child->alive->load()) {
      dead = child;
      return std::unexpected(Refusal{"noChild", dead_child_text(*child)});
    }
    // Queued with the table held, so a release cannot take the child away
    // between the checks and the push.
    auto sent = child::user_message(*child, content, sender, message_id);
    if (sent) return *sent;
    const child::CommandError& error = sent.error();
    return std::unexpected(Refusal{child::is_child_busy(error) ? "childBusy" : "noChild", child::display_text(error)});
  });
  if (dead) unregister_child(shared, dead, /*unconfirmed=*/false);
  return routed;
}

ControlOutcome route_control_response(Shared& shared, const std::string& agent_id, const ChildPtr& child,
                                      const json::Value& payload) {
  if (!child) return ControlFailed{child::PlainError{std::string(kNoChildText)}};
  const std::optional<std::string> request_id = answered_id(payload);
  if (!request_id) {
    auto written = child::write_control_response(*child, payload);
    if (!written) return ControlFailed{std::move(written).error()};
    return ControlWritten{};
  }

  // Held while the answer is written: of two answers to one request (two
  // windows, or a resend after a reconnect) only the first reaches the child.
  return shared.answered_requests.with([&](auto& answered) -> ControlOutcome {
    AnsweredRequests& entry = answered.try_emplace(agent_id, AnsweredRequests{child->pid, {}}).first->second;
    if (entry.pid != child->pid) {
      // A new child: what its predecessor was answered does not bind it.
      entry.pid = child->pid;
      entry.ids.clear();
    }
    for (const std::string& id : entry.ids) {
      if (id == *request_id) return ControlAlreadyAnswered{};
    }
    auto written = child::write_control_response(*child, payload);
    // Not remembered: a retry is written again.
    if (!written) return ControlFailed{std::move(written).error()};
    entry.ids.push_back(*request_id);
    while (entry.ids.size() > kAnsweredIdsKept) entry.ids.pop_front();
    return ControlWritten{};
  });
}

}  // namespace server
