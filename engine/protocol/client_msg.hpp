// The messages the application sends to the engine (ClientMsg), as the engine
// holds them once read. The kinds stand in the variant in the protocol's
// declaration order, so a kind's variant index is its tag index.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace protocol {

// ---- Nested records -------------------------------------------------------

// Provider-specific part of a spawn request, tagged by "kind".
struct ClaudeStreamJson {};
struct MuseMsp {
  std::string model_id;
  std::string reasoning_effort;
  std::string approval_mode;
  std::string workspace_root;
  std::optional<std::string> permission_profile;
  std::string house_rules;
};
struct CodexWireSpawn {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string approval_policy;
  std::string sandbox;
  std::vector<std::string> writable_roots;
  bool network_access = false;
  std::optional<std::string> approvals_reviewer;
  std::string house_rules;
  std::string cwd;
  json::Value config;  // null is a value here
};
// Index 0 "claudeStreamJson", 1 "museMsp", 2 "codexAppServer".
using WireSpawn = std::variant<ClaudeStreamJson, MuseMsp, CodexWireSpawn>;
inline constexpr std::array<std::string_view, 3> kWireSpawnKinds = {"claudeStreamJson", "museMsp", "codexAppServer"};

// Operations on the MCP servers of an agent's provider CLI, tagged by "kind".
namespace mcp {
struct Status {};
struct Authenticate {
  std::string server_name;
};
struct SubmitCallback {
  std::string server_name;
  std::string callback_url;
};
struct Reconnect {
  std::string server_name;
};
struct Toggle {
  std::string server_name;
  bool enabled = false;
};
struct ClearAuth {
  std::string server_name;
};
}  // namespace mcp
using McpOp = std::variant<mcp::Status, mcp::Authenticate, mcp::SubmitCallback, mcp::Reconnect, mcp::Toggle,
                           mcp::ClearAuth>;
// Wire names of the McpOp kinds; also the names the engine log uses.
inline constexpr std::array<std::string_view, 6> kMcpOpKinds = {"status",    "authenticate", "submitCallback",
                                                                "reconnect", "toggle",       "clearAuth"};

// Codex configuration operations, tagged by "kind".
namespace codex_config {
struct List {};
struct Set {
  std::string key;
  bool enabled = false;
};
}  // namespace codex_config
using CodexConfigOp = std::variant<codex_config::List, codex_config::Set>;
inline constexpr std::array<std::string_view, 2> kCodexConfigOpKinds = {"list", "set"};

struct GitIdentity {
  std::optional<std::string> origin_url;
  std::optional<std::string> root_commit;
  friend bool operator==(const GitIdentity&, const GitIdentity&) = default;
};

// ---- The 31 kinds ---------------------------------------------------------

struct Hello {
  std::uint32_t protocol_version = 0;
  std::optional<std::string> client_version;
  std::optional<std::string> client_run_id;
  std::optional<std::string> client_label;
  std::vector<std::string> capabilities;
};
struct Spawn {
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;  // ordered by key bytes
  std::optional<std::string> resume_session_id;
  WireSpawn wire = ClaudeStreamJson{};
  bool browser_relay = false;
};
struct UserMessage {
  json::Value content;  // null is a value here
  std::optional<std::string> message_id;
};
struct Interrupt {
  bool cancel_queued = false;
};
struct ControlResponse {
  json::Value payload;  // null is a value here
};
struct Subscribe {};
struct Unsubscribe {};
struct Hydrate {
  std::optional<std::string> session_id;
  std::string cwd;
  bool attributed_only = false;
  std::optional<std::uint64_t> before_byte;
};
struct UploadBegin {
  std::string filename;
  std::uint64_t len = 0;
  std::optional<std::string> upload_id;
};
struct SetPermissionMode {
  std::string mode;
};
struct SetModel {
  std::string model;
};
struct SetEffort {
  std::string level;
};
struct SetAutoResume {
  std::optional<bool> enabled;  // three states: true, false, not given
};
struct Mcp {
  std::string request_id;
  McpOp op;
};
struct CodexConfig {
  std::string request_id;
  CodexConfigOp op;
};
struct RenameSession {
  std::string title;
  bool remint = false;
};
struct WorkflowCancel {
  std::string run_id;
};
struct Release {};
struct ReleaseIfIdle {};
struct ShutdownWhenIdle {};
struct RetireNow {};
struct ChildrenByPath {
  std::string path;
};
struct HistoryQuery {
  std::string request_id;
  std::string query;
  std::vector<std::string> cwd_prefixes;
  std::uint32_t limit = 0;
};
struct HistoryRefresh {
  std::string request_id;
};
struct HistoryPrepareReopen {
  std::string request_id;
  std::string session_id;
  std::string target_cwd;
};
struct Ping {};
struct StoreSnapshot {
  std::string request_id;
};
struct StoreApply {
  std::string request_id;
  std::optional<std::uint64_t> expect_revision;
  std::vector<json::Value> ops;  // kept as they came; read as store operations only when applied
};
struct StoreSubscribe {};
struct BrowserResult {
  std::string call_id;
  json::Value response;  // null is a value here
};
struct StoreMigrate {
  std::string request_id;
  std::string source;
  std::string mode;
  std::map<std::string, GitIdentity> git_identities;  // ordered by key bytes
};

using ClientMsg =
    std::variant<Hello, Spawn, UserMessage, Interrupt, ControlResponse, Subscribe, Unsubscribe, Hydrate, UploadBegin,
                 SetPermissionMode, SetModel, SetEffort, SetAutoResume, Mcp, CodexConfig, RenameSession,
                 WorkflowCancel, Release, ReleaseIfIdle, ShutdownWhenIdle, RetireNow, ChildrenByPath, HistoryQuery,
                 HistoryRefresh, HistoryPrepareReopen, Ping, StoreSnapshot, StoreApply, StoreSubscribe, BrowserResult,
                 StoreMigrate>;

// The "type" tags, in declaration order (index = variant index).
inline constexpr std::array<std::string_view, 31> kClientMsgTags = {
    "hello",          "spawn",          "userMessage",      "interrupt",      "controlResponse",
    "subscribe",      "unsubscribe",    "hydrate",          "uploadBegin",    "setPermissionMode",
    "setModel",       "setEffort",      "setAutoResume",    "mcp",            "codexConfig",
    "renameSession",  "workflowCancel", "release",          "releaseIfIdle",  "shutdownWhenIdle",
    "retireNow",      "childrenByPath", "historyQuery",     "historyRefresh", "historyPrepareReopen",
    "ping",           "storeSnapshot",  "storeApply",       "storeSubscribe", "browserResult",
    "storeMigrate"};
static_assert(kClientMsgTags.size() == std::variant_size_v<ClientMsg>);

inline std::string_view tag_of(const ClientMsg& m) { return kClientMsgTags[m.index()]; }

}  // namespace protocol
