// One description of each record's written layout, run against any token
// writer with the calls of json::Writer (key, string, u64, i64, boolean, null,
// begin/end_object, begin/end_array): json::Writer gives the compact form,
// json::PrettyWriter the file text, ValueBuilder the file form as a document.
// So every form writes the same keys in the same order with the same
// omissions. Used by the workspace and workspace_codec modules only.
#pragma once

#include <array>
#include <set>
#include <string_view>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace/text.hpp"
#include "json/failure.hpp"

namespace workspace::emit {

// The pointer is borrowed, so the set must outlive the write. It is handed down from workspace()
// through project() to agent(); null means that modes are written as held.
struct Form {
  // Agents whose "permissionMode" is written as "bypassPermissions" while it
  // is "auto" in memory (the saved file only).
  const std::set<std::string, std::less<>>* decayed = nullptr;
};

// Valid text goes to the writer as it is; a repaired text is built only when the check fails.
// Invalid text therefore never fails a write, unlike an invalid path in path().
template <class W>
void text(W& w, std::string_view s) {
  if (is_valid_utf8(s)) w.string(s);
  else w.string(valid_text(s));
}

// Used for keys that come from data, such as map entries, kept members and fingerprint paths.
// Fixed member names are ASCII literals and go straight to w.key.
template <class W>
void key(W& w, std::string_view k) {
  if (is_valid_utf8(k)) w.key(k);
  else w.key(valid_text(k));
}

// A path is refused, not repaired, since a changed byte would name another file. The caller has
// already written the key by then, so after an error the output is incomplete and must be dropped.
// The clone path, the remote base root, orphaned clones and the project path come through here;
// other path members, such as an attachment's, use text() and are repaired.
template <class W>
Written path(W& w, std::string_view p) {
  if (!is_valid_utf8(p)) return std::unexpected(std::string(kInvalidPath));
  w.string(p);
  return {};
}

// Writes null for an absent value, so the key stays present. Members that must vanish when absent
// are tested by the caller before it writes the key.
template <class W>
void opt_text(W& w, const std::optional<std::string>& s) {
  if (s) text(w, *s);
  else w.null();
}

template <class W>
void opt_i64(W& w, const std::optional<std::int64_t>& n) {
  if (n) w.i64(*n);
  else w.null();
}

template <class W>
void text_list(W& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) text(w, s);
  w.end_array();
}

// Entries come out in the map's own iteration order, so the output is stable only for an ordered
// map.
template <class W, class Map>
void text_map(W& w, const Map& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    key(w, k);
    text(w, v);
  }
  w.end_object();
}

// A kept value, number kinds and object order as held; invalid text repaired.
template <class W>
void value(W& w, const json::Value& v) {
  // Signed and unsigned integers take separate calls, so a number above the signed 64-bit maximum,
  // such as 18446744073709551615, keeps its value. Doubles need an f64 call on the writer as well.
  // Arrays and objects recurse, one call level for each level of nesting.
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      return;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.i64(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.u64(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.f64(v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // The view is built from pointer and length, so a zero byte inside the string does not cut
      // it short.
      text(w, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      w.begin_array();
      for (const json::Value& item : v.get_array()) value(w, item);
      w.end_array();
      return;
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& m : v.get_object()) {
        key(w, std::string_view(m.key().data(), m.key().size()));
        value(w, m.value());
      }
      w.end_object();
      return;
  }
}

// The kept keys, ascending. An entry named like one of the record's own keys
// (never produced by a reader) is skipped, so the own member is written once.
template <class W, std::size_t N>
void extras(W& w, const Extra& extra, const std::array<std::string_view, N>& own) {
  // The name is compared as held, before any repair. A match is skipped even when the record
  // omitted that member: a task without a project still drops a kept "projectId".
  for (const auto& [k, v] : extra) {
    bool is_own = false;
    for (const std::string_view o : own) is_own = is_own || o == k;
    if (is_own) continue;
    key(w, k);
    value(w, v);
  }
}

// Each list must name every key its record can write, optional ones included, or a kept entry of
// the same name could be written a second time. Adding a member therefore means changing the
// writer, the list and the array size together. A size larger than the list leaves empty names at
// the end, which would make extras() skip a kept key that is the empty string.
inline constexpr std::array<std::string_view, 2> kAttachmentKeys = {"n", "path"};
inline constexpr std::array<std::string_view, 9> kTaskKeys = {
    "id", "title", "details", "projectId", "createdAt", "status", "agentId", "order", "attachments"};
inline constexpr std::array<std::string_view, 24> kAgentKeys = {
    "id",        "kind",          "label",           "createdAt",      "clonePath",        "portSlot",
    "preserved", "inPlace",       "baselinePending", "order",          "baselineFingerprint", "important",
    "hostId",    "lastActiveAt",  "model",           "effort",         "uiMode",           "claudeSessionId",
    "sessionHistory", "bare",     "permissionMode",  "targetLocked",   "browserProfileId", "preparation"};
inline constexpr std::array<std::string_view, 21> kHostKeys = {
    "id",           "alias",           "label",           "createdAt",        "os",
    "arch",         "remoteBaseRoot",  "provisioned",     "claudeAuthed",     "deployKeyInstalled",
    "remoteClaudePath", "remoteMusePath", "museAuthed",   "remoteCodexPath",  "codexAuthed",
    "remoteMoshServerPath", "moshReachable", "orphanedClones", "orphanedSessions", "orphanedProjects",
    "seededProjects"};
inline constexpr std::array<std::string_view, 4> kIdentityKeys = {"dev", "ino", "rootCommit", "birthNs"};
inline constexpr std::array<std::string_view, 15> kProjectKeys = {
    "id",          "name",          "path",          "agents",       "createdAt",
    "available",   "tasks",         "baselineGlobs", "promoteIgnoreGlobs", "managedBase",
    "baseBehindOrigin", "seedNoLocalSource", "identity", "defaultBrowserProfileId", "todos"};
inline constexpr std::array<std::string_view, 8> kDefaultsKeys = {
    "model", "effort", "uiMode", "harness", "museEffort", "defaultModels", "defaultEfforts",
    "autoResumeAtUsageLimit"};
inline constexpr std::array<std::string_view, 2> kProfileKeys = {"id", "name"};
inline constexpr std::array<std::string_view, 6> kRootKeys = {"schemaVersion", "projects", "tasks",
                                                              "hosts", "settings", "browserProfiles"};

template <class W>
void task(W& w, const Task& t) {
  w.begin_object();
  w.key("id");
  text(w, t.id);
  w.key("title");
  text(w, t.title);
  w.key("details");
  text(w, t.details);
  // An absent project leaves the key out, while an absent agentId or order below is written as
  // null. The two forms must not be swapped, or the layout changes.
  if (t.project_id) {
    w.key("projectId");
    text(w, *t.project_id);
  }
  w.key("createdAt");
  w.i64(t.created_at);
  w.key("status");
  w.string(spelling(t.status));
  w.key("agentId");
  opt_text(w, t.agent_id);
  w.key("order");
  opt_i64(w, t.order);
  // The array is written even when it is empty. Each attachment carries its own kept members,
  // checked against its own key list and not the task's.
  w.key("attachments");
  w.begin_array();
  for (const Attachment& a : t.attachments) {
    w.begin_object();
    w.key("n");
    w.u64(a.n);
    w.key("path");
    text(w, a.path);
    extras(w, a.extra, kAttachmentKeys);
    w.end_object();
  }
  w.end_array();
  extras(w, t.extra, kTaskKeys);
  w.end_object();
}

template <class W>
void task_list(W& w, const std::vector<Task>& tasks) {
  w.begin_array();
  for (const Task& t : tasks) task(w, t);
  w.end_array();
}

// Fails only on a clone path that is not valid UTF-8. It then returns with the object still open,
// so the caller must stop as well and not go on writing.
template <class W>
Written agent(W& w, const Agent& a, const Form& form) {
  w.begin_object();
  w.key("id");
  text(w, a.id);
  // Writes the key together with the value, so no w.key call comes before it; the same holds for
  // write_ui_mode_member.
  write_kind_member(w, a.kind);
  w.key("label");
  text(w, a.label);
  w.key("createdAt");
  w.i64(a.created_at);
  w.key("clonePath");
  if (a.clone_path) {
    VANTORY_TRY_VOID(path(w, *a.clone_path));
  } else {
    w.null();
  }
  w.key("portSlot");
  if (a.port_slot) w.u64(*a.port_slot);
  else w.null();
  w.key("preserved");
  w.boolean(a.preserved);
  w.key("inPlace");
  w.boolean(a.in_place);
  w.key("baselinePending");
  w.boolean(a.baseline_pending);
  w.key("order");
  opt_i64(w, a.order);
  w.key("baselineFingerprint");
  w.begin_object();
  // The callback writes into the object opened just above, and only the entries that
  // for_each_bounded passes on appear. The map's keys are repaired like other text, so an odd file
  // name here does not fail the agent.
  agents::clone::for_each_bounded(a.baseline_fingerprint, [&w](const std::string& p, std::uint64_t fingerprint) {
    key(w, p);
    w.u64(fingerprint);
  });
  w.end_object();
  w.key("important");
  w.boolean(a.important);
  w.key("hostId");
  opt_text(w, a.host_id);
  w.key("lastActiveAt");
  opt_i64(w, a.last_active_at);
  w.key("model");
  text(w, a.model);
  w.key("effort");
  text(w, a.effort);
  write_ui_mode_member(w, a.ui_mode);
  w.key("claudeSessionId");
  opt_text(w, a.claude_session_id);
  // An empty history leaves no key at all, unlike the host's lists, which are written as empty
  // arrays.
  if (!a.session_history.empty()) {
    w.key("sessionHistory");
    text_list(w, a.session_history);
  }
  w.key("bare");
  w.boolean(a.bare);
  w.key("permissionMode");
  // All three conditions must hold. With "a1" in the set, agent "a1" in "auto" is written as
  // "bypassPermissions", while the same agent in "plan" stays "plan"; without a set, "auto" stays
  // "auto". Only the output differs, the Agent itself is not changed.
  if (form.decayed != nullptr && a.permission_mode == "auto" && form.decayed->contains(a.id)) {
    w.string("bypassPermissions");
  } else {
    text(w, a.permission_mode);
  }
  w.key("targetLocked");
  w.boolean(a.target_locked);
  if (a.browser_profile_id) {
    w.key("browserProfileId");
    text(w, *a.browser_profile_id);
  }
  if (a.preparation) {
    w.key("preparation");
    text(w, *a.preparation);
  }
  extras(w, a.extra, kAgentKeys);
  w.end_object();
  return {};
}

// Absent values take two forms here: os, arch and remoteClaudePath become null, while
// remoteMusePath and remoteCodexPath are left out.
template <class W>
Written host(W& w, const Host& h) {
  w.begin_object();
  w.key("id");
  text(w, h.id);
  w.key("alias");
  text(w, h.alias);
  w.key("label");
  text(w, h.label);
  w.key("createdAt");
  w.i64(h.created_at);
  w.key("os");
  opt_text(w, h.os);
  w.key("arch");
  opt_text(w, h.arch);
  w.key("remoteBaseRoot");
  if (h.remote_base_root) {
    VANTORY_TRY_VOID(path(w, *h.remote_base_root));
  } else {
    w.null();
  }
  w.key("provisioned");
  w.boolean(h.provisioned);
  w.key("claudeAuthed");
  w.boolean(h.claude_authed);
  w.key("deployKeyInstalled");
  w.boolean(h.deploy_key_installed);
  w.key("remoteClaudePath");
  opt_text(w, h.remote_claude_path);
  if (h.remote_muse_path) {
    w.key("remoteMusePath");
    text(w, *h.remote_muse_path);
  }
  // Written only when true. A false value leaves no key, in contrast to claudeAuthed, which is
  // written either way.
  if (h.muse_authed) {
    w.key("museAuthed");
    w.boolean(true);
  }
  if (h.remote_codex_path) {
    w.key("remoteCodexPath");
    text(w, *h.remote_codex_path);
  }
  if (h.codex_authed) {
    w.key("codexAuthed");
    w.boolean(true);
  }
  w.key("remoteMoshServerPath");
  opt_text(w, h.remote_mosh_server_path);
  w.key("moshReachable");
  // Three states are kept apart: true, false, and null for no value held.
  if (h.mosh_reachable) w.boolean(*h.mosh_reachable);
  else w.null();
  w.key("orphanedClones");
  w.begin_array();
  // One invalid clone path fails the host and with it the whole workspace write. The session and
  // project lists below hold plain texts and are repaired instead.
  for (const std::string& p : h.orphaned_clones) VANTORY_TRY_VOID(path(w, p));
  w.end_array();
  w.key("orphanedSessions");
  text_list(w, h.orphaned_sessions);
  w.key("orphanedProjects");
  text_list(w, h.orphaned_projects);
  w.key("seededProjects");
  text_list(w, h.seeded_projects);
  extras(w, h.extra, kHostKeys);
  w.end_object();
  return {};
}

// The same 64 bits are read in one of two ways. With all bits set, the signed form writes -1 and
// the unsigned form 18446744073709551615, so the flag has to travel with the number.
template <class W>
void device(W& w, const DeviceNumber& dev) {
  if (dev.signed_form) w.i64(static_cast<std::int64_t>(dev.bits));
  else w.u64(dev.bits);
}

// Stops at the first path that fails, either its own or one inside an agent. Tasks cannot fail, so
// task_list() returns nothing to check.
template <class W>
Written project(W& w, const Project& p, const Form& form) {
  w.begin_object();
  w.key("id");
  text(w, p.id);
  w.key("name");
  text(w, p.name);
  w.key("path");
  VANTORY_TRY_VOID(path(w, p.path));
  w.key("agents");
  w.begin_array();
  for (const Agent& a : p.agents) VANTORY_TRY_VOID(agent(w, a, form));
  w.end_array();
  w.key("createdAt");
  w.i64(p.created_at);
  w.key("available");
  w.boolean(p.available);
  w.key("tasks");
  task_list(w, p.tasks);
  w.key("baselineGlobs");
  text_list(w, p.baseline_globs);
  w.key("promoteIgnoreGlobs");
  text_list(w, p.promote_ignore_globs);
  w.key("managedBase");
  w.boolean(p.managed_base);
  w.key("baseBehindOrigin");
  w.boolean(p.base_behind_origin);
  w.key("seedNoLocalSource");
  w.boolean(p.seed_no_local_source);
  w.key("identity");
  // A missing identity is an explicit null. Inside a present one, rootCommit may be null while
  // birthNs is left out when absent.
  if (!p.identity) {
    w.null();
  } else {
    const ProjectIdentity& id = *p.identity;
    w.begin_object();
    w.key("dev");
    device(w, id.dev);
    w.key("ino");
    w.u64(id.ino);
    w.key("rootCommit");
    opt_text(w, id.root_commit);
    if (id.birth_ns) {
      w.key("birthNs");
      w.u64(*id.birth_ns);
    }
    extras(w, id.extra, kIdentityKeys);
    w.end_object();
  }
  if (p.default_browser_profile_id) {
    w.key("defaultBrowserProfileId");
    text(w, *p.default_browser_profile_id);
  }
  extras(w, p.extra, kProjectKeys);
  w.end_object();
  return {};
}

template <class W>
void defaults(W& w, const AgentDefaults& d) {
  w.begin_object();
  w.key("model");
  text(w, d.model);
  w.key("effort");
  text(w, d.effort);
  // The kept members come straight after "effort" here, not at the end as in the other records.
  // Moving this call would change the key order of every form. The own-key list also covers the
  // members written further down, so those still appear once.
  extras(w, d.extra, kDefaultsKeys);
  write_ui_mode_member(w, d.ui_mode);
  // Only the exact text "claude" is left out, so an empty or unrecognised harness is still
  // written. "museEffort" follows the same pattern with "default".
  if (d.harness != "claude") {
    w.key("harness");
    text(w, d.harness);
  }
  if (d.muse_effort != "default") {
    w.key("museEffort");
    text(w, d.muse_effort);
  }
  if (!d.default_models.empty()) {
    w.key("defaultModels");
    text_map(w, d.default_models);
  }
  if (!d.default_efforts.empty()) {
    w.key("defaultEfforts");
    text_map(w, d.default_efforts);
  }
  // Tests whether a value is held, not whether it is true: a stored false is written, and only an
  // absent value drops the key.
  if (d.auto_resume_at_usage_limit) {
    w.key("autoResumeAtUsageLimit");
    w.boolean(*d.auto_resume_at_usage_limit);
  }
  w.end_object();
}

template <class W>
void profile(W& w, const BrowserProfile& b) {
  w.begin_object();
  w.key("id");
  text(w, b.id);
  w.key("name");
  text(w, b.name);
  extras(w, b.extra, kProfileKeys);
  w.end_object();
}

// The root object with "schemaVersion" written as `schema_version`.
template <class W>
Written workspace(W& w, const Workspace& ws, std::uint32_t schema_version, const Form& form) {
  // The version comes from the caller and not from the Workspace. Any failed path in a project or
  // host ends the write at once, leaving the arrays and the root object unclosed, so output is
  // usable only when the result holds no error.
  w.begin_object();
  w.key("schemaVersion");
  w.u64(schema_version);
  w.key("projects");
  w.begin_array();
  for (const Project& p : ws.projects) VANTORY_TRY_VOID(project(w, p, form));
  w.end_array();
  w.key("tasks");
  task_list(w, ws.tasks);
  w.key("hosts");
  w.begin_array();
  for (const Host& h : ws.hosts) VANTORY_TRY_VOID(host(w, h));
  w.end_array();
  w.key("settings");
  defaults(w, ws.settings);
  w.key("browserProfiles");
  w.begin_array();
  for (const BrowserProfile& b : ws.browser_profiles) profile(w, b);
  w.end_array();
  extras(w, ws.extra, kRootKeys);
  w.end_object();
  return {};
}

}  // namespace workspace::emit
