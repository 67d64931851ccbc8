/*
 * Turns loosely shaped JSON and client state into small answers: what keeps an agent busy, which
 * peer has a port, and which tasks a tool call names. The rt_ readers treat a missing key and a
 * value of the wrong type alike, so the JSON walks need no error path. background_task_refs takes
 * its task ids from referenced_task_ids, and own_busy_agent advances the caller's span, so
 * repeated calls step through the busy agents.
 */
#include "agents-plugin/engine_link/corrald_client/state/routines.hpp"

#include <algorithm>

namespace corrald_client {

namespace {

using corrald_update::BlockerWork;
using corrald_update::CorraldUpdateBlocker;

// Gives a pointer into v, not a copy, so the result must not outlive v; null when v is no object
// or lacks the key.
const json::Value* rt_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

std::optional<std::string_view> rt_text(const json::Value& v, std::string_view key) {
  const json::Value* m = rt_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

bool rt_true(const json::Value& v, std::string_view key) {
  const json::Value* m = rt_member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// Not the negation of rt_true: a missing or non-boolean value makes both false, which is why a
// child without "alive" is still considered.
bool rt_false(const json::Value& v, std::string_view key) {
  const json::Value* m = rt_member(v, key);
  return m && m->is_bool() && !m->as_bool();
}

// An integer above zero; a fraction or a text is no count.
bool rt_positive(const json::Value& v, std::string_view key) {
  const json::Value* m = rt_member(v, key);
  if (!m) return false;
  if (m->is_uint64()) return m->as_uint64() > 0;
  if (m->is_int64()) return m->as_int64() > 0;
  return false;
}

bool rt_task_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<CorraldUpdateBlocker> ready_busy_agent(const json::Value& child) {
  if (!child.is_object() || rt_false(child, "alive") || !rt_true(child, "busy")) return std::nullopt;
  const std::optional<std::string_view> id = rt_text(child, "agentId");
  if (!id) return std::nullopt;
  // Stays as it is when the child says it is busy but no detail below matches, so such a child
  // still blocks.
  BlockerWork work = BlockerWork::subagent;
  if (rt_true(child, "turnOpen")) {
    work = BlockerWork::turn;
  } else if (rt_true(child, "workflow")) {
    work = BlockerWork::workflow;
  } else if (rt_positive(child, "openTasks")) {
    work = BlockerWork::subagent;
  } else if (rt_positive(child, "backgroundShells")) {
    work = BlockerWork::shell;
  }
  return CorraldUpdateBlocker{std::string(*id), work};
}

std::optional<CorraldUpdateBlocker> own_busy_agent(std::span<const std::string>& ids, const CorraldClient& client) {
  while (!ids.empty()) {
    const std::string& id = ids.front();
    // Taken off before the checks, so the next call starts after this agent even when it is
    // returned; id refers to the caller's string, not to the span, and stays valid.
    ids = ids.subspan(1);
    std::optional<BlockerWork> work;
    if (client.turns.with([&](const IdSet& s) { return s.contains(id); })) {
      work = BlockerWork::turn;
    } else if (client.workflow_running(id)) {
      work = BlockerWork::workflow;
    } else if (client.task_running(id)) {
      work = BlockerWork::subagent;
    } else if (client.shell_running(id)) {
      work = BlockerWork::shell;
    }
    if (work) return CorraldUpdateBlocker{id, *work};
  }
  return std::nullopt;
}

std::optional<std::pair<ClientPtr, std::uint16_t>> first_peer_with_port(const std::vector<ClientPtr>& peers) {
  for (const ClientPtr& peer : peers) {
    if (!peer) continue;
    // The port is copied out once, so the value tested is the value returned.
    if (const std::optional<std::uint16_t> port = peer->port.copy()) return std::pair{peer, *port};
  }
  return std::nullopt;
}

std::vector<std::string> referenced_task_ids(std::string_view command) {
  static constexpr std::string_view kMark = "/tasks/";
  static constexpr std::string_view kOutput = ".output";
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while ((pos = command.find(kMark, pos)) != std::string_view::npos) {
    const std::size_t start = pos + kMark.size();
    std::size_t end = start;
    while (end < command.size() && rt_task_id_char(command[end])) ++end;
    // The scan stops at the first character outside the id set: for "a.b.output" the id would be
    // "a", but the next seven characters are ".b.outp", so nothing is taken. end is at most the
    // command's size, so substr cannot throw.
    if (end > start && command.substr(end, kOutput.size()) == kOutput) {
      std::string id(command.substr(start, end - start));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    // Resumes just past the mark, so the search moves forward even when the id was empty or
    // rejected.
    pos = start;
  }
  return ids;
}

std::optional<AwaitedToolUse> background_task_refs(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  const std::optional<std::string_view> id = rt_text(item, "id");
  const std::optional<std::string_view> type = rt_text(item, "type");
  if (!id || type != std::optional<std::string_view>("tool_use")) return std::nullopt;
  const json::Value* input = rt_member(item, "input");
  std::vector<std::string> refs;
  // Without an input object or a text "command", refs stays empty, which rules out Bash but not
  // Monitor.
  if (input) {
    if (const auto command = rt_text(*input, "command")) refs = referenced_task_ids(*command);
  }
  const std::optional<std::string_view> name = rt_text(item, "name");
  const bool monitor = name == std::optional<std::string_view>("Monitor");
  const bool background_bash =
      name == std::optional<std::string_view>("Bash") && !refs.empty() && input && rt_true(*input, "run_in_background");
  if (!monitor && !background_bash) return std::nullopt;
  return AwaitedToolUse{std::string(*id), std::move(refs)};
}

}  // namespace corrald_client
