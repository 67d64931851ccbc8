/*
 * Answers the page's commands for reading an agent's Claude Code settings, applying changes to
 * them and listing the known setting keys. Each handler is a coroutine that hands its blocking
 * work to a job, which returns JSON text, null or an error as the answer. Reading takes a snapshot
 * of the agent first, then uses either the local files or an SSH store; both routes end in the
 * same `read_in` call. The command table at the end ties the command names to the handlers.
 */
#include "agents-plugin/page_commands/dispatch/gui/claude_config_commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/claude_settings_apply.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/dispatch/gui/pool_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/view_rows.hpp"
#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "agents-plugin/providers/claude/claude_config_schema/schema_probe.hpp"
#include "agents-plugin/providers/claude/remote_settings/store.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/dirs.hpp"
#include "kit/user_home.hpp"
#include "kit/utf8.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace fs = std::filesystem;

namespace {

// Moves the strings out of `values`, which is taken by value for that purpose; order and count
// stay the same.
std::vector<ConfigEntry> cc_entries(std::vector<claude_config::ConfigValue> values) {
  std::vector<ConfigEntry> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back({std::move(v.key), std::move(v.value), std::move(v.source)});
  return out;
}

std::string cc_text(const fs::path& p) { return kit::lossy_utf8(p.native()); }

}  // namespace

std::expected<std::vector<ConfigEntry>, std::string> claude_config_read(
    agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
    const std::vector<std::string>& keys, const claude_config::StoragePaths& storage,
    const std::optional<fs::path>& home) {
  // Everything below works on this snapshot, so a change to the agent's record during the slow
  // file or SSH work does not affect the paths used here.
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const workspace::Agent& agent = snap->agent;
  if (!agent.host_id) {
    // A missing home folder is a success with no entries, not an error, so the caller gets an
    // empty list.
    if (!home) return std::vector<ConfigEntry>{};
    std::optional<std::string> work;
    if (auto cwd = spawn_cwd_for(agent, snap->project_path)) work = cc_text(*cwd);
    std::optional<std::string> bare;
    // `bare` stays empty for an ordinary agent, and also when a bare agent's folder cannot be
    // determined.
    if (agent.bare) {
      if (auto dir = bare_config_dir(state.dirs())) bare = cc_text(*dir);
    }
    const claude_config::LocalFs store;
    return cc_entries(claude_config::read_in(store, work, bare, cc_text(*home), keys, storage));
  }
  auto host = remote_host(state, *agent.host_id);
  if (!host) return std::unexpected(std::move(host.error()));
  const remote_settings::SshHost ssh{host->ssh_target, host->control_path};
  auto connected = remote_settings::RemoteStore::connect(ssh);
  if (!connected) {
    applog::warn("gui.config_remote", fmt::format("host={} outcome=failed error={}", enginelog::value(*agent.host_id),
                                                  enginelog::value(connected.error())));
    return std::unexpected(std::move(connected.error()));
  }
  remote_settings::RemoteStore& store = **connected;
  std::optional<std::string> work;
  // For an agent on a host the working directory is its clone path; without one `work` stays
  // empty.
  if (agent.clone_path) work = cc_text(*agent.clone_path);
  // Must be built from the same `work`, empty bare folder and home as the `read_in` call below, so
  // that the files fetched ahead are the ones it looks for.
  const auto paths = claude_config::settings_paths(store, work, std::nullopt, store.home());
  if (auto fetched = store.prefetch(paths); !fetched) return std::unexpected(std::move(fetched.error()));
  return cc_entries(claude_config::read_in(store, work, std::nullopt, store.home(), keys, storage));
}

namespace {

// The changes as [key, value] pairs of strings.
Arg<std::vector<ConfigChange>> cc_changes(std::string_view command, std::string_view key, const Args& args) {
  // The first malformed item refuses the whole list, so a batch is never applied in part because
  // of its shape. For example [["tips","false"]] gives one change, [["tips"]] fails on its length,
  // and [["tips",false]] fails because the value is a boolean and not a string.
  auto raw = command_arg_json(command, key, args);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const auto value = json::parse_value(raw->text);
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(invalid_args(command, key, reason));
  };
  // Text that is not valid JSON gets the same refusal as a value of another type. An empty array
  // passes and gives no changes.
  if (!value || !value->is_array()) return refuse("invalid type: expected a sequence of [key, value] pairs");
  std::vector<ConfigChange> changes;
  changes.reserve(value->as_array().size());
  for (const auto& item : value->as_array()) {
    const auto* pair = item.if_array();
    if (pair == nullptr || pair->size() != 2) return refuse("invalid length: expected a tuple of size 2");
    const auto* name = (*pair)[0].if_string();
    const auto* text = (*pair)[1].if_string();
    if (name == nullptr || text == nullptr) return refuse("invalid type: expected a string");
    changes.push_back({std::string(name->data(), name->size()), std::string(text->data(), text->size())});
  }
  return changes;
}

// Example: one key handed to the command line and a successful pass give
// {"forCli":["theme"],"persisted":true}. With no such keys, forCli is an empty array and not null.
Written cc_outcome_json(const ConfigOutcome& outcome) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("forCli");
  w.begin_array();
  for (const auto& key : outcome.for_cli) w.string(key);
  w.end_array();
  w.key("persisted");
  w.boolean(outcome.persisted);
  w.end_object();
  return out;
}

// Each row carries all its fields: an absent option list, label, storage list or default is
// written as null. The page can therefore tell an absent list (null) from an empty one ([]).
Written cc_schema_json(const std::vector<claude_config_schema::SchemaKey>& rows) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  const auto opt_list = [&w](const std::optional<std::vector<std::string>>& list) {
    if (!list) return w.null();
    w.begin_array();
    for (const auto& s : *list) w.string(s);
    w.end_array();
  };
  const auto opt_text = [&w](const std::optional<std::string>& text) { text ? w.string(*text) : w.null(); };
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object();
    w.key("key");
    w.string(row.key);
    w.key("options");
    opt_list(row.options);
    w.key("label");
    opt_text(row.label);
    w.key("storage");
    opt_list(row.storage);
    w.key("default");
    opt_text(row.default_value);
    w.end_object();
  }
  w.end_array();
  return out;
}

// The arguments of the two config commands, each command's in its table's order.
struct CcConfig {
  // The read command fills `keys` and `storage`, the apply command fills `changes`; the fields of
  // the other command keep their defaults.
  std::string project;
  std::string agent;
  std::vector<std::string> keys;
  std::optional<StringListMap> storage;
  std::vector<ConfigChange> changes;
};
constexpr auto kCcRead =
    arg_table(arg("projectId", &CcConfig::project), arg("agentId", &CcConfig::agent),
              arg("keys", &CcConfig::keys), arg("storage", &CcConfig::storage));
// `changes` needs its own parser, because its items are pairs and not plain strings.
constexpr auto kCcApply = arg_table(arg("projectId", &CcConfig::project), arg("agentId", &CcConfig::agent),
                                            arg("changes", &CcConfig::changes, &cc_changes));

boost::asio::awaitable<void> cc_claude_config(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_claude_config";
  auto a = command_args(kCmd, inv, kCcRead);
  if (!a) co_return;
  claude_config::StoragePaths paths;
  // Without a storage argument `paths` stays empty and is passed on like that.
  if (a->storage) {
    for (auto& [key, path] : *a->storage) paths.emplace(key, std::move(path));
  }
  // The lambda owns the keys and paths, so the job does not depend on the parsed arguments in `a`.
  auto body = [keys = std::move(a->keys), paths = std::move(paths)](agents_plugin::AppState& state, const Texts& texts) {
    auto entries = claude_config_read(state, texts[0], texts[1], keys, paths, kit::user_home());
    if (!entries) return Answer::error(std::move(entries.error()));
    return Answer::written(config_entries_to_json(*entries));
  };
  // The order is a contract with `body`, which reads the project from index 0 and the agent from
  // index 1.
  Texts texts{std::move(a->project), std::move(a->agent)};
  co_await texts_on_pool(app, inv, kCmd, std::move(texts), std::move(body));
}

boost::asio::awaitable<void> cc_claude_config_apply(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_claude_config_apply";
  auto a = command_args(kCmd, inv, kCcApply);
  if (!a) co_return;
  auto body = [changes = std::move(a->changes)](agents_plugin::AppState& state, const Texts& texts) {
    // `config_apply_blocking` takes the agent before the project, the reverse of
    // `claude_config_read`, hence index 1 before index 0. Both are string views, so the compiler
    // would not notice a swap.
    auto outcome = config_apply_blocking(state.dirs(), state, texts[1], texts[0], changes);
    if (!outcome) return Answer::error(std::move(outcome.error()));
    return Answer::written(cc_outcome_json(*outcome));
  };
  Texts texts{std::move(a->project), std::move(a->agent)};
  co_await texts_on_pool(app, inv, kCmd, std::move(texts), std::move(body));
}

// Takes no arguments and needs no agent, so it runs its own job on the blocking pool instead of
// going through `texts_on_pool`.
boost::asio::awaitable<void> cc_claude_config_schema(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_claude_config_schema";
  // `app` is captured by reference and used from the job, so it must outlive it. `kCmd` is static
  // and needs no capture.
  auto job = [&app] {
    const auto state = job_state(app, kCmd);
    auto data = kit::app_data_dir(state->dirs());
    if (!data) return Answer::error("no app data dir: " + data.error().describe());
    auto rows = claude_config_schema::current(*data, *data / "claude-config-probe");
    // Having no schema is answered with null and not with an error, unlike a missing data folder
    // above.
    if (!rows) return Answer::null();
    return Answer::written(cc_schema_json(*rows));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// Each name must stay equal to the `kCmd` in its handler, which is the name used there for
// argument parsing and for the job.
constexpr CommandRow kClaudeConfigRows[] = {
    {"gui_claude_config", ArmKind::async, nullptr, &cc_claude_config},
    {"gui_claude_config_apply", ArmKind::async, nullptr, &cc_claude_config_apply},
    {"gui_claude_config_schema", ArmKind::async, nullptr, &cc_claude_config_schema},
};

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const CommandRow> claude_config_rows() { return kClaudeConfigRows; }

}  // namespace gui
