/*
 * Turns frame exchanges into blocking calls by parking the caller on a shared gate until an answer
 * or a deadline. Configuration gates are keyed by a request id that belongs to one call, while
 * cancel and path gates are keyed by agent or path text and shared by concurrent callers. That
 * difference decides how an entry is removed after a timeout. The history refresh uses no gate and
 * reports only whether it was sent.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>

#include "kit/utf8.hpp"

namespace corrald_client {
namespace {

using namespace std::chrono_literals;

// Removes whatever gate is stored under the key, in one locked step; an absent key changes
// nothing.
template <class M>
void gates_erase(Guarded<M>& map, std::string_view key) {
  map.with([&](M& m) {
    if (const auto it = m.find(std::string(key)); it != m.end()) m.erase(it);
  });
}

}  // namespace

std::expected<json::Value, std::string> codex_config_request(CorraldClient& client, std::string_view agent,
                                                             const protocol::CodexConfigOp& op) {
  return codex_config_request(client, agent, op, kCodexConfigWait);
}

std::expected<json::Value, std::string> codex_config_request(CorraldClient& client, std::string_view agent,
                                                             const protocol::CodexConfigOp& op,
                                                             std::chrono::milliseconds wait) {
  const std::string id = fmt::format("codex-cfg-{}", client.codex_seq.fetch_add(1));
  auto gate = std::make_shared<CodexConfigGate>();
  // The gate must be in the map before the message is sent, or a fast answer would find nobody
  // waiting and the call would run into its timeout.
  client.codex_gates.with([&](auto& m) { m.insert_or_assign(id, gate); });
  protocol::CodexConfig msg;
  msg.request_id = id;
  msg.op = op;
  if (auto sent = client.send_here(agent, msg); !sent) {
    gates_erase(client.codex_gates, id);
    return std::unexpected(std::move(sent.error()));
  }
  auto answer = gate->wait_until(Clock::now() + wait);
  // Runs for an answer and a timeout alike. No identity check is needed, since the id was made for
  // this call.
  gates_erase(client.codex_gates, id);
  if (!answer) return std::unexpected(std::string(gate_text::kCodexConfigTimeout));
  return std::move(*answer);
}

std::expected<void, std::string> cancel_workflow(CorraldClient& client, std::string_view agent,
                                                 std::string_view run_id) {
  return cancel_workflow(client, agent, run_id, kWorkflowCancelWait);
}

std::expected<void, std::string> cancel_workflow(CorraldClient& client, std::string_view agent, std::string_view run_id,
                                                 std::chrono::milliseconds wait) {
  // Finding and creating the gate share one lock, so two cancels of one agent cannot each install
  // their own. The local shared_ptr keeps the gate alive even if its map entry is erased during
  // the wait.
  const std::shared_ptr<CancelGate> gate = client.cancel_gates.with([&](auto& m) {
    auto& slot = m[std::string(agent)];
    if (!slot) slot = std::make_shared<CancelGate>();
    return slot;
  });
  protocol::WorkflowCancel msg;
  msg.run_id = std::string(run_id);
  if (auto sent = client.send_here(agent, msg); !sent) {
    gates_erase(client.cancel_gates, agent);
    return std::unexpected(std::move(sent.error()));
  }
  auto answer = gate->wait_until(Clock::now() + wait);
  if (!answer) {
    // Only our own gate: a later cancel may have registered a new one.
    client.cancel_gates.with([&](auto& m) {
      if (const auto it = m.find(agent); it != m.end() && it->second == gate) m.erase(it);
    });
    return std::unexpected(std::string(gate_text::kWorkflowCancelTimeout));
  }
  return std::move(*answer);
}

std::expected<std::uint64_t, std::string_view> children_in_path(CorraldClient& client, std::string_view path,
                                                                Instant deadline) {
  // Polls for a link every 25 ms. The deadline is tested only while there is no link, and a sleep
  // may overrun it by one step.
  while (!client.current_link()) {
    if (Clock::now() >= deadline) return std::unexpected(gate_text::kUnreachable);
    std::this_thread::sleep_for(25ms);
  }
  if (!client.has_feature("childrenByPath")) return std::unexpected(gate_text::kUnsupported);
  // The same converted text serves as map key and as the path sent, so bytes that are not valid
  // UTF-8 cannot make the two differ.
  const std::string text = kit::lossy_utf8(path);
  const std::shared_ptr<PathGate> gate = client.path_gates.with([&](auto& m) {
    auto& slot = m[text];
    if (!slot) slot = std::make_shared<PathGate>();
    return slot;
  });
  protocol::ChildrenByPath msg;
  msg.path = text;
  if (!client.send_here(std::nullopt, msg)) {
    gates_erase(client.path_gates, text);
    return std::unexpected(gate_text::kUnreachable);
  }
  // The one deadline covers both waits: with 2 s in total and a link after 0.5 s, 1.5 s remain for
  // the answer.
  auto answer = gate->wait_until(deadline);
  if (!answer) {
    client.path_gates.with([&](auto& m) {
      if (const auto it = m.find(text); it != m.end() && it->second == gate) m.erase(it);
    });
    return std::unexpected(gate_text::kTimeout);
  }
  return *answer;
}

bool request_history_refresh(CorraldClient& client) {
  // Both checks come before history_seq advances. In process 4711 the first request is
  // "history-4711-0"; a call refused here leaves that 0 for the next one.
  if (!client.current_link()) return false;
  if (!client.has_feature("history")) return false;
  protocol::HistoryRefresh msg;
  msg.request_id = fmt::format("history-{}-{}", ::getpid(), client.history_seq.fetch_add(1));
  return client.send_here(std::nullopt, msg).has_value();
}

}  // namespace corrald_client
