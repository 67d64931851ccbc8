/*
 * Serves the page's browser commands and builds the one Browser they share. A handler first gets
 * that Browser through bc_browser, then decodes its arguments, then calls into the browser
 * namespace and delivers one Answer. Opening and unloading run as jobs on the blocking pool, while
 * the view and tab commands finish in the calling thread. Setting an agent's profile goes to the
 * workspace store instead and needs no Browser. browser_services supplies the callbacks through
 * which the Browser reads the workspace, the theme and the app without knowing the command layer.
 */
#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "agents-plugin/base/lazy/values.hpp"
#include "agents-plugin/agent_browser/browser/nav_guard.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "json/buffered.hpp"
#include "kit/dirs.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;
using json::Kind;

// ---- arguments --------------------------------------------------------------

Arg<const json::Buffered*> bc_required(std::string_view command, std::string_view key, const Args& args) {
  // The returned pointer refers into args, so args must stay alive while a reader uses it.
  if (args.raw_body()) return std::unexpected(invalid_args(command, key, "the body is not a JSON object"));
  const ArgValue* found = args.find(key);
  if (!found) return std::unexpected(invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  return &found->value;
}

// Reads an integer that must fit 32 bits, although it is returned as 64. Both integer kinds are
// accepted: 2147483647 and -1 pass, 2147483648 is reported as an invalid value, and the string "1"
// as an invalid type.
Arg<std::int64_t> bc_delta(std::string_view command, std::string_view key, const Args& args) {
  auto v = bc_required(command, key, args);
  if (!v) return std::unexpected(v.error());
  const json::Buffered& d = **v;
  if (d.kind() == Kind::uint && d.as_uint() <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int64_t>(d.as_uint());
  if (d.kind() == Kind::sint && d.as_sint() >= INT32_MIN && d.as_sint() <= INT32_MAX) return d.as_sint();
  if (d.kind() == Kind::uint || d.kind() == Kind::sint) {
    return std::unexpected(invalid_args(command, key, fmt::format("invalid value: {}, expected i32", describe_found(d))));
  }
  return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected i32", describe_found(d))));
}

// The error is bare text here; bc_tabs adds the command and the key once for the whole tab.
std::expected<std::string, std::string> bc_text(const json::Buffered& v) {
  if (v.kind() != Kind::string) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_found(v)));
  return std::string(v.as_string());
}

std::expected<bool, std::string> bc_flag(const json::Buffered& v) {
  if (v.kind() != Kind::boolean) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_found(v)));
  return v.as_bool();
}

// One tab: an object with id, url, title and active (other keys ignored,
// none twice), or the four in an array.
std::expected<browser::TabInput, std::string> bc_tab(const json::Buffered& v) {
  browser::TabInput tab;
  static constexpr std::string_view kKeys[] = {"id", "url", "title", "active"};
  // Stores one field by its position in kKeys. The array form uses the same positions, so the
  // order of kKeys is part of what the page may send: index 3 is the flag, the others are texts.
  auto set = [&](std::size_t i, const json::Buffered& value) -> std::expected<void, std::string> {
    if (i == 3) {
      auto b = bc_flag(value);
      if (!b) return std::unexpected(b.error());
      tab.active = *b;
      return {};
    }
    auto t = bc_text(value);
    if (!t) return std::unexpected(t.error());
    (i == 0 ? tab.id : i == 1 ? tab.url : tab.title) = std::move(*t);
    return {};
  };
  if (v.kind() == Kind::object) {
    bool given[4] = {};
    for (const json::Member& m : v.members()) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (m.key != kKeys[i]) continue;
        // Tested before the value is read, so {"id":"a","id":5} reports the duplicate and not the
        // wrong type of the second value.
        if (given[i]) return std::unexpected(fmt::format("duplicate field `{}`", kKeys[i]));
        if (auto ok = set(i, m.value); !ok) return std::unexpected(ok.error());
        given[i] = true;
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // The first gap in the order of kKeys is reported: an object holding only url fails with
      // missing field `id`.
      if (!given[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    }
    return tab;
  }
  if (v.kind() == Kind::array) {
    const auto items = v.items();
    // The length is checked first, so the loop below can index by position and no field is left at
    // its default.
    if (items.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct McpTabJson with 4 elements", items.size()));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto ok = set(i, items[i]); !ok) return std::unexpected(ok.error());
    }
    return tab;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct McpTabJson", describe_found(v)));
}

// One bad tab fails the whole list, so the tabs are never synced in part. An empty array is valid
// and gives an empty list.
Arg<std::vector<browser::TabInput>> bc_tabs(std::string_view command, std::string_view key, const Args& args) {
  auto v = bc_required(command, key, args);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind() != Kind::array) {
    return std::unexpected(invalid_args(command, key, fmt::format("invalid type: {}, expected a sequence", describe_found(**v))));
  }
  std::vector<browser::TabInput> out;
  for (const json::Buffered& item : (*v)->items()) {
    auto tab = bc_tab(item);
    if (!tab) return std::unexpected(invalid_args(command, key, tab.error()));
    out.push_back(std::move(*tab));
  }
  return out;
}

// Copies the numbers unrounded; bc_browser_open has them rounded later by round_bounds.
browser::RawBounds bc_bounds(const Bounds& b) { return browser::RawBounds{b.x, b.y, b.width, b.height}; }

// On null the handlers return without delivering anything themselves. The first successful call
// creates the Browser, because app_browser builds it on demand.
std::shared_ptr<browser::Browser> bc_browser(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return nullptr;
  return app_browser(app, *state);
}

// `job` on the blocking pool; a job that throws answers "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<void> bc_blocking(api::Invocation& invocation, std::string_view command, Job job) {
  // Holds only a view of the command name, which must outlast the job; the callers pass string
  // literals.
  auto failed = [command](std::string_view what) { return fmt::format("{} task failed to join: {}", command, what); };
  // The coroutine is suspended here while the job runs. The resolver is used only after it
  // resumes, so the invocation has to live until then.
  Answer answer = co_await blocking_answer(std::move(job), failed);
  std::move(answer).deliver(invocation.resolver);
}

// ---- browser_open ---------------------------------------------------------

// The arguments of the view commands, each command's in its table's order.
struct BcArgs {
  // One struct serves the five tables below. A field that a command's table does not name keeps
  // its default, so a handler should read only the fields its own table lists.
  std::string project_id;
  std::string agent_id;
  std::string tab_id;
  std::string url;
  Bounds bounds;
  bool navigate = false;
  // Within the 32-bit range, as bc_delta leaves it.
  std::int64_t delta = 0;
  bool on = false;
  std::vector<browser::TabInput> tabs;
};
constexpr auto kBcOpen = arg_table(arg("projectId", &BcArgs::project_id), arg("agentId", &BcArgs::agent_id),
                                   arg("tabId", &BcArgs::tab_id), arg("url", &BcArgs::url),
                                   arg("bounds", &BcArgs::bounds), arg("navigate", &BcArgs::navigate));
// The third argument names the reader for a field, here bc_delta for its range check; kBcTabsSync
// does the same with bc_tabs.
constexpr auto kBcHistory = arg_table(arg("agentId", &BcArgs::agent_id), arg("tabId", &BcArgs::tab_id),
                                      arg("delta", &BcArgs::delta, &bc_delta));
constexpr auto kBcBounds = arg_table(arg("agentId", &BcArgs::agent_id), arg("bounds", &BcArgs::bounds));
constexpr auto kBcFullscreen =
    arg_table(arg("agentId", &BcArgs::agent_id), arg("tabId", &BcArgs::tab_id), arg("on", &BcArgs::on));
constexpr auto kBcTabsSync = arg_table(arg("agentId", &BcArgs::agent_id), arg("projectId", &BcArgs::project_id),
                                       arg("tabs", &BcArgs::tabs, &bc_tabs));

asio::awaitable<void> bc_browser_open(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_open";
  auto b = bc_browser(app, invocation);
  if (!b) co_return;
  auto a = command_args(command, invocation, kBcOpen);
  if (!a) co_return;
  browser::OpenRequest request;
  request.project_id = std::move(a->project_id);
  request.agent_id = std::move(a->agent_id);
  request.tab_id = std::move(a->tab_id);
  request.url = std::move(a->url);
  request.bounds = bc_bounds(a->bounds);
  request.navigate = a->navigate;
  // Runs before anything is queued, so a refused request is answered at once and takes no pool
  // thread. On success it yields the URL and the profile that the job uses in place of the raw
  // request.url.
  auto checked = browser::browser_open_checks(*b, request);
  if (!checked) co_return invocation.resolver.error(std::move(checked.error()));
  // Taken before the job is queued, so time spent waiting for a pool thread counts as part of the
  // opening.
  const auto start = browser::Clock::now();
  // The job holds its own shared_ptr, copied request and checked values. It refers to nothing in
  // this coroutine's frame, and the Browser cannot go away while it runs.
  auto job = [b, request, url = std::move(checked->first), profile = std::move(checked->second), start]() {
    auto opened = browser::browser_open_blocking(*b, request.agent_id, request.tab_id, url, profile,
                                                 browser::round_bounds(request.bounds), request.navigate, start);
    return opened ? Answer::null() : Answer::error(std::move(opened.error()));
  };
  co_await bc_blocking(invocation, command, std::move(job));
}

// ---- unloads --------------------------------------------------------------

asio::awaitable<void> bc_browser_unload(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_unload";
  auto b = bc_browser(app, invocation);
  if (!b) co_return;
  auto texts = command_text_args(command, invocation, {"agentId", "reason"});
  if (!texts) co_return;
  auto job = [b, agent = (*texts)[0], reason = (*texts)[1]]() {
    // No result is looked at: the answer is null once unload_live returns, and only a throw turns
    // into an error.
    browser::unload_live(*b, agent, reason);
    return Answer::null();
  };
  co_await bc_blocking(invocation, command, std::move(job));
}

// The same unload as bc_browser_unload, but with the fixed reason "agentClosed" instead of one
// sent by the page.
asio::awaitable<void> bc_browser_close_all(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_close_all";
  auto b = bc_browser(app, invocation);
  if (!b) co_return;
  auto texts = command_text_args(command, invocation, {"agentId"});
  if (!texts) co_return;
  auto job = [b, agent = (*texts)[0]]() {
    browser::unload_live(*b, agent, "agentClosed");
    return Answer::null();
  };
  co_await bc_blocking(invocation, command, std::move(job));
}

// Reads no arguments, so whatever the page sends along is ignored.
asio::awaitable<void> bc_browser_unload_orphan(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_unload_orphan";
  auto b = bc_browser(app, invocation);
  if (!b) co_return;
  auto job = [b]() {
    browser::unload_orphan(*b);
    return Answer::null();
  };
  co_await bc_blocking(invocation, command, std::move(job));
}

// ---- view commands ----------------------------------------------------------

// A command on one tab (agentId, tabId) that answers null.
template <void (*Act)(browser::Browser&, std::string_view, std::string_view)>
void bc_tab_command(std::string_view command, api::App& app, api::Invocation& invocation) {
  // The Browser comes before the arguments, as in the other handlers, so even a call with bad
  // arguments may create it.
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto texts = command_text_args(command, invocation, {"agentId", "tabId"});
  if (!texts) return;
  // Act is fixed at compile time and returns nothing, so the command can fail only on the state or
  // the arguments, not on the tab.
  Act(*b, (*texts)[0], (*texts)[1]);
  Answer::null().deliver(invocation.resolver);
}

void bc_browser_reload(api::App& app, api::Invocation& invocation) {
  bc_tab_command<&browser::browser_reload>("browser_reload", app, invocation);
}

void bc_browser_stop(api::App& app, api::Invocation& invocation) {
  bc_tab_command<&browser::browser_stop>("browser_stop", app, invocation);
}

void bc_browser_history(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_history";
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto a = command_args(command, invocation, kBcHistory);
  if (!a) return;
  // The sign and size of delta go through unchanged; how far the tab can step is decided there,
  // and a refusal comes back as the error text.
  auto stepped = browser::browser_history(*b, a->agent_id, a->tab_id, a->delta);
  (stepped ? Answer::null() : Answer::error(std::move(stepped.error()))).deliver(invocation.resolver);
}

void bc_browser_set_bounds(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_set_bounds";
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto a = command_args(command, invocation, kBcBounds);
  if (!a) return;
  // Bounds go on as the page sent them, without the round_bounds step that browser_open applies.
  browser::browser_set_bounds(*b, a->agent_id, bc_bounds(a->bounds));
  Answer::null().deliver(invocation.resolver);
}

void bc_browser_load_state(api::App& app, api::Invocation& invocation) {
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto texts = command_text_args("browser_load_state", invocation, {"agentId", "tabId"});
  if (!texts) return;
  auto load = browser::browser_load_state(*b, (*texts)[0], (*texts)[1]);
  // Without a load state for this tab the page gets null, not an object with false flags.
  if (!load) return Answer::null().deliver(invocation.resolver);
  // Doubled braces print as single ones and fmt writes a bool as true or false, so a finished load
  // gives {"committed":true,"loading":false,"failed":false}. The failed key is a constant here.
  Answer::json(fmt::format(R"({{"committed":{},"loading":{},"failed":false}})", load->committed, load->loading))
      .deliver(invocation.resolver);
}

void bc_browser_fullscreen_flag(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_fullscreen_flag";
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto a = command_args(command, invocation, kBcFullscreen);
  if (!a) return;
  browser::browser_fullscreen_flag(*b, a->agent_id, a->tab_id, a->on);
  Answer::null().deliver(invocation.resolver);
}

// ---- tabs -------------------------------------------------------------------

void bc_browser_tabs_sync(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_tabs_sync";
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto a = command_args(command, invocation, kBcTabsSync);
  if (!a) return;
  // The agent goes before the project, the reverse of browser_open's table; both are texts, so
  // swapping them would still compile.
  auto synced = browser::browser_tabs_sync(*b, a->agent_id, a->project_id, a->tabs);
  (synced ? Answer::null() : Answer::error(std::move(synced.error()))).deliver(invocation.resolver);
}

void bc_browser_tabs_snapshot(api::App& app, api::Invocation& invocation) {
  auto b = bc_browser(app, invocation);
  if (!b) return;
  auto texts = command_text_args("browser_tabs_snapshot", invocation, {"agentId"});
  if (!texts) return;
  // Rendered to JSON only on success; otherwise the error text is the answer.
  auto snapshot = browser::browser_tabs_snapshot(*b, (*texts)[0]);
  (snapshot ? Answer::json(browser::tabs_snapshot_json(*snapshot)) : Answer::error(std::move(snapshot.error())))
      .deliver(invocation.resolver);
}

// ---- an agent's browser profile ------------------------------------------------

Answer bc_set_profile(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                      const std::string& profile_id) {
  {
    // A first look under the workspace lock alone, so that a plain refusal does not need the write
    // guard. It also sets the order of errors: an unknown project is reported ahead of an unknown
    // profile. The block ends the lock before lock_for_write is called, and the pointers found
    // here must not be used after it.
    auto ws = state.store().workspace.lock();
    workspace::Project* project = workspace::find_project(std::span(ws->projects), project_id);
    if (!project) return Answer::error("project not found");
    auto agent = std::find_if(project->agents.begin(), project->agents.end(),
                              [&](const workspace::Agent& a) { return a.id == agent_id; });
    if (agent == project->agents.end()) return Answer::error("agent not found");
    if (agent->ui_mode == workspace::UiMode::terminal) return Answer::error("agentOwnedElsewhere");
  }
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  // "default" is accepted without a record in browser_profiles; another id must match one exactly.
  if (profile_id != "default" &&
      std::none_of(ws.browser_profiles.begin(), ws.browser_profiles.end(),
                   [&](const workspace::BrowserProfile& p) { return p.id == profile_id; })) {
    return Answer::error("profileUnknown");
  }
  // Looked up again because the workspace may have changed between the two locks, and the earlier
  // pointers belonged to the first.
  workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
  if (!project) return Answer::error("project not found");
  auto agent = std::find_if(project->agents.begin(), project->agents.end(),
                            [&](const workspace::Agent& a) { return a.id == agent_id; });
  if (agent == project->agents.end()) return Answer::error("agent not found");
  agent->browser_profile_id = profile_id;
  // Rendered while the guard still protects the agent, after the new id is set, so the page sees
  // the updated record. It is sent only when the save succeeds; a failed save answers with its
  // error and logs nothing.
  auto written = agent_record_to_json(*agent);
  if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
  applog::info("browser.profile_set", fmt::format("agent={} profile={}", agent_id, profile_id));
  return Answer::written(std::move(written));
}

// Takes the state directly instead of going through bc_browser, so choosing a profile does not
// create the Browser.
void bc_gui_set_browser_profile(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto texts = command_text_args("gui_set_browser_profile", invocation, {"projectId", "agentId", "profileId"});
  if (!texts) return;
  bc_set_profile(*state, (*texts)[0], (*texts)[1], (*texts)[2]).deliver(invocation.resolver);
}

// The kind and the filled slot must agree: a sync row sets the third entry, an async row leaves it
// null and sets the fourth. The async rows are the handlers that wait for a pool job.
constexpr CommandRow kBrowserRows[] = {
    {"gui_set_browser_profile", ArmKind::sync, &bc_gui_set_browser_profile},
    {"browser_open", ArmKind::async, nullptr, &bc_browser_open},
    {"browser_unload", ArmKind::async, nullptr, &bc_browser_unload},
    {"browser_close_all", ArmKind::async, nullptr, &bc_browser_close_all},
    {"browser_unload_orphan", ArmKind::async, nullptr, &bc_browser_unload_orphan},
    {"browser_reload", ArmKind::sync, &bc_browser_reload},
    {"browser_stop", ArmKind::sync, &bc_browser_stop},
    {"browser_history", ArmKind::sync, &bc_browser_history},
    {"browser_set_bounds", ArmKind::sync, &bc_browser_set_bounds},
    {"browser_load_state", ArmKind::sync, &bc_browser_load_state},
    {"browser_fullscreen_flag", ArmKind::sync, &bc_browser_fullscreen_flag},
    {"browser_tabs_sync", ArmKind::sync, &bc_browser_tabs_sync},
    {"browser_tabs_snapshot", ArmKind::sync, &bc_browser_tabs_snapshot},
};

}  // namespace

// Builds the callbacks the Browser keeps. They hold a reference to app and a pointer to state, so
// both must outlive the Browser. The workspace callbacks take its lock for the length of one call
// and hand back copies, so no pointer into the workspace leaves the lock.
browser::Services browser_services(api::App& app, agents_plugin::AppState& state,
                                   std::shared_ptr<browser::WebviewHost> host) {
  browser::Services s;
  s.host = std::move(host);
  s.emit = [&app](std::string_view event, std::string payload) -> std::expected<void, std::string> {
    auto sent = app.emit(event, payload);
    if (!sent) return std::unexpected(sent.error());
    return {};
  };
  agents_plugin::AppState* st = &state;
  s.agent_profiles = [st](std::string_view project_id, std::string_view agent_id) {
    browser::AgentProfiles out;
    auto ws = st->store().workspace.lock();
    // Filled before the project is looked up, so the ids are returned even when the project is
    // unknown. An unknown agent in a known project gives project_found true, agent_found false and
    // the project's default.
    for (const auto& p : ws->browser_profiles) out.profile_ids.push_back(p.id);
    const workspace::Project* project = workspace::find_project(std::span(ws->projects), project_id);
    if (!project) return out;
    out.project_found = true;
    out.project_default = project->default_browser_profile_id;
    for (const auto& agent : project->agents) {
      if (agent.id != agent_id) continue;
      out.agent_found = true;
      out.agent_profile = agent.browser_profile_id;
      break;
    }
    return out;
  };
  s.agent_known = [st](std::string_view agent_id) {
    auto ws = st->store().workspace.lock();
    // Searches across the projects, since the caller has only the agent's id.
    return workspace::project_of_agent(ws->projects, agent_id) != nullptr;
  };
  s.agent_project = [st](std::string_view agent_id) -> std::optional<std::string> {
    auto ws = st->store().workspace.lock();
    const workspace::Project* project = workspace::project_of_agent(ws->projects, agent_id);
    if (project == nullptr) return std::nullopt;
    // Returns the id as an own string, because the project pointer is valid only while the lock is
    // held.
    return project->id;
  };
  s.theme_dark = [st] {
    // The theme flag has its own mutex, apart from the workspace lock.
    std::lock_guard lock(st->theme_dark_mutex);
    return st->theme_dark;
  };
  s.app_url = "vantory://localhost/";
  // named profiles only where their stores are apart; the views' user agent when one is known
  s.stores_isolated = lazy::named_profiles_supported();
  s.user_agent = lazy::browser_user_agent();
  return s;
}

// Returns the Browser that app manages, building it on the first call. Later calls return at the
// first line, so the services and the data folder are settled once for the run.
std::shared_ptr<browser::Browser> app_browser(api::App& app, agents_plugin::AppState& state) {
  if (auto b = app.state<browser::Browser>()) return b;
  std::filesystem::path root;
  // Without a data folder root stays an empty path and is passed on like that.
  if (auto dir = kit::data_dir_path(state.dirs())) root = *dir;
  auto host = browser::make_gtk_host(browser::app_main_thread(app), root);
  app.manage(std::make_shared<browser::Browser>(browser_services(app, state, std::move(host))));
  // Read back from app, so the caller shares the managed instance and not a separate one.
  return app.state<browser::Browser>();
}

// The span points at a constant table with static storage, so it stays valid for the whole run.
std::span<const CommandRow> browser_rows() { return kBrowserRows; }

}  // namespace gui
