// Readers of the spawn request and of the provider payload in its `wire` member.
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace protocol::detail {
namespace {

using json::Field;
using json::Presence;

constexpr Field kSpawnFields[] = {
    {"argv", Presence::required},
    {"cwd", Presence::required},
    {"env", Presence::defaulted},
    {"resumeSessionId", Presence::optional},
    {"wire", Presence::defaulted},
    {"browserRelay", Presence::defaulted},
};

constexpr Field kMuseMspFields[] = {
    {"modelId", Presence::required},
    {"reasoningEffort", Presence::required},
    {"approvalMode", Presence::required},
    {"workspaceRoot", Presence::required},
    {"permissionProfile", Presence::optional},
    {"houseRules", Presence::required},
};

constexpr Field kCodexWireSpawnFields[] = {
    {"model", Presence::optional},
    {"effort", Presence::optional},
    {"approvalPolicy", Presence::required},
    {"sandbox", Presence::required},
    {"writableRoots", Presence::required},
    {"networkAccess", Presence::required},
    {"approvalsReviewer", Presence::optional},
    {"houseRules", Presence::required},
    {"cwd", Presence::required},
    {"config", Presence::required},  // any JSON value, null included
};

template <class T>
json::Result<WireSpawn> as_wire(json::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return WireSpawn{std::in_place_type<T>, std::move(*r)};
}

// The Claude Code payload has no fields: matching against none ignores an
// object's other members and refuses any element after the tag.
json::Result<ClaudeStreamJson> read_claude_stream_json(const json::Buffered& body) {
  VANTORY_TRY_VOID(json::Fields::match(body, "unit variant WireSpawn::ClaudeStreamJson", {}));
  return ClaudeStreamJson{};
}

json::Result<MuseMsp> read_muse_msp(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant WireSpawn::MuseMsp", kMuseMspFields));
  MuseMsp m;
  VANTORY_TRY(m.model_id, f.required(0, json::to_string));
  VANTORY_TRY(m.reasoning_effort, f.required(1, json::to_string));
  VANTORY_TRY(m.approval_mode, f.required(2, json::to_string));
  VANTORY_TRY(m.workspace_root, f.required(3, json::to_string));
  VANTORY_TRY(m.permission_profile, f.optional(4, json::to_string));
  VANTORY_TRY(m.house_rules, f.required(5, json::to_string));
  return m;
}

json::Result<CodexWireSpawn> read_codex_wire_spawn(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct CodexWireSpawn", kCodexWireSpawnFields));
  CodexWireSpawn c;
  VANTORY_TRY(c.model, f.optional(0, json::to_string));
  VANTORY_TRY(c.effort, f.optional(1, json::to_string));
  VANTORY_TRY(c.approval_policy, f.required(2, json::to_string));
  VANTORY_TRY(c.sandbox, f.required(3, json::to_string));
  VANTORY_TRY(c.writable_roots, f.required(4, json::to_string_list));
  VANTORY_TRY(c.network_access, f.required(5, json::to_bool));
  VANTORY_TRY(c.approvals_reviewer, f.optional(6, json::to_string));
  VANTORY_TRY(c.house_rules, f.required(7, json::to_string));
  VANTORY_TRY(c.cwd, f.required(8, json::to_string));
  VANTORY_TRY(c.config, f.required(9, json::to_value));
  return c;
}

}  // namespace

json::Result<WireSpawn> read_wire_spawn(const json::Buffered& value) {
  json::Tagged t;
  VANTORY_TRY(t, json::split_tag(value, "kind", kWireSpawnKinds, "internally tagged enum WireSpawn", true));
  switch (t.index) {
    case 0:
      return as_wire(read_claude_stream_json(t.body));
    case 1:
      return as_wire(read_muse_msp(t.body));
    default:
      return as_wire(read_codex_wire_spawn(t.body));
  }
}

json::Result<Spawn> read_spawn(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::Spawn", kSpawnFields));
  Spawn s;
  VANTORY_TRY(s.argv, f.required(0, json::to_string_list));
  VANTORY_TRY(s.cwd, f.required(1, json::to_string));
  VANTORY_TRY(s.env, f.defaulted(2, json::to_string_map, std::map<std::string, std::string>{}));
  VANTORY_TRY(s.resume_session_id, f.optional(3, json::to_string));
  VANTORY_TRY(s.wire, f.defaulted(4, read_wire_spawn, WireSpawn{ClaudeStreamJson{}}));
  VANTORY_TRY(s.browser_relay, f.defaulted(5, json::to_bool, false));
  return s;
}

}  // namespace protocol::detail
