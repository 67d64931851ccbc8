// Which surface an agent runs on and what the page may offer:
// `gui_switch_to_terminal`, `gui_reopen_as_gui`, `gui_capabilities` and
// `gui_harness_models`.
//
// The four are sync commands. The two whose bodies can wait long (the switch
// waits up to 15 s for the engine's release; a host's Codex models take a
// remote run of up to 600 s) hand their invocation to the runtime and run
// there on the blocking pool, so the vantory-ipc thread stays free for
// `gui_interrupt` and `gui_control_response`. Answers and their order are
// the same either way.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/launch/session_continuity/session_continuity.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/lazy/values.hpp"
#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/providers/codex/codex_models/probe.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "json/record.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace cc = corrald_client;

// ---- gui_switch_to_terminal --------------------------------------------------------

Answer switch_to_terminal_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                   std::string_view agent_id) {
  // The checks come first, then the interrupt and the release, then the store write, then the
  // clearing of run-time records. An unknown agent, a refusal or a missing client therefore
  // answers while the engine child and the stored record are still untouched.
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return Answer::error(std::move(snapshot.error()));
  std::string_view refusal;
  // The mode is tested before `bare`, so a bare agent outside gui mode gets `notAGuiAgent`;
  // `bareIsGuiOnly` is the answer for a bare agent that is in gui mode.
  if (snapshot->agent.ui_mode != workspace::UiMode::gui) refusal = "notAGuiAgent";
  else if (snapshot->agent.bare) refusal = "bareIsGuiOnly";
  if (!refusal.empty()) {
    applog::warn("gui.switch_refused", fmt::format("agent={} reason={}", agent_id, refusal));
    return Answer::error(std::string(refusal));
  }
  auto client = corrald_for_agent_id(state, agent_id);
  if (!client) return Answer::error(std::move(client.error()));
  (void)cc::send(*client, agent_id, protocol::ClientMsg{protocol::Interrupt{true}});
  // The interrupt's own result is dropped, because this outcome is the one that is judged. The
  // call blocks for up to `kReleaseWait`, and the cast needs the adapter's values to match those
  // of `cc::ReleaseOutcome`.
  const auto released =
      static_cast<cc::ReleaseOutcome>(command_adapters::release_engine_child(*client, agent_id, cc::kReleaseWait));
  // An unconfirmed release is logged but does not stop the switch: there is no return here, so the
  // record moves to terminal mode either way.
  if (released == cc::ReleaseOutcome::NotConfirmed) {
    applog::warn("gui.switch_release_timeout",
                 fmt::format("agent={} waited_s={}", agent_id,
                             std::chrono::duration_cast<std::chrono::seconds>(cc::kReleaseWait).count()));
  }
  // The store is opened after the wait, so this function holds no store handle while the engine
  // takes its time.
  auto store = store::Store::for_app(state, state.store());
  if (!store) return Answer::error(std::move(store.error().message));
  // The callback changes one field. The agent that comes back supplies both the log line and the
  // answer, so the page sees the stored record and not the snapshot taken before the wait.
  auto stored = write_agent(*store, project_id, agent_id, [](workspace::Agent& a) { a.ui_mode = workspace::UiMode::terminal; });
  // The clears below must stay behind this check. If the write fails, the agent is still a GUI
  // agent and keeps its turn, shells, tasks, usage limit and auto-continue state.
  if (!stored) return Answer::error(std::move(stored.error()));
  // The GUI side's run-time records go with it.
  (*client)->clear_turn(agent_id);
  (*client)->clear_shells(agent_id);
  (*client)->clear_agent_tasks(agent_id);
  (*client)->clear_usage_limit(agent_id);
  (*client)->clear_auto_continue(agent_id);
  applog::info("gui.switch_to_terminal",
               fmt::format("agent={} release={} session={}", agent_id, cc::release_outcome_word(released),
                           stored->claude_session_id ? "kept" : "none"));
  // Moved from here and no earlier, since the log line above still reads `claude_session_id`.
  return agent_answer(std::move(*stored));
}

// Shared by the sync arm and the coroutine, so an argument error names the same command whichever
// of them reads the arguments.
constexpr std::string_view kSwitchCmd = "gui_switch_to_terminal";

// The body on the runtime; the sync arm has read the arguments already.
boost::asio::awaitable<void> switch_to_terminal_async(api::App& app, api::Invocation& inv) {
  // The arguments are read again from the invocation, which is what travels to the runtime. A bare
  // `co_return` is enough on failure because the argument and state helpers have answered by then.
  auto texts = command_text_args(kSwitchCmd, inv, {"projectId", "agentId"});
  if (!texts) co_return;
  const auto state = command_state(app, inv);
  if (!state) co_return;
  // The job owns its strings and its own copy of the state pointer. The blocking function takes
  // string views, and these point into `texts`, which lives as long as the job does.
  auto job = [state, texts = std::move(*texts)] { return switch_to_terminal_blocking(*state, texts[0], texts[1]); };
  // The coroutine is suspended here while a pool thread waits. `inv` is a reference, so whoever
  // started the coroutine has to keep the invocation alive until the answer is delivered.
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// Argument and state errors answer at once; the switch itself goes to the
// runtime.
void gui_switch_to_terminal(api::App& app, api::Invocation& inv) {
  // Just the success of the read matters here; the values are dropped and read again in
  // `switch_to_terminal_async`.
  if (!command_text_args(kSwitchCmd, inv, {"projectId", "agentId"})) return;
  if (!command_state(app, inv)) return;
  // `inv` is given away here, so a check that answers through it has to come before this line.
  spawn_async(app, std::move(inv), &switch_to_terminal_async);
}

// ---- gui_reopen_as_gui -------------------------------------------------------------

void gui_reopen_as_gui(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_reopen_as_gui";
  auto texts = command_text_args(kCmd, inv, {"projectId", "agentId"});
  if (!texts) return;
  const auto state = command_state(app, inv);
  if (!state) return;
  const std::string& project_id = (*texts)[0];
  const std::string& agent_id = (*texts)[1];
  auto snapshot = snapshot_agent(*state, project_id, agent_id);
  if (!snapshot) return inv.resolver.error(std::move(snapshot.error()));
  // A reference into `snapshot`, which must outlive the decisions below. It may be older than the
  // record that `write_agent` later passes to its callback.
  const workspace::Agent& agent = snapshot->agent;
  // Agents on a host are turned away first: the tmux question below goes to the local transport,
  // which could not see a session running on another machine.
  if (agent.host_id) return inv.resolver.error("notAGuiAgent");
  auto alive = tmux::has_session(transport::Transport::local(), workspace::session_name(project_id, agent_id));
  // Two conditions: the query worked, and it found a session. A query that fails does not refuse
  // the reopening.
  if (alive && *alive) {
    applog::warn("gui.reopen_refused", fmt::format("agent={} reason=tui-alive", agent_id));
    return inv.resolver.error("tuiStillRunning");
  }
  // An empty `root` means no transcript folder is known, as for a bare agent without a config
  // directory. It is not an error; it rules out both the transcript check and the scan.
  std::optional<std::filesystem::path> root;
  if (agent.bare) {
    if (auto home = bare_config_dir(state->dirs())) root = transcript_root(true, home);
  } else {
    root = transcript_root(false, std::nullopt);
  }
  std::optional<std::filesystem::path> cwd;
  // Without a working directory `cwd` stays empty and the reopening goes on, but transcripts can
  // then be neither checked nor searched.
  if (auto c = spawn_cwd_for(agent, snapshot->project_path)) cwd = std::move(*c);
  std::optional<std::string> chosen;
  // `source` is for the log alone and names the route taken, not a success: an agent with no
  // stored id whose scan finds nothing is logged as `session=fresh source=transcript`.
  std::string_view source = "transcript";
  bool scan = true;
  if (agent.claude_session_id) {
    // The stored id is kept if its transcript is found, and also if `root` or `cwd` is unknown and
    // it cannot be checked. An id that was checked and has no transcript goes on to the scan.
    if (!root || !cwd || resume_if_transcript(*root, *cwd, agent.claude_session_id)) {
      chosen = agent.claude_session_id;
      source = "stash";
      scan = false;
    } else {
      applog::warn("gui.reopen_stash_unresolvable", fmt::format("agent={}", agent_id));
    }
  }
  // Reached with no stored id or with an unresolvable one. Say the record holds A and A has no
  // transcript: if the scan finds B, B replaces it; if it finds nothing, `chosen` stays empty and
  // the record keeps A.
  if (scan && root && cwd) {
    // Two tests, because the search itself can fail and a search that worked can still come back
    // with no session.
    if (auto found = recover_session_in(*state, agent_id, agent.created_at, *cwd, *root); found && *found)
      chosen = std::move(**found);
  }
  auto store = store::Store::for_app(*state, state->store());
  if (!store) return inv.resolver.error(std::move(store.error().message));
  auto stored = write_agent(*store, project_id, agent_id, [&](workspace::Agent& a) {
    a.ui_mode = workspace::UiMode::gui;
    // The comparison is with the record being written, not with the snapshot from before the tmux
    // and transcript work. An unchanged id skips `replace_session_id`, so keeping the stored id
    // does not count as a replacement.
    if (chosen && chosen != a.claude_session_id) workspace::replace_session_id(a, chosen);
  });
  if (!stored) return inv.resolver.error(std::move(stored.error()));
  applog::info("gui.reopen_as_gui", fmt::format("agent={} session={} source={}", agent_id,
                                                stored->claude_session_id ? "resumable" : "fresh", source));
  agent_answer(std::move(*stored)).deliver(inv.resolver);
}

// ---- gui_capabilities --------------------------------------------------------------

void gui_capabilities(api::App& app, api::Invocation& inv) {
  const auto state = command_state(app, inv);
  if (!state) return;
  std::vector<std::string> features;
  // Without a ready local client the list stays empty and `announced` answers false for whatever
  // it is asked, so Muse and Codex are reported as not ready until the link is up.
  if (const cc::ClientPtr local = state->local_client(); local && local->is_ready()) {
    if (auto f = local->ready_features()) features = std::move(*f);
  }
  auto announced = [&](std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
  };
  // Installation is looked up on the machine, apart from what the engine announces, so a harness
  // can be `installed` and yet not `daemonReady`.
  const MachineProbe probe;
  const bool muse = probe.binary_installed("muse");
  const bool codex = probe.binary_installed("codex");
  // Whether named profiles get stores of their own: the page shows its
  // profile controls only then; the browser, once made, says so.
  const auto browser = app.state<browser::Browser>();
  const bool isolated = browser ? browser->services.stores_isolated : lazy::named_profiles_supported();
  auto entry = [](std::string_view kind, bool installed, bool ready, bool workflow) {
    // Doubled braces are literal ones to fmt, and its `true` and `false` are valid JSON as they
    // stand. `kind` is not escaped, so it has to be a plain word like the three passed below.
    return fmt::format(R"({{"kind":"{}","installed":{},"daemonReady":{},"workflowControl":{}}})", kind, installed,
                       ready, workflow);
  };
  // Claude's entry is fixed, with no probe behind it, and Codex's workflow control is fixed at
  // false. The entries are finished JSON objects and go in unquoted.
  inv.resolver.json(fmt::format(
      R"({{"flavor":"stable","terminalSurface":false,"windowTitle":"Vantory","peerTitle":"Vantory Nightly","browserProfilesIsolated":{},"harnesses":[{},{},{}]}})",
      isolated, entry("claude", true, true, false),
      entry("muse", muse, announced("museMsp"), announced("museWorkflowControl")),
      entry("codex", codex, announced("codexAppServer"), false)));
}

// ---- gui_harness_models ------------------------------------------------------------

std::string json_text(std::string_view text) {
  // A text that cannot be turned into a JSON string becomes the bare word `null`, which keeps the
  // object around it parseable.
  auto q = json_string_response(text);
  return q ? std::move(*q) : std::string("null");
}

// Efforts belong to the harness, so their array is built once and repeated in each row, while the
// default effort is looked up per model. With the single effort `low`, a model without description
// or default gets `"sublabel":null,"efforts":["low"],"defaultEffort":null`.
std::string static_rows(const harness::Harness& h) {
  std::string efforts = "[";
  for (const harness::EffortRow& e : h.efforts()) {
    // A length above 1 means something already follows the opening bracket, so the first element
    // gets no comma and an empty list comes out as `[]`.
    if (efforts.size() > 1) efforts += ',';
    efforts += json_text(e.id);
  }
  efforts += ']';
  std::string rows = "[";
  for (const harness::ModelRow& m : h.models()) {
    if (rows.size() > 1) rows += ',';
    const std::string_view def = h.default_effort_for(m.id);
    rows += fmt::format(R"({{"value":{},"label":{},"sublabel":{},"efforts":{},"defaultEffort":{}}})", json_text(m.id),
                        json_text(m.label), m.description.empty() ? std::string("null") : json_text(m.description),
                        efforts, def.empty() ? std::string("null") : json_text(def));
  }
  rows += ']';
  return rows;
}

Answer codex_models_blocking(agents_plugin::AppState& state, const std::optional<std::string>& host_id) {
  const std::string host = host_id ? *host_id : std::string("local");
  std::expected<codex_models::Read, codex_models::ReadError> read;
  // Both branches either assign `read` or return, so its default value is not what gets answered.
  if (!host_id) {
    read = codex_models::read_local(state.probe_caches.codex_catalog);
  } else {
    auto endpoint = host_for_agent(state, *host_id);
    // A host that cannot be resolved is an error to the page, unlike a read that fails further
    // down.
    if (!endpoint) return Answer::error(std::move(endpoint.error()));
    read = codex_models::read_remote(state.probe_caches.codex_catalog,
                                     transport::Transport::ssh(endpoint->ssh_target, endpoint->control_path), host,
                                     codex_models::kProgram);
  }
  // Logged before the result is tested, so a failed read leaves its trace too.
  codex_models::log_read(host, read);
  // A failed read is answered as an empty live list with a null version, so the page gets the same
  // shape in both cases.
  if (!read) return Answer::json(R"({"rows":[],"source":"live","version":null})");
  return Answer::json(fmt::format(R"({{"rows":{},"source":"live","version":{}}})", codex_models::rows_json(read->rows),
                                  json_text(read->version)));
}

constexpr std::string_view kModelsCmd = "gui_harness_models";

// The Codex list on the runtime; the sync arm has read the arguments already.
boost::asio::awaitable<void> codex_models_async(api::App& app, api::Invocation& inv) {
  // Two layers of optional: the outer one is empty if the argument could not be read, the inner
  // one if no host was given. A missing host means this machine and must not end the coroutine.
  auto host_id = command_arg<std::optional<std::string>>(kModelsCmd, inv, "hostId");
  if (!host_id) co_return;
  const auto state = command_state(app, inv);
  if (!state) co_return;
  auto job = [state, host_id = std::move(*host_id)] { return codex_models_blocking(*state, host_id); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// Static lists answer at once; Codex's live list, which may run on a host,
// goes to the runtime.
struct SfModels {
  std::string kind;
  std::optional<std::string> host_id;
};
// `hostId` is in the table so that a malformed value is answered in the sync arm; the value itself
// is read again on the runtime.
constexpr auto kSfModels = arg_table(arg("kind", &SfModels::kind), arg("hostId", &SfModels::host_id));

void gui_harness_models(api::App& app, api::Invocation& inv) {
  {
    // The inner scope ends the parsed arguments before `inv` is moved away below.
    auto a = command_args(kModelsCmd, inv, kSfModels);
    if (!a) return;
    if (!command_state(app, inv)) return;
    // An unknown kind yields a null pointer, which has to be tested before `h` is used.
    const harness::Harness* h = harness::for_name(a->kind);
    if (!h) return inv.resolver.error("harnessInvalidValue");
    if (h->name() != "codex")
      return inv.resolver.json(fmt::format(R"({{"rows":{},"source":"static","version":null}})", static_rows(*h)));
  }
  spawn_async(app, std::move(inv), &codex_models_async);
}

const CommandRow kSurfaceRows[] = {
    {"gui_capabilities", ArmKind::sync, &gui_capabilities, nullptr},
    {"gui_harness_models", ArmKind::sync, &gui_harness_models, nullptr},
    {"gui_reopen_as_gui", ArmKind::sync, &gui_reopen_as_gui, nullptr},
    {"gui_switch_to_terminal", ArmKind::sync, &gui_switch_to_terminal, nullptr},
};

}  // namespace

// The array has static storage, so the span stays valid after the call.
std::span<const CommandRow> surface_rows() { return kSurfaceRows; }

}  // namespace gui
