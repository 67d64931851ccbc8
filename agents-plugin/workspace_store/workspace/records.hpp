// The records of the user's workspace file agents.json (projects with their
// agents and tasks, hosts, root tasks, defaults for new agents, browser
// profiles), their readers from a parsed JSON value and their compact JSON
// forms for the web interface. The file form and its text are built by
// workspace_codec.
//
// Every record keeps the keys it does not know in `extra`, written back
// unchanged. Enumerations read any spelling they do not list as `unknown`;
// the file codec keeps the spelling read under the kept key "_preserved".
//
// Readers fail with the JSON reader's texts: "missing field `k`",
// "invalid type: <found>, expected <what>", "invalid value: <found>,
// expected <what>". Writers fail only on a path that is not valid UTF-8
// ("path contains invalid UTF-8 characters"); any other invalid text is
// written with U+FFFD in place of each invalid sequence.
//
// Pure functions over values the caller owns; no state, no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "json/value.hpp"

namespace workspace {

// Kept unknown keys, iterated in ascending byte order of the key.
using Extra = std::map<std::string, json::Value, std::less<>>;

template <class T>
using Read = std::expected<T, std::string>;
using Written = std::expected<void, std::string>;

// --- Enumerations -----------------------------------------------------------

enum class AgentKind : std::uint8_t { claude, muse, codex, unknown };
enum class UiMode : std::uint8_t { terminal, gui, unknown };
enum class TaskStatus : std::uint8_t { todo, inprogress, unknown };

std::string_view spelling(AgentKind kind);
std::string_view spelling(UiMode mode);
std::string_view spelling(TaskStatus status);

// A spelling the enumeration does not list gives `unknown` ("idea" is todo).
AgentKind agent_kind_from(std::string_view spelling);
UiMode ui_mode_from(std::string_view spelling);
TaskStatus task_status_from(std::string_view spelling);

// Reads an enumeration value: a string, or an object with one key (the
// spelling) whose value is null.
Read<AgentKind> agent_kind_from_value(const json::Value& v);
Read<UiMode> ui_mode_from_value(const json::Value& v);

// --- Records ------------------------------------------------------------------

struct Attachment {
  std::uint32_t n = 0;
  std::string path;
  Extra extra;
};

struct Task {
  std::string id;
  std::string title;
  std::string details;
  std::optional<std::string> project_id;
  std::int64_t created_at = 0;
  TaskStatus status = TaskStatus::todo;
  std::optional<std::string> agent_id;
  std::optional<std::int64_t> order;
  std::vector<Attachment> attachments;
  Extra extra;

  // The value of a "tasks" key: an array of task objects.
  static Read<std::vector<Task>> list_from_value(const json::Value& v);
  void to_json(std::string& out) const;
};

struct Agent {
  std::string id;
  AgentKind kind = AgentKind::claude;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::string> clone_path;
  std::optional<std::uint32_t> port_slot;
  bool preserved = false;
  bool in_place = false;
  bool baseline_pending = false;
  std::optional<std::int64_t> order;
  agents::clone::Fingerprints baseline_fingerprint;  // bounded when read and when written
  bool important = false;
  std::optional<std::string> host_id;
  std::optional<std::int64_t> last_active_at;
  std::string model = "opus";
  std::string effort = "default";
  UiMode ui_mode = UiMode::terminal;
  std::optional<std::string> claude_session_id;
  std::vector<std::string> session_history;
  bool bare = false;
  std::string permission_mode = "auto";
  bool target_locked = false;
  std::optional<std::string> browser_profile_id;
  std::optional<std::string> preparation;
  Extra extra;

  static Read<Agent> from_value(const json::Value& v);
  // Appends the compact form; on failure `out` is left as it was.
  Written to_json(std::string& out) const;
};

struct Host {
  std::string id;
  std::string alias;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> remote_base_root;
  bool provisioned = false;
  bool claude_authed = false;
  bool deploy_key_installed = false;
  std::optional<std::string> remote_claude_path;
  std::optional<std::string> remote_muse_path;
  bool muse_authed = false;
  std::optional<std::string> remote_codex_path;
  bool codex_authed = false;
  std::optional<std::string> remote_mosh_server_path;
  std::optional<bool> mosh_reachable;
  std::vector<std::string> orphaned_clones;
  std::vector<std::string> orphaned_sessions;
  std::vector<std::string> orphaned_projects;
  std::vector<std::string> seeded_projects;
  Extra extra;

  static Read<Host> from_value(const json::Value& v);
  Written to_json(std::string& out) const;
  static Written list_to_json(const std::vector<Host>& hosts, std::string& out);
};

// A device number as stored in "dev": read signed or unsigned (a 32-bit
// device number sign-extended is negative) and written back as it was read;
// a newly captured one is written unsigned. Devices compare as 64-bit patterns.
struct DeviceNumber {
  std::uint64_t bits = 0;
  bool signed_form = false;  // read as a negative (signed) integer

  static DeviceNumber captured(std::uint64_t dev) { return {dev, false}; }
  friend bool operator==(const DeviceNumber& a, const DeviceNumber& b) { return a.bits == b.bits; }
};

struct ProjectIdentity {
  DeviceNumber dev;
  std::uint64_t ino = 0;
  std::optional<std::string> root_commit;
  std::optional<std::uint64_t> birth_ns;
  Extra extra;
};

// The list a project reads without a "baselineGlobs" key: [".env*"].
std::vector<std::string> default_baseline_globs();

struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::vector<Agent> agents;
  std::int64_t created_at = 0;
  bool available = true;
  std::vector<Task> tasks;  // read from "tasks" or "todos", written as "tasks"
  std::vector<std::string> baseline_globs = default_baseline_globs();
  std::vector<std::string> promote_ignore_globs;
  bool managed_base = false;
  bool base_behind_origin = false;
  bool seed_no_local_source = false;
  std::optional<ProjectIdentity> identity;
  std::optional<std::string> default_browser_profile_id;
  Extra extra;

  static Read<Project> from_value(const json::Value& v);
  Written to_json(std::string& out) const;
};

// Defaults for new agents, under the root key "settings".
struct AgentDefaults {
  std::string model = "opus";
  std::string effort = "default";
  Extra extra;  // written between "effort" and "uiMode"
  UiMode ui_mode = UiMode::gui;
  std::string harness = "claude";
  std::string muse_effort = "default";
  std::map<std::string, std::string, std::less<>> default_models;
  std::map<std::string, std::string, std::less<>> default_efforts;
  std::optional<bool> auto_resume_at_usage_limit;

  // The record used when the file has no "settings" (the members' own
  // initial values: "opus", "default", gui, "claude", "default").
  static AgentDefaults defaults() { return {}; }
  static Read<AgentDefaults> from_value(const json::Value& v);
  void to_json(std::string& out) const;
};

struct BrowserProfile {
  std::string id;
  std::string name;
  Extra extra;

  static Read<BrowserProfile> from_value(const json::Value& v);
  void to_json(std::string& out) const;
  static void list_to_json(const std::vector<BrowserProfile>& profiles, std::string& out);
};

// Runtime facts of the load-time lowering of agents' permission modes; never
// read from or written to the file.
struct PermissionDecay {
  std::set<std::string, std::less<>> exempt;   // agents the lowering leaves alone
  std::set<std::string, std::less<>> decayed;  // agents whose mode was lowered in memory
};

struct Workspace {
  std::uint32_t schema_version = 0;
  std::vector<Project> projects;
  std::vector<Task> tasks;
  std::vector<Host> hosts;
  AgentDefaults settings;
  std::vector<BrowserProfile> browser_profiles;
  Extra extra;
  PermissionDecay permission_decay;

  // The file form: the document that agents.json is printed from, with
  // "schemaVersion" as held, "_preserved" entries left in place and modes as
  // held. Fails only on a path that is not valid UTF-8.
  std::expected<json::Value, std::string> to_value() const;
  // Appends the compact form of the whole record (the page's workspace):
  // "schemaVersion" as held, the five lists and the defaults, then the kept
  // root keys in ascending byte order. Fails only on a path that is not valid
  // UTF-8; `out` is then cut back to what it held.
  Written to_json(std::string& out) const;
};

// Writes the member "kind" / "uiMode" as the next member of an object being
// written compactly.
template <class W>
void write_kind_member(W& w, AgentKind kind) {
  w.key("kind");
  w.string(spelling(kind));
}
template <class W>
void write_ui_mode_member(W& w, UiMode mode) {
  w.key("uiMode");
  w.string(spelling(mode));
}

}  // namespace workspace
