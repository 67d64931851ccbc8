// The commands that drive a running agent session: send, spawn, workflow
// cancel (asynchronous, their work on the blocking pool), interrupt, control
// response and upload (synchronous, on the invoking thread; they only queue a
// message on the engine client's link). What the session then does reaches
// the page as the engine client's events, not as these commands' answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/page_commands/dispatch/gui/refusal_words.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_commands.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/upload_id.hpp"
#include "agents-plugin/page_commands/dispatch/gui/ui_patch.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/child/claude.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace cc = corrald_client;
using agents_plugin::AppState;

constexpr std::string_view kNotConnected = "corrald not connected";
constexpr std::string_view kAgentHeader = "x-vantory-agent-id";
constexpr std::string_view kFileHeader = "x-vantory-filename";
constexpr std::string_view kUploadHeader = "x-vantory-upload-id";

}  // namespace

Written spawn_outcome_to_json(const SpawnOutcome& o) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("cwd");
  w.string(o.cwd);
  w.key("resuming");
  w.boolean(o.resuming);
  w.key("bare");
  w.boolean(o.bare);
  if (o.bare_config_dir) {
    w.key("bareConfigDir");
    w.string(*o.bare_config_dir);
  }
  if (o.model) {
    w.key("model");
    w.string(*o.model);
  }
  if (o.effort) {
    w.key("effort");
    w.string(*o.effort);
  }
  w.key("heldByPeer");
  w.boolean(o.held_by_peer);
  w.key("settling");
  w.boolean(o.settling);
  w.key("peerTitle");
  if (o.peer_title) {
    w.string(*o.peer_title);
  } else {
    w.null();
  }
  w.end_object();
  if (!w.ok()) return std::unexpected(std::string("JSON error: the spawn outcome could not be written"));
  return out;
}

std::expected<void, std::string> workflow_cancel_with(bool is_muse, WorkflowCancelSink& sink, std::string_view agent,
                                                      std::string_view run_id) {
  std::string_view refusal;
  if (!is_muse) {
    refusal = "notAMuseAgent";
  } else if (!sink.workflow_control()) {
    refusal = "museWorkflowUnsupported";
  } else if (!sink.holds_child()) {
    refusal = "noChild";
  }
  const std::string fields = fmt::format("agent={} run={}", enginelog::value(agent), enginelog::value(run_id));
  if (!refusal.empty()) {
    applog::info("gui.workflow_cancel", fmt::format("{} sent=false outcome={}", fields, refusal));
    return std::unexpected(std::string(refusal));
  }
  auto done = sink.cancel_workflow(run_id);
  if (!done) {
    applog::warn("gui.workflow_cancel", fmt::format("{} sent=true outcome={}", fields, enginelog::value(done.error())));
    return done;
  }
  applog::info("gui.workflow_cancel", fields + " sent=true");
  return {};
}

RoutedCancel::RoutedCancel(corrald_client::ClientPtr client, std::string agent)
    : client_(std::move(client)), agent_(std::move(agent)) {}

corrald_client::ClientPtr RoutedCancel::holder() const {
  if (auto c = client_->legacy_holding_child(agent_)) return c;
  if (auto c = client_->peer_holding_child(agent_)) return c;
  return client_;
}

bool RoutedCancel::workflow_control() { return holder()->has_feature("museWorkflowControl"); }
bool RoutedCancel::holds_child() { return cc::has_live_child(client_, agent_); }
std::expected<void, std::string> RoutedCancel::cancel_workflow(std::string_view run_id) {
  return cc::cancel_workflow(*holder(), agent_, run_id);
}

namespace {

// ---- gui_send ------------------------------------------------------------------

struct ScSend {
  std::string agent_id;
  JsonArg content;
  std::optional<std::string> message_id;
};
constexpr auto kScSend = arg_table(arg("agentId", &ScSend::agent_id), arg("content", &ScSend::content),
                                     arg("messageId", &ScSend::message_id));

// The composer draft of `agent` in ui-state.json; none when it has none.
std::optional<std::string> sc_stored_draft(const kit::AppHandle& dirs, const std::string& agent) {
  const ui_state::UiState stored = ui_state::load(dirs);
  const auto it = stored.composer_drafts.find(agent);
  if (it == stored.composer_drafts.end()) return std::nullopt;
  return it->second;
}

// A sent message's draft goes with the send itself: the page's own clearing
// patch can be overtaken by a quit, and the draft would come back as unsent
// text. Only the draft tied to this message (or, tied to none, the one the
// send found) goes, judged under the file's lock; one typed since stays. The
// drop is made once the send is answered, in this process's patch turn.
struct ScSent {
  Answer answer;
  std::shared_ptr<agents_plugin::AppState> state;  // with a drop
  std::optional<ui_state::Patch> drop;
};

boost::asio::awaitable<void> gui_send(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_send";
  auto a = command_args(kCmd, inv, kScSend);
  if (!a) co_return;
  // An id the page made badly is dropped; the message still goes.
  std::optional<std::string> kept;
  if (a->message_id && valid_upload_id(*a->message_id)) kept = std::move(*a->message_id);
  auto job = [&app, agent = std::move(a->agent_id), content = std::move(a->content), kept = std::move(kept)]() mutable {
    const auto state = job_state(app, kCmd);
    if (!state->services.sessions) return ScSent{Answer::error(std::string(kNotBuilt)), nullptr, std::nullopt};
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return ScSent{Answer::error(std::move(store.error().message)), nullptr, std::nullopt};
    std::optional<std::string> draft = sc_stored_draft(state->dirs(), agent);
    const std::string message_id = kept.value_or("");
    auto sent = state->services.sessions->send_in(app, *state, *store, agent, std::move(content), std::move(kept));
    if (!sent) return ScSent{Answer::error(std::move(sent.error())), nullptr, std::nullopt};
    // with no draft found, the page's write tying it to this message may
    // still come: the drop remembers the message for it
    if (!draft && message_id.empty()) return ScSent{Answer::null(), nullptr, std::nullopt};
    ui_state::Patch drop;
    drop.sent.emplace(agent, ui_state::Patch::Sent{message_id, std::move(draft)});
    return ScSent{Answer::null(), state, std::move(drop)};
  };
  ScSent done = co_await runtime::blocking(std::move(job));
  std::move(done.answer).deliver(inv.resolver);
  if (!done.drop) co_return;
  auto dropped = co_await ui_patch_in_turn(std::move(done.state), std::move(*done.drop));
  (void)dropped;  // a failure is logged by the patch
}

// ---- gui_spawn -----------------------------------------------------------------

// A launch refused for the provider's program says so in words on the page;
// a local Codex signed out in its own. Every other refusal is its code.
std::string spawn_refusal_for_page(agents_plugin::AppState& state, std::string_view agent_id, std::string code) {
  if (code != "harnessNotInstalled" && code != "harnessLoginRequired") return code;
  std::optional<workspace::AgentKind> kind;
  bool local = true;
  {
    auto ws = state.store().workspace.lock();
    for (const auto& p : ws->projects) {
      for (const auto& a : p.agents) {
        if (a.id == agent_id && !kind) {
          kind = a.kind;
          local = !a.host_id.has_value();
        }
      }
    }
  }
  if (!kind) return code;
  const harness::Harness& h = harness::for_kind(*kind);
  std::optional<std::string> words;
  if (local && code == "harnessLoginRequired") words = login_status_words(h.binary());
  return spawn_refusal_text(code, h.display_name(), h.binary(), words);
}

boost::asio::awaitable<void> gui_spawn(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_spawn";
  auto ids = command_text_args(kCmd, inv, {"projectId", "agentId"});
  if (!ids) co_return;
  auto job = [&app, project = std::move((*ids)[0]), agent = std::move((*ids)[1])] {
    const auto state = job_state(app, kCmd);
    if (!state->services.sessions) return Answer::error(std::string(kNotBuilt));
    auto outcome = state->services.sessions->spawn_blocking(app, *state, project, agent);
    if (!outcome) return Answer::error(spawn_refusal_for_page(*state, agent, std::move(outcome.error())));
    return Answer::written(spawn_outcome_to_json(*outcome));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_workflow_cancel ---------------------------------------------------------

boost::asio::awaitable<void> gui_workflow_cancel(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_workflow_cancel";
  auto ids = command_text_args(kCmd, inv, {"agentId", "runId"});
  if (!ids) co_return;
  auto job = [&app, agent = std::move((*ids)[0]), run = std::move((*ids)[1])] {
    const auto state = job_state(app, kCmd);
    std::optional<workspace::AgentKind> kind;
    {
      auto ws = state->store().workspace.lock();
      for (const auto& p : ws->projects) {
        for (const auto& a : p.agents) {
          if (a.id == agent && !kind) kind = a.kind;
        }
      }
    }
    if (!kind) return Answer::error("agent not found");
    const cc::ClientPtr client = existing_corrald_for_agent(*state, agent);
    if (!client) return Answer::error(std::string(kNotConnected));
    RoutedCancel sink(client, agent);
    auto done = workflow_cancel_with(*kind == workspace::AgentKind::muse, sink, agent, run);
    return done ? Answer::null() : Answer::error(std::move(done.error()));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_interrupt ---------------------------------------------------------------

struct ScInterrupt {
  std::string agent_id;
  std::optional<bool> cancel_queued;
};
constexpr auto kScInterrupt =
    arg_table(arg("agentId", &ScInterrupt::agent_id), arg("cancelQueued", &ScInterrupt::cancel_queued));

void gui_interrupt(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_interrupt";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto a = command_args(kCmd, inv, kScInterrupt);
  if (!a) return;
  const std::string& agent = a->agent_id;
  const cc::ClientPtr client = existing_corrald_for_agent(*state, agent);
  if (!client) return inv.resolver.error(std::string(kNotConnected));
  protocol::Interrupt interrupt;
  interrupt.cancel_queued = a->cancel_queued.value_or(false);
  // The word is set before the frame goes: once it is out, the engine's answer
  // (a queued message's new turn, say) may come first and must not be undone.
  const std::optional<std::string_view> before = client->agent_status_word(agent);
  (void)cc::set_agent_status(*client, agent, "idle");
  if (auto sent = cc::send(client, agent, protocol::ClientMsg{interrupt}); !sent) {
    if (before) (void)cc::set_agent_status(*client, agent, *before);
    return inv.resolver.error(std::move(sent.error()));
  }
  client->clear_agent_tasks(agent);
  applog::info("gui.interrupt", "agent=" + enginelog::value(agent));
  inv.resolver.null();
}

// ---- gui_control_response ----------------------------------------------------------

// Takes the prompt `request_id` out of the client's open ones; what it took.
std::vector<cc::PendingControl> sc_forget_control(cc::CorraldClient& client, std::string_view agent,
                                                  std::string_view request_id) {
  return client.control_requests.with([&](cc::IdMap<std::vector<cc::PendingControl>>& m) {
    std::vector<cc::PendingControl> taken;
    auto it = m.find(agent);
    if (it == m.end()) return taken;
    std::erase_if(it->second, [&](const cc::PendingControl& p) {
      if (p.request_id != request_id) return false;
      taken.push_back(p);
      return true;
    });
    if (it->second.empty()) m.erase(it);
    return taken;
  });
}

// Puts back prompts an answer that could not be sent took out.
void sc_restore_control(cc::CorraldClient& client, std::string_view agent, std::vector<cc::PendingControl> taken) {
  if (taken.empty()) return;
  client.control_requests.with([&](cc::IdMap<std::vector<cc::PendingControl>>& m) {
    std::vector<cc::PendingControl>& list = m[std::string(agent)];
    for (auto& p : taken)
      if (std::find(list.begin(), list.end(), p) == list.end()) list.insert(list.begin(), std::move(p));
  });
}

struct ScControlResponse {
  std::string agent_id;
  JsonArg payload;
};
constexpr auto kScControlResponse =
    arg_table(arg("agentId", &ScControlResponse::agent_id), arg("payload", &ScControlResponse::payload));

void gui_control_response(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_control_response";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto a = command_args(kCmd, inv, kScControlResponse);
  if (!a) return;
  const std::string& agent = a->agent_id;
  const cc::ClientPtr client = existing_corrald_for_agent(*state, agent);
  if (!client) return inv.resolver.error(std::string(kNotConnected));
  std::optional<json::Value> payload = json::parse_value(a->payload.text);
  if (!payload) return inv.resolver.error(invalid_args(kCmd, "payload", "not a JSON value"));
  std::optional<std::string> request_id;
  if (auto id = wire::claude::sniff_control_response_id(*payload)) request_id = std::string(*id);
  protocol::ControlResponse response;
  response.payload = std::move(*payload);
  const cc::ClientPtr route = cc::route_for(client, agent);
  // The prompt is forgotten and the word set before the answer goes: once it
  // is out, the turn's end may come back first and must not be undone.
  std::vector<cc::PendingControl> taken_route, taken_client;
  if (request_id) {
    // The prompt was recorded by the client whose engine holds the child.
    taken_route = sc_forget_control(*route, agent, *request_id);
    if (route != client) taken_client = sc_forget_control(*client, agent, *request_id);
  }
  const std::optional<std::string_view> before = client->agent_status_word(agent);
  (void)cc::set_agent_status(*client, agent, "busy");
  if (auto sent = cc::send(client, agent, protocol::ClientMsg{std::move(response)}); !sent) {
    sc_restore_control(*route, agent, std::move(taken_route));
    if (route != client) sc_restore_control(*client, agent, std::move(taken_client));
    if (before) (void)cc::set_agent_status(*client, agent, *before);
    return inv.resolver.error(std::move(sent.error()));
  }
  inv.resolver.null();
}

// ---- gui_upload ----------------------------------------------------------------------

void gui_upload(api::App& app, api::Invocation& inv) {
  const auto state = command_state(app, inv);
  if (!state) return;
  const api::RawBody* body = inv.raw();
  const HeaderList headers = body ? HeaderList(body->headers) : HeaderList();
  auto agent = decoded_header(headers, kAgentHeader);
  if (!agent) return inv.resolver.error(std::move(agent.error()));
  auto file = decoded_header(headers, kFileHeader);
  if (!file) return inv.resolver.error(std::move(file.error()));
  // The upload id is optional: its header is read only when it is there.
  std::optional<std::string> upload_id;
  if (find_header(headers, kUploadHeader)) {
    auto upload = decoded_header(headers, kUploadHeader);
    if (!upload) return inv.resolver.error(std::move(upload.error()));
    auto id = valid_upload_id(*upload);
    if (!id) return inv.resolver.error(std::move(id.error()));
    upload_id = std::move(*id);
  }
  if (!body) return inv.resolver.error("gui_upload expects a raw body");
  // The engine ends the whole connection on a message this large.
  if (body->bytes.size() > cc::kMaxUploadBytes) return inv.resolver.error(std::string(cc::send_text::kUploadTooLarge));
  if (!state->services.sessions) return inv.resolver.error(std::string(kNotBuilt));
  std::vector<std::uint8_t> bytes = body->bytes;
  auto done = state->services.sessions->upload_to_daemon(*state, *agent, std::move(*file), std::move(bytes),
                                                         std::move(upload_id));
  if (!done) return inv.resolver.error(std::move(done.error()));
  inv.resolver.null();
}

const CommandRow kSessionRows[] = {
    {"gui_control_response", ArmKind::sync, &gui_control_response, nullptr},
    {"gui_interrupt", ArmKind::sync, &gui_interrupt, nullptr},
    {"gui_upload", ArmKind::sync, &gui_upload, nullptr},
    {"gui_send", ArmKind::async, nullptr, &gui_send},
    {"gui_spawn", ArmKind::async, nullptr, &gui_spawn},
    {"gui_workflow_cancel", ArmKind::async, nullptr, &gui_workflow_cancel},
};

}  // namespace

std::span<const CommandRow> session_rows() { return kSessionRows; }

}  // namespace gui
