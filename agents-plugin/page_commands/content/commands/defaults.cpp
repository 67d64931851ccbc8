// The defaults of new agents on the settings screen: `agent_defaults_get`
// answers the stored record (the auto-resume choice filled from Claude
// Code's settings files when the workspace has none), `agent_defaults_set`
// checks a new record against the harness tables, merges it into the stored
// one, saves it and, when the auto-resume choice changed, tells every engine
// that runs one of the agents and knows the choice.
//
// Both run on the invoking thread. The set holds the workspace's write guard
// from the check through the save; the pushes come after the guard is
// dropped, one agent after the other, and never hold a workspace lock.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/child/auto_continue.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/client_msg.hpp"
#include "json/record.hpp"

namespace commands {

namespace {

using gui::Answer;

constexpr std::string_view kRefused = "harnessInvalidValue";
constexpr std::string_view kPreservedKey = "_preserved";
constexpr std::string_view kAutoResumeFeature = "autoResume";
// Muse's default model, the key of its effort when "defaultModels" names none.
constexpr std::string_view kMuseDefaultModel = "muse-spark-1.3";

constexpr std::string_view kMuseEfforts[] = {"low", "medium", "high", "xhigh", "max", "minimal", "default"};
// The words a per-model effort may take; "ultra" is a model effort only.
constexpr std::string_view kModelEfforts[] = {"low",   "medium", "high",    "xhigh",
                                              "ultra", "max",    "minimal", "default"};

template <std::size_t N>
bool df_listed(const std::string_view (&words)[N], std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

bool df_has_model(const harness::Harness& h, std::string_view model) {
  for (const harness::ModelRow& row : h.models()) {
    if (row.id == model) return true;
  }
  return false;
}

// `defaults` (`key`) read as a record: an object whose keys each stand once,
// with "model" and "effort", every known key of its own type.
gui::Arg<workspace::AgentDefaults> df_read_defaults(std::string_view command, std::string_view key,
                                                    const gui::Args& args) {
  if (auto present = gui::command_arg_json(command, key, args); !present)
    return std::unexpected(std::move(present.error()));
  const json::Buffered& given = args.find(key)->value;
  if (given.kind() == json::Kind::object) {
    std::set<std::string_view> seen;
    for (const json::Member& m : given.members()) {
      if (!seen.insert(m.key).second)
        return std::unexpected(gui::invalid_args(command, key, fmt::format("duplicate field `{}`", m.key)));
    }
  }
  auto value = json::to_value(given);
  if (!value) return std::unexpected(gui::invalid_args(command, key, value.error().description));
  auto record = workspace::AgentDefaults::from_value(*value);
  if (!record) return std::unexpected(gui::invalid_args(command, key, record.error()));
  return std::move(*record);
}

// Whether `next` passes every check against `current`: the harness, the
// model, the effort, the Muse effort, then each default model and each
// default effort in key order. A value equal to the stored one is not checked.
bool df_valid(const workspace::AgentDefaults& next, const workspace::AgentDefaults& current) {
  const harness::Harness* named = harness::for_name(next.harness);
  // An unknown harness passes only when it is the one already stored.
  if (next.harness != current.harness && named == nullptr) return false;
  const harness::Harness& chosen = named != nullptr ? *named : harness::claude::instance();
  if (next.model != current.model && !df_has_model(chosen, next.model)) return false;
  if (next.effort != current.effort && !harness::effort_is_listed(chosen, next.effort)) return false;
  if (next.muse_effort != current.muse_effort && !df_listed(kMuseEfforts, next.muse_effort)) return false;
  for (const auto& [harness_id, model] : next.default_models) {
    const auto stored = current.default_models.find(harness_id);
    if (stored != current.default_models.end() && stored->second == model) continue;
    const harness::Harness* h = harness::for_name(harness_id);
    if (h == nullptr || !df_has_model(*h, model)) return false;
  }
  for (const auto& [model, effort] : next.default_efforts) {
    const auto stored = current.default_efforts.find(model);
    if (stored != current.default_efforts.end() && stored->second == effort) continue;
    if (!df_listed(kModelEfforts, effort)) return false;
  }
  return true;
}

template <class Map>
std::optional<std::string> df_entry(const Map& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The record stored for `next` over `current`: the maps merged (nothing
// removed), the model and efforts taken from them where they name one.
workspace::AgentDefaults df_merged(const workspace::AgentDefaults& next, const workspace::AgentDefaults& current) {
  workspace::AgentDefaults out = current;
  for (const auto& [k, v] : next.default_models) out.default_models.insert_or_assign(k, v);
  for (const auto& [k, v] : next.default_efforts) out.default_efforts.insert_or_assign(k, v);
  out.model = df_entry(out.default_models, "claude").value_or(next.model);
  out.effort = df_entry(out.default_efforts, out.model).value_or(next.effort);
  const std::string muse_model = df_entry(out.default_models, "muse").value_or(std::string(kMuseDefaultModel));
  out.muse_effort = df_entry(out.default_efforts, muse_model).value_or(next.muse_effort);
  out.harness = next.harness;
  if (next.ui_mode != workspace::UiMode::unknown) out.ui_mode = next.ui_mode;
  if (next.auto_resume_at_usage_limit) out.auto_resume_at_usage_limit = next.auto_resume_at_usage_limit;

  for (const auto& [k, v] : next.extra) {
    if (k != kPreservedKey) out.extra.insert_or_assign(k, v);
  }
  // Only the kept spelling of an unknown UI mode survives, and only while
  // the mode stays unknown.
  std::optional<json::Value> kept_mode;
  if (out.ui_mode == workspace::UiMode::unknown) {
    if (const auto it = current.extra.find(kPreservedKey); it != current.extra.end()) {
      if (const json::Object* o = it->second.if_object()) {
        if (const json::Value* mode = o->if_contains("uiMode")) kept_mode = *mode;
      }
    }
  }
  if (kept_mode) {
    json::Object only;
    only.emplace("uiMode", std::move(*kept_mode));
    out.extra.insert_or_assign(std::string(kPreservedKey), json::Value(std::move(only)));
  } else {
    out.extra.erase(std::string(kPreservedKey));
  }
  return out;
}

// Every agent id of the workspace, in project order and agent order.
std::vector<std::string> df_agent_ids(const workspace::Workspace& ws) {
  std::vector<std::string> ids;
  for (const auto& p : ws.projects) {
    for (const auto& a : p.agents) ids.push_back(a.id);
  }
  return ids;
}

// Tells each engine that runs one of `ids` and announced the auto-resume
// feature; a failed send is logged and the next agent still gets its turn.
void df_push_auto_resume(agents_plugin::AppState& state, const std::vector<std::string>& ids,
                         std::optional<bool> enabled) {
  std::size_t pushed = 0;
  for (const std::string& id : ids) {
    const corrald_client::ClientPtr client = gui::existing_corrald_for_agent(state, id);
    if (!client) continue;
    if (!corrald_client::has_live_child(client, id)) continue;
    if (!client->has_feature(kAutoResumeFeature)) continue;
    auto sent = corrald_client::send(client, id, protocol::ClientMsg{protocol::SetAutoResume{enabled}});
    if (sent) {
      ++pushed;
      continue;
    }
    applog::stamped(applog::Level::warn, "corrald.auto_resume_push_failed",
                    fmt::format("agent={} err={}", enginelog::value(id), enginelog::escaped(sent.error())));
  }
  applog::info("auto_resume_set",
               fmt::format("enabled={} live_agents={}", enabled.value_or(false) ? "true" : "false", pushed));
}

// Claude Code's own auto-resume setting as the user's settings files give it.
// Without a home folder its files are not read: an empty folder would make
// them relative to whatever directory the application runs in.
bool df_claude_auto_resume() {
  const std::optional<std::string> config_dir = auto_continue::config_dir(auto_continue::Overrides{});
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return auto_continue::enabled(home, config_dir);
  std::vector<std::string> files{std::string(auto_continue::kManagedSettings)};
  if (config_dir) files.push_back((std::filesystem::path(*config_dir) / "settings.json").string());
  return auto_continue::enabled_in(files);
}

Answer df_set(agents_plugin::AppState& state, const workspace::AgentDefaults& next) {
  std::vector<std::string> ids;
  std::optional<bool> resume;
  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return Answer::error(guard.error().text());
    workspace::Workspace& ws = guard->workspace();
    const workspace::AgentDefaults current = ws.settings;
    if (!df_valid(next, current)) {
      applog::warn("agent_defaults_set.refused",
                   fmt::format("harness={} model={} effort={} reason={}", enginelog::value(next.harness),
                               enginelog::value(next.model), enginelog::value(next.effort), kRefused));
      return Answer::error(std::string(kRefused));
    }
    ws.settings = df_merged(next, current);
    if (auto saved = store::save(*guard); !saved) {
      // The held copy goes back to what the file still says.
      ws.settings = current;
      return Answer::error(saved.error().text());
    }
    applog::info("agent_defaults_set",
                 fmt::format("harness={} model={} effort={}", enginelog::value(next.harness),
                             enginelog::value(next.model), enginelog::value(next.effort)));
    resume = ws.settings.auto_resume_at_usage_limit;
    if (resume != current.auto_resume_at_usage_limit) ids = df_agent_ids(ws);
  }
  if (!ids.empty()) df_push_auto_resume(state, ids, resume);
  return Answer::null();
}

void df_agent_defaults_set(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_defaults_set";
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  auto next = gui::command_arg<workspace::AgentDefaults>(command, invocation, "defaults", &df_read_defaults);
  if (!next) return;
  df_set(*state, *next).deliver(invocation.resolver);
}

void df_agent_defaults_get(api::App& app, api::Invocation& invocation) {
  auto state = gui::command_state(app, invocation);
  if (!state) return;
  workspace::AgentDefaults copy = state->store().workspace.lock()->settings;
  if (!copy.auto_resume_at_usage_limit) copy.auto_resume_at_usage_limit = df_claude_auto_resume();
  std::string out;
  out.reserve(128);
  copy.to_json(out);
  Answer::json(std::move(out)).deliver(invocation.resolver);
}

const gui::CommandRow kDefaultsRows[] = {
    {"agent_defaults_get", gui::ArmKind::sync, &df_agent_defaults_get, nullptr},
    {"agent_defaults_set", gui::ArmKind::sync, &df_agent_defaults_set, nullptr},
};

}  // namespace

std::span<const gui::CommandRow> defaults_rows() { return kDefaultsRows; }

}  // namespace commands
