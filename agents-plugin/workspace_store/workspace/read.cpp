/*
 * Builds the workspace records from a parsed JSON tree. `read_workspace` walks the root and hands
 * nested values to one reader per record type, and these use small typed readers for their fields;
 * the first failure ends the whole read and its text travels up unchanged. Members with an
 * unfamiliar key are copied into the record's `extra` instead of being refused. A `ReadContext` is
 * passed along beside the results and gathers two facts: a `_preserved` key was met, or an
 * enumeration spelling was not understood. The enumeration spellings and the public `from_value`
 * functions stand at the end.
 */
#include "agents-plugin/workspace_store/workspace/read.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/record.hpp"

namespace workspace {
namespace detail {
namespace {

// Matters as an object key, at whatever depth; a string value with this text does not count.
constexpr std::string_view kPreserved = "_preserved";

// For a value whose JSON type does not fit. `true` in a string field gives "invalid type: boolean
// `true`, expected a string". The text names what was found and what was wanted, not the key it
// stood under.
std::unexpected<std::string> wrong_type(const json::Value& found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// For a value of the right type with unusable content, such as an integer out of range or a map
// with the wrong number of keys.
std::unexpected<std::string> invalid_value(std::string_view found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::unexpected<std::string> missing(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}

std::unexpected<std::string> duplicate(std::string_view key) {
  return std::unexpected(fmt::format("duplicate field `{}`", key));
}

// The view points into the JSON object, so it is good only while that object lives and is not
// changed. Whoever keeps a key must copy it.
std::string_view key_of(const json::Object::value_type& m) {
  const auto k = m.key();
  return {k.data(), k.size()};
}

std::string_view view(const json::String& s) { return {s.data(), s.size()}; }

// Copies the text out of the document. `expected` changes only the error text: path fields pass
// "path string" and accept the same values as other strings.
Read<std::string> read_string(const json::Value& v, std::string_view expected = "a string") {
  if (!v.is_string()) return wrong_type(v, expected);
  return std::string(view(v.get_string()));
}

// Null gives an empty optional, while "" gives an optional that holds an empty string; the two
// stay distinct. The explicit optional in the last line keeps the string from being taken for
// anything but a present value.
Read<std::optional<std::string>> read_opt_string(const json::Value& v, std::string_view expected = "a string") {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrong_type(v, expected);
  return std::optional<std::string>(std::string(view(v.get_string())));
}

Read<bool> read_bool(const json::Value& v) {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  return v.get_bool();
}

// Boost.JSON's parser stores an integer as int64 when it fits and as uint64 above that, but a
// value built in code may hold a small number as uint64, so both kinds are accepted.
// 9223372036854775808 is one too large and gives "invalid value: integer `9223372036854775808`,
// expected i64". A number like 1.0 is a floating point value and is refused as a wrong type.
Read<std::int64_t> read_i64(const json::Value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(fmt::format("integer `{}`", v.get_uint64()), "i64");
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return wrong_type(v, "i64");
}

// The error has to be wrapped anew because the plain and the optional result are different types.
// Null is tested first, since `read_i64` would refuse it.
Read<std::optional<std::int64_t>> read_opt_i64(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto r = read_i64(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional(*r);
}

// Must accept int64 as well, because that is how the parser delivers ordinary non-negative
// integers: 5 arrives as int64. The sign is checked before the cast; otherwise -1 would turn into
// 18446744073709551615.
Read<std::uint64_t> read_u64(const json::Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return invalid_value(fmt::format("integer `{}`", v.get_int64()), "u64");
  }
  return wrong_type(v, "u64");
}

// Brings both integer kinds to one unsigned number and then checks the upper bound. 4294967295
// passes, 4294967296 is an invalid value. A negative integer skips the first branch and is
// reported with its sign, so -1 reads "integer `-1`" in the text.
Read<std::uint32_t> read_u32(const json::Value& v) {
  if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
    const std::uint64_t u = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    if (u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(fmt::format("integer `{}`", u), "u32");
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_int64()) return invalid_value(fmt::format("integer `{}`", v.get_int64()), "u32");
  return wrong_type(v, "u32");
}

Read<std::optional<std::uint32_t>> read_opt_u32(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto r = read_u32(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional(*r);
}

// Any integer from -2^63 to 2^64-1, kept in the form it was read in.
Read<DeviceNumber> read_device(const json::Value& v) {
  // The flag tells how to read the 64 bits: true means they came from a signed integer. So -1 is
  // stored as 18446744073709551615 with true, and the same large number read as unsigned is stored
  // with false.
  if (v.is_uint64()) return DeviceNumber{v.get_uint64(), false};
  if (v.is_int64()) return DeviceNumber{static_cast<std::uint64_t>(v.get_int64()), true};
  return wrong_type(v, "i64 or u64");
}

// `element` is the wording for a bad item only; a value that is no array is reported as "a
// sequence". One bad item fails the whole list: [1] in a list of paths gives "invalid type:
// integer `1`, expected path string".
Read<std::vector<std::string>> read_string_list(const json::Value& v, std::string_view element = "a string") {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const json::Value& item : v.get_array()) {
    if (!item.is_string()) return wrong_type(item, element);
    out.emplace_back(view(item.get_string()));
  }
  return out;
}

// Every key belongs to the map here, so nothing goes through `keep`. The `_preserved` key must
// therefore be noticed in this loop, or the context would miss it.
Read<std::map<std::string, std::string, std::less<>>> read_string_map(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "a map");
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& m : v.get_object()) {
    if (!m.value().is_string()) return wrong_type(m.value(), "a string");
    if (key_of(m) == kPreserved) ctx.saw_preserved = true;
    out.emplace(std::string(key_of(m)), std::string(view(m.value().get_string())));
  }
  return out;
}

// Reads a map from path to unsigned fingerprint. As in the string map, the keys are data and
// `_preserved` has to be looked for here. The result is whatever `bounded_baseline` returns for
// the full set, so it need not equal the map in the document.
Read<agents::clone::Fingerprints> read_fingerprints(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "a map");
  const json::Object& o = v.get_object();
  // The paths are views into the document, which spares a copy during sorting; they are used up
  // before the function returns.
  std::vector<std::pair<std::string_view, std::uint64_t>> entries;
  entries.reserve(o.size());
  for (const auto& m : o) {
    auto fingerprint = read_u64(m.value());
    if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
    const std::string_view path = key_of(m);
    if (path == kPreserved) ctx.saw_preserved = true;
    entries.emplace_back(path, *fingerprint);
  }
  // Sorted first, so that filling the map only appends, however the file
  // orders its paths; then the baseline's bound.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  agents::clone::Fingerprints all;
  all.reserve(entries.size());
  for (const auto& [path, fingerprint] : entries) all.assign(path, fingerprint);
  return agents::clone::bounded_baseline(all);
}

// The spelling of an enumeration value, and whether it came as a string.
struct Spelling {
  // Borrowed from the JSON value, so it must be turned into an enumeration value before that value
  // goes away.
  std::string_view text;
  bool is_string;
};

// Accepts "gui" and {"gui":null} as the same spelling. The single-key check comes before `begin()`
// is dereferenced, which an empty object would not allow. The shapes and texts match those of
// `option_from_value` in option_names.cpp and have to be changed together with it.
Read<Spelling> read_spelling(const json::Value& v) {
  if (v.is_string()) return Spelling{view(v.get_string()), true};
  if (v.is_object()) {
    const json::Object& o = v.get_object();
    if (o.size() != 1) return invalid_value("map", "map with a single key");
    const auto& only = *o.begin();
    if (!only.value().is_null()) return wrong_type(only.value(), "unit");
    return Spelling{key_of(only), false};
  }
  return wrong_type(v, "string or map");
}

// `from` maps a text to the enumeration and answers `unknown` for one it does not know, so an
// unfamiliar name is no error. "robot" as an agent kind gives `unknown` and sets `lost_spelling`.
// The text "unknown" does not set it, because `spelling` writes that same word and nothing is
// lost. {"robot":null} gives `unknown` without the mark.
template <class Enum, class From>
Read<Enum> read_enum(const json::Value& v, ReadContext& ctx, From from) {
  auto s = read_spelling(v);
  if (!s) return std::unexpected(std::move(s).error());
  const Enum e = from(s->text);
  // Marking recovers only spellings that stood as strings.
  if (e == Enum::unknown && s->is_string && s->text != "unknown") ctx.lost_spelling = true;
  return e;
}

// Stores a member that the calling reader has no field for. The value is searched in depth because
// its inner keys are not visited by any other reader.
void keep(Extra& extra, std::string_view key, const json::Value& value, ReadContext& ctx) {
  if (key == kPreserved || holds_preserved(value)) ctx.saw_preserved = true;
  // A copy in the default storage: the document's storage goes with the document.
  extra.insert_or_assign(std::string(key), json::Value(value, boost::json::storage_ptr()));
}

// Stores the result of a reader in a member, or leaves the enclosing function with the error. It
// contains a `return`, so it works only in functions whose result can be made from
// `std::unexpected`. `expr` is evaluated once, and the member keeps its former value on failure.
// The do/while form makes it a single statement, so it can stand in an if/else chain.
#define READ_INTO(member, expr)               \
  do {                                        \
    auto read_result_ = (expr);               \
    if (!read_result_)                        \
      return std::unexpected(std::move(read_result_).error()); \
    member = std::move(*read_result_);        \
  } while (0)

// Shows the pattern of the record readers: one pass over the members, a branch per known key,
// `keep` for the rest, and then a check that the required keys were met. The order of the members
// in the document has no influence on the fields.
Read<Attachment> read_attachment(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct Attachment");
  Attachment a;
  // Flags are needed because an absent member leaves the field at its initial value, which may
  // look the same as one that was read.
  bool has_n = false, has_path = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "n") {
      READ_INTO(a.n, read_u32(val));
      has_n = true;
    } else if (k == "path") {
      READ_INTO(a.path, read_string(val));
      has_path = true;
    } else {
      keep(a.extra, k, val, ctx);
    }
  }
  // Tested in a fixed order, so {} is reported as "missing field `n`" even though `path` is absent
  // too. A required key with the value null does not get this far: the field's reader refuses it
  // first.
  if (!has_n) return missing("n");
  if (!has_path) return missing("path");
  return a;
}

// `id`, `title`, `createdAt` and `status` are required; the other fields keep their initial values
// when absent. Unfamiliar members of an attachment go to that attachment's `extra`, not to the
// task's.
Read<Task> read_task(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct Task");
  Task t;
  bool has_id = false, has_title = false, has_created = false, has_status = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "id") {
      READ_INTO(t.id, read_string(val));
      has_id = true;
    } else if (k == "title") {
      READ_INTO(t.title, read_string(val));
      has_title = true;
    } else if (k == "details") {
      READ_INTO(t.details, read_string(val));
    } else if (k == "projectId") {
      READ_INTO(t.project_id, read_opt_string(val));
    } else if (k == "createdAt") {
      READ_INTO(t.created_at, read_i64(val));
      has_created = true;
    } else if (k == "status") {
      READ_INTO(t.status, read_enum<TaskStatus>(val, ctx, task_status_from));
      has_status = true;
    } else if (k == "agentId") {
      READ_INTO(t.agent_id, read_opt_string(val));
    } else if (k == "order") {
      READ_INTO(t.order, read_opt_i64(val));
    } else if (k == "attachments") {
      // The array check must come before `get_array()`, which needs a value of that kind. An empty
      // array is fine and leaves no attachments.
      if (!val.is_array()) return wrong_type(val, "a sequence");
      t.attachments.reserve(val.get_array().size());
      for (const json::Value& item : val.get_array()) {
        auto a = read_attachment(item, ctx);
        if (!a) return std::unexpected(std::move(a).error());
        t.attachments.push_back(std::move(*a));
      }
    } else {
      keep(t.extra, k, val, ctx);
    }
  }
  if (!has_id) return missing("id");
  if (!has_title) return missing("title");
  if (!has_created) return missing("createdAt");
  if (!has_status) return missing("status");
  return t;
}

// Serves the root's tasks, a project's tasks and `Task::list_from_value`. The order of the array
// is kept, and one bad task fails the whole list.
Read<std::vector<Task>> read_tasks(const json::Value& v, ReadContext& ctx) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<Task> out;
  out.reserve(v.get_array().size());
  for (const json::Value& item : v.get_array()) {
    auto t = read_task(item, ctx);
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

// `id`, `kind`, `label` and `createdAt` are required. A new field needs its own branch here; until
// then its member lands in `extra`. The optional readers accept null for their fields, while the
// boolean and plain string fields refuse it.
Read<Agent> read_agent(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct Agent");
  Agent a;
  bool has_id = false, has_kind = false, has_label = false, has_created = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "id") {
      READ_INTO(a.id, read_string(val));
      has_id = true;
    } else if (k == "kind") {
      READ_INTO(a.kind, read_enum<AgentKind>(val, ctx, agent_kind_from));
      has_kind = true;
    } else if (k == "label") {
      READ_INTO(a.label, read_string(val));
      has_label = true;
    } else if (k == "createdAt") {
      READ_INTO(a.created_at, read_i64(val));
      has_created = true;
    } else if (k == "clonePath") {
      READ_INTO(a.clone_path, read_opt_string(val, "path string"));
    } else if (k == "portSlot") {
      READ_INTO(a.port_slot, read_opt_u32(val));
    } else if (k == "preserved") {
      READ_INTO(a.preserved, read_bool(val));
    } else if (k == "inPlace") {
      READ_INTO(a.in_place, read_bool(val));
    } else if (k == "baselinePending") {
      READ_INTO(a.baseline_pending, read_bool(val));
    } else if (k == "order") {
      READ_INTO(a.order, read_opt_i64(val));
    } else if (k == "baselineFingerprint") {
      READ_INTO(a.baseline_fingerprint, read_fingerprints(val, ctx));
    } else if (k == "important") {
      READ_INTO(a.important, read_bool(val));
    } else if (k == "hostId") {
      READ_INTO(a.host_id, read_opt_string(val));
    } else if (k == "lastActiveAt") {
      READ_INTO(a.last_active_at, read_opt_i64(val));
    } else if (k == "model") {
      // `model`, `effort` and `permissionMode` are read as plain text, without a look at the
      // option tables. A name those tables do not list is thus kept as it stands and never sets
      // `lost_spelling`.
      READ_INTO(a.model, read_string(val));
    } else if (k == "effort") {
      READ_INTO(a.effort, read_string(val));
    } else if (k == "uiMode") {
      READ_INTO(a.ui_mode, read_enum<UiMode>(val, ctx, ui_mode_from));
    } else if (k == "claudeSessionId") {
      READ_INTO(a.claude_session_id, read_opt_string(val));
    } else if (k == "sessionHistory") {
      READ_INTO(a.session_history, read_string_list(val));
    } else if (k == "bare") {
      READ_INTO(a.bare, read_bool(val));
    } else if (k == "permissionMode") {
      READ_INTO(a.permission_mode, read_string(val));
    } else if (k == "targetLocked") {
      READ_INTO(a.target_locked, read_bool(val));
    } else if (k == "browserProfileId") {
      READ_INTO(a.browser_profile_id, read_opt_string(val));
    } else if (k == "preparation") {
      READ_INTO(a.preparation, read_opt_string(val));
    } else {
      keep(a.extra, k, val, ctx);
    }
  }
  if (!has_id) return missing("id");
  if (!has_kind) return missing("kind");
  if (!has_label) return missing("label");
  if (!has_created) return missing("createdAt");
  return a;
}

// `id`, `alias`, `label` and `createdAt` are required. The lists of clones, sessions and projects
// must be arrays when present; null is refused for them.
Read<Host> read_host(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct Host");
  Host h;
  bool has_id = false, has_alias = false, has_label = false, has_created = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "id") {
      READ_INTO(h.id, read_string(val));
      has_id = true;
    } else if (k == "alias") {
      READ_INTO(h.alias, read_string(val));
      has_alias = true;
    } else if (k == "label") {
      READ_INTO(h.label, read_string(val));
      has_label = true;
    } else if (k == "createdAt") {
      READ_INTO(h.created_at, read_i64(val));
      has_created = true;
    } else if (k == "os") {
      READ_INTO(h.os, read_opt_string(val));
    } else if (k == "arch") {
      READ_INTO(h.arch, read_opt_string(val));
    } else if (k == "remoteBaseRoot") {
      READ_INTO(h.remote_base_root, read_opt_string(val, "path string"));
    } else if (k == "provisioned") {
      READ_INTO(h.provisioned, read_bool(val));
    } else if (k == "claudeAuthed") {
      READ_INTO(h.claude_authed, read_bool(val));
    } else if (k == "deployKeyInstalled") {
      READ_INTO(h.deploy_key_installed, read_bool(val));
    } else if (k == "remoteClaudePath") {
      READ_INTO(h.remote_claude_path, read_opt_string(val));
    } else if (k == "remoteMusePath") {
      READ_INTO(h.remote_muse_path, read_opt_string(val));
    } else if (k == "museAuthed") {
      READ_INTO(h.muse_authed, read_bool(val));
    } else if (k == "remoteCodexPath") {
      READ_INTO(h.remote_codex_path, read_opt_string(val));
    } else if (k == "codexAuthed") {
      READ_INTO(h.codex_authed, read_bool(val));
    } else if (k == "remoteMoshServerPath") {
      READ_INTO(h.remote_mosh_server_path, read_opt_string(val));
    } else if (k == "moshReachable") {
      // Null is treated like an absent member: the field keeps its initial value. A plain
      // `read_bool` would fail here.
      if (!val.is_null()) {
        READ_INTO(h.mosh_reachable, read_bool(val));
      }
    } else if (k == "orphanedClones") {
      READ_INTO(h.orphaned_clones, read_string_list(val, "path string"));
    } else if (k == "orphanedSessions") {
      READ_INTO(h.orphaned_sessions, read_string_list(val));
    } else if (k == "orphanedProjects") {
      READ_INTO(h.orphaned_projects, read_string_list(val));
    } else if (k == "seededProjects") {
      READ_INTO(h.seeded_projects, read_string_list(val));
    } else {
      keep(h.extra, k, val, ctx);
    }
  }
  if (!has_id) return missing("id");
  if (!has_alias) return missing("alias");
  if (!has_label) return missing("label");
  if (!has_created) return missing("createdAt");
  return h;
}

// `dev` and `ino` are required and differ in range: `dev` may be negative and remembers its
// signedness, `ino` must lie between 0 and 2^64-1. Null for `birthNs` leaves the field at its
// initial value.
Read<ProjectIdentity> read_identity(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct ProjectIdentity");
  ProjectIdentity id;
  bool has_dev = false, has_ino = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "dev") {
      READ_INTO(id.dev, read_device(val));
      has_dev = true;
    } else if (k == "ino") {
      READ_INTO(id.ino, read_u64(val));
      has_ino = true;
    } else if (k == "rootCommit") {
      READ_INTO(id.root_commit, read_opt_string(val));
    } else if (k == "birthNs") {
      if (!val.is_null()) {
        READ_INTO(id.birth_ns, read_u64(val));
      }
    } else {
      keep(id.extra, k, val, ctx);
    }
  }
  if (!has_dev) return missing("dev");
  if (!has_ino) return missing("ino");
  return id;
}

// Nested agents, tasks and the identity are read with the same context, so a mark set deep inside
// them is visible at the top. An error in one agent fails the project, and with it the workspace.
Read<Project> read_project(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct Project");
  Project p;
  bool has_id = false, has_name = false, has_path = false, has_agents = false, has_created = false;
  bool has_tasks = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "id") {
      READ_INTO(p.id, read_string(val));
      has_id = true;
    } else if (k == "name") {
      READ_INTO(p.name, read_string(val));
      has_name = true;
    } else if (k == "path") {
      READ_INTO(p.path, read_string(val, "path string"));
      has_path = true;
    } else if (k == "agents") {
      if (!val.is_array()) return wrong_type(val, "a sequence");
      p.agents.reserve(val.get_array().size());
      for (const json::Value& item : val.get_array()) {
        auto a = read_agent(item, ctx);
        if (!a) return std::unexpected(std::move(a).error());
        p.agents.push_back(std::move(*a));
      }
      has_agents = true;
    } else if (k == "createdAt") {
      READ_INTO(p.created_at, read_i64(val));
      has_created = true;
    } else if (k == "available") {
      READ_INTO(p.available, read_bool(val));
    } else if (k == "tasks" || k == "todos") {
      // "todos" is the older name of the same member.
      if (has_tasks) return duplicate("tasks");
      READ_INTO(p.tasks, read_tasks(val, ctx));
      has_tasks = true;
    } else if (k == "baselineGlobs") {
      READ_INTO(p.baseline_globs, read_string_list(val));
    } else if (k == "promoteIgnoreGlobs") {
      READ_INTO(p.promote_ignore_globs, read_string_list(val));
    } else if (k == "managedBase") {
      READ_INTO(p.managed_base, read_bool(val));
    } else if (k == "baseBehindOrigin") {
      READ_INTO(p.base_behind_origin, read_bool(val));
    } else if (k == "seedNoLocalSource") {
      READ_INTO(p.seed_no_local_source, read_bool(val));
    } else if (k == "identity") {
      // Null has to be caught before `read_identity`, which accepts only an object.
      if (val.is_null()) {
        p.identity.reset();
      } else {
        READ_INTO(p.identity, read_identity(val, ctx));
      }
    } else if (k == "defaultBrowserProfileId") {
      READ_INTO(p.default_browser_profile_id, read_opt_string(val));
    } else {
      keep(p.extra, k, val, ctx);
    }
  }
  if (!has_id) return missing("id");
  if (!has_name) return missing("name");
  if (!has_path) return missing("path");
  if (!has_agents) return missing("agents");
  if (!has_created) return missing("createdAt");
  return p;
}

// `model` and `effort` are required once the object exists. An empty settings object therefore
// fails the whole workspace with "missing field `model`", while a workspace without settings is
// read.
Read<AgentDefaults> read_defaults(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct AgentDefaults");
  AgentDefaults d;
  bool has_model = false, has_effort = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "model") {
      READ_INTO(d.model, read_string(val));
      has_model = true;
    } else if (k == "effort") {
      READ_INTO(d.effort, read_string(val));
      has_effort = true;
    } else if (k == "uiMode") {
      READ_INTO(d.ui_mode, read_enum<UiMode>(val, ctx, ui_mode_from));
    } else if (k == "harness") {
      READ_INTO(d.harness, read_string(val));
    } else if (k == "museEffort") {
      READ_INTO(d.muse_effort, read_string(val));
    } else if (k == "defaultModels") {
      // The two maps take arbitrary keys with string values, so a name unfamiliar to the program
      // is stored there and not in `extra`.
      READ_INTO(d.default_models, read_string_map(val, ctx));
    } else if (k == "defaultEfforts") {
      READ_INTO(d.default_efforts, read_string_map(val, ctx));
    } else if (k == "autoResumeAtUsageLimit") {
      if (!val.is_null()) {
        READ_INTO(d.auto_resume_at_usage_limit, read_bool(val));
      }
    } else {
      keep(d.extra, k, val, ctx);
    }
  }
  if (!has_model) return missing("model");
  if (!has_effort) return missing("effort");
  return d;
}

Read<BrowserProfile> read_profile(const json::Value& v, ReadContext& ctx) {
  if (!v.is_object()) return wrong_type(v, "struct BrowserProfile");
  BrowserProfile b;
  bool has_id = false, has_name = false;
  for (const auto& m : v.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "id") {
      READ_INTO(b.id, read_string(val));
      has_id = true;
    } else if (k == "name") {
      READ_INTO(b.name, read_string(val));
      has_name = true;
    } else {
      keep(b.extra, k, val, ctx);
    }
  }
  if (!has_id) return missing("id");
  if (!has_name) return missing("name");
  return b;
}

// Runs a record reader over an array and keeps the order. `read_one` is called with an item and
// the context, and its result must convert to T; the first error ends the list and the items read
// so far are dropped.
template <class T, class ReadOne>
Read<std::vector<T>> read_list(const json::Value& v, ReadContext& ctx, ReadOne read_one) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.get_array().size());
  for (const json::Value& item : v.get_array()) {
    auto r = read_one(item, ctx);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// Words a value for the "found" half of an error text. Scalars are shown with their content,
// arrays and objects by shape alone, so the text does not grow with a nested value.
std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: {
      std::string text = fmt::format("{}", v.get_double());
      // fmt prints 3.0 as "3", which would look like an integer; the suffix makes it "3.0". The
      // letters in the search spare 1e+100, inf and nan, which need no suffix.
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case boost::json::kind::string:
      return "string " + json::quoted(view(v.get_string()));
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

// Searches arrays and objects in depth and stops at the first hit. For {"a":[{"_preserved":1}]} it
// goes through the object, the array and the inner object and returns true. Scalars and empty
// containers give false. The recursion is as deep as the value is nested.
bool holds_preserved(const json::Value& v) {
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& item : *a)
      if (holds_preserved(item)) return true;
    return false;
  }
  if (const json::Object* o = v.if_object()) {
    for (const auto& m : *o)
      if (key_of(m) == kPreserved || holds_preserved(m.value())) return true;
  }
  return false;
}

// Only `projects` is required, and an empty array satisfies it. The context may have been marked
// even when the result is an error, since the marks are set while reading. They are never cleared
// here, so a context used for two reads carries the marks of both.
Read<Workspace> read_workspace(const json::Value& root, ReadContext& ctx) {
  if (!root.is_object()) return wrong_type(root, "struct Workspace");
  Workspace w;
  bool has_projects = false;
  for (const auto& m : root.get_object()) {
    const std::string_view k = key_of(m);
    const json::Value& val = m.value();
    if (k == "schemaVersion") {
      READ_INTO(w.schema_version, read_u32(val));
    } else if (k == "projects") {
      READ_INTO(w.projects, read_list<Project>(val, ctx, read_project));
      has_projects = true;
    } else if (k == "tasks") {
      READ_INTO(w.tasks, read_tasks(val, ctx));
    } else if (k == "hosts") {
      READ_INTO(w.hosts, read_list<Host>(val, ctx, read_host));
    } else if (k == "settings") {
      READ_INTO(w.settings, read_defaults(val, ctx));
    } else if (k == "browserProfiles") {
      READ_INTO(w.browser_profiles, read_list<BrowserProfile>(val, ctx, read_profile));
    } else {
      keep(w.extra, k, val, ctx);
    }
  }
  if (!has_projects) return missing("projects");
  return w;
}

}  // namespace detail

// --- Enumerations and the public readers --------------------------------------

std::string_view spelling(AgentKind kind) {
  // The texts here and in `agent_kind_from` must agree, so that a kind that is written and read
  // again stays the same. "unknown" has no line of its own there and still comes back as `unknown`
  // through the final return.
  switch (kind) {
    case AgentKind::claude: return "claude";
    case AgentKind::muse: return "muse";
    case AgentKind::codex: return "codex";
    case AgentKind::unknown: break;
  }
  return "unknown";
}

std::string_view spelling(UiMode mode) {
  switch (mode) {
    case UiMode::terminal: return "terminal";
    case UiMode::gui: return "gui";
    case UiMode::unknown: break;
  }
  return "unknown";
}

std::string_view spelling(TaskStatus status) {
  switch (status) {
    case TaskStatus::todo: return "todo";
    case TaskStatus::inprogress: return "inprogress";
    case TaskStatus::unknown: break;
  }
  return "unknown";
}

AgentKind agent_kind_from(std::string_view s) {
  if (s == "claude") return AgentKind::claude;
  if (s == "muse") return AgentKind::muse;
  if (s == "codex") return AgentKind::codex;
  return AgentKind::unknown;
}

UiMode ui_mode_from(std::string_view s) {
  if (s == "terminal") return UiMode::terminal;
  if (s == "gui") return UiMode::gui;
  return UiMode::unknown;
}

TaskStatus task_status_from(std::string_view s) {
  if (s == "todo" || s == "idea") return TaskStatus::todo;
  if (s == "inprogress") return TaskStatus::inprogress;
  return TaskStatus::unknown;
}

// The context exists only to satisfy the shared reader and is dropped on return. The caller sees
// `unknown` for an unfamiliar name but not whether a spelling was lost.
Read<AgentKind> agent_kind_from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_enum<AgentKind>(v, ctx, agent_kind_from);
}

Read<UiMode> ui_mode_from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_enum<UiMode>(v, ctx, ui_mode_from);
}

std::vector<std::string> default_baseline_globs() { return {".env*"}; }

// Like the `from_value` functions below, uses the same reader as a full workspace, so the required
// keys and error texts are identical. The marks for `_preserved` and lost spellings end with the
// local context; a caller that needs them has to use `read_workspace` with a context of its own.
Read<std::vector<Task>> Task::list_from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_tasks(v, ctx);
}

Read<Agent> Agent::from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_agent(v, ctx);
}

Read<Host> Host::from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_host(v, ctx);
}

Read<Project> Project::from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_project(v, ctx);
}

Read<AgentDefaults> AgentDefaults::from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_defaults(v, ctx);
}

Read<BrowserProfile> BrowserProfile::from_value(const json::Value& v) {
  detail::ReadContext ctx;
  return detail::read_profile(v, ctx);
}

}  // namespace workspace
