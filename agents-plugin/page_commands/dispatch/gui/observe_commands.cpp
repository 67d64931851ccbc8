// The commands with which the page follows agent sessions it does not drive:
// which agents' engine frames reach it (observe, subscribe, unsubscribe), the
// replay of an agent's transcript (hydrate), the wait for a new thread to
// settle, the take-over of a thread from the other install, and the reads of
// the agent's header (session title) and command palette (local commands).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/session_title/session_title.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/page_commands/dispatch/gui/observe_commands.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace cc = corrald_client;
using agents_plugin::AppState;

Written take_outcome_to_json(const TakeThreadOutcome& o) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("outcome");
  w.string(o.outcome);
  if (o.reason) {
    w.key("reason");
    w.string(*o.reason);
  }
  w.key("peerTitle");
  if (o.peer_title) {
    w.string(*o.peer_title);
  } else {
    w.null();
  }
  w.end_object();
  // Writer errors are looked at once, after the last token, so a failure at an earlier key also
  // ends here. The partial text in out is then dropped and the caller gets only the error.
  if (!w.ok()) return std::unexpected(std::string("JSON error: the take outcome could not be written"));
  return out;
}

Written local_commands_to_json(const std::vector<LocalCommand>& commands) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  // An empty list still writes a complete array, so the page reads [] and not null.
  w.begin_array();
  for (const LocalCommand& c : commands) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("description");
    if (c.description) {
      w.string(*c.description);
    } else {
      w.null();
    }
    w.key("scope");
    w.string(c.scope);
    w.end_object();
  }
  w.end_array();
  if (!w.ok()) return std::unexpected(std::string("JSON error: the command list could not be written"));
  return out;
}

// Three results are possible: an error, a success holding an empty optional, and a success holding
// a number. An explicit 0 is a number here and stays distinct from an absent key.
Arg<std::optional<std::uint64_t>> before_byte_arg(std::string_view command, std::string_view key, const Args& args) {
  // A bytes payload has no keyed values, so it has to be refused before the lookup. Otherwise find
  // would be asked about a body that has no keys, and a wrong call could pass for one that left
  // the key out.
  if (args.raw_body())
    return std::unexpected(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  const ArgValue* v = args.find(key);
  if (!v || v->value.is_null()) return std::optional<std::uint64_t>();
  auto n = json::to_u64(v->value);
  if (!n) return std::unexpected(invalid_args(command, key, n.error().description));
  return std::optional<std::uint64_t>(*n);
}

void subscribe_every_time(const corrald_client::ClientPtr& client, std::string_view agent) {
  // Held in the order subscribed, link, subscribe_sent, as the pass after a
  // welcome holds them: before that welcome the pass sends it instead.
  std::shared_ptr<cc::CorraldIo> io;
  // The id is inserted and the decision to send is made under one hold of subscribed. Splitting
  // the two would let the pass after a welcome run in between, and the subscribe could be sent
  // twice or not at all.
  const bool send_now = client->subscribed.with([&](cc::IdSet& s) {
    cc::insert_id(s, agent);
    auto [link, generation] = client->current_link_and_generation();
    // The link must exist and its own generation must be the welcomed one. With a link of
    // generation 5 while welcomed_generation is still 4, this returns false and only the inserted
    // id remains for the later pass. Past this check the result of claim_subscribe is ignored,
    // which is what makes a repeated subscribe go out again.
    if (!link || client->welcomed_generation.load(std::memory_order_acquire) != generation) return false;
    (void)client->claim_subscribe(agent, generation);
    // The link is carried out of the lambda so that the send uses the very link whose generation
    // was just checked, not one that replaced it since.
    io = std::move(link);
    return true;
  });
  // Sent after the lock is released. The result is dropped, so a failed send is not reported to
  // the caller.
  if (send_now) (void)client->send_on(io, agent, protocol::Subscribe{});
}

void add_view(const corrald_client::ClientPtr& client, std::string_view agent) {
  // The lock on this client's counts spans the calls to the legacy and peer clients, so an add and
  // a drop on the same client cannot interleave halfway through the group.
  client->attached_views.with([&](cc::IdMap<std::uint32_t>& mine) {
    for (const cc::ClientPtr& c : client->legacy_clients()) c->attach_view(agent);
    for (const cc::ClientPtr& c : client->peer_clients()) c->attach_view(agent);
    // A new entry starts at 0 and is raised below, so the first view leaves a count of 1 and a
    // second one 2.
    auto [it, inserted] = mine.try_emplace(std::string(agent), 0);
    (void)inserted;
    // The count stops at UINT32_MAX; wrapping round to 0 would make an agent with open views look
    // as if it had none.
    if (it->second < UINT32_MAX) ++it->second;
  });
}

void drop_view(const corrald_client::ClientPtr& client, std::string_view agent) {
  client->attached_views.with([&](cc::IdMap<std::uint32_t>& mine) {
    for (const cc::ClientPtr& c : client->legacy_clients()) c->detach_view(agent);
    for (const cc::ClientPtr& c : client->peer_clients()) c->detach_view(agent);
    auto it = mine.find(agent);
    // A drop without an earlier add changes nothing here, though the legacy and peer clients have
    // already been told to detach by then.
    if (it == mine.end()) return;
    // A count of 2 becomes 1 and keeps its entry, while a count of 1 erases it. An entry in the
    // map therefore means at least one open view.
    if (it->second <= 1) {
      mine.erase(it);
    } else {
      --it->second;
    }
  });
}

namespace {

// ---- gui_observe -----------------------------------------------------------------

void gui_observe(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_observe";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto agents = command_arg<std::vector<std::string>>(kCmd, inv, "agentIds");
  if (!agents) return;
  for (const std::string& agent : *agents) {
    // A remote host without a client yet is skipped; its client subscribes
    // what it observes once it links.
    if (const cc::ClientPtr client = existing_corrald_for_agent(*state, agent)) cc::subscribe(client, agent);
  }
  // The answer is null even when some or all of the agents were skipped, so the page cannot tell
  // from it which ones are observed.
  inv.resolver.null();
}

// ---- gui_subscribe, gui_unsubscribe ---------------------------------------------------

void gui_subscribe(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_subscribe";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto agent = command_arg<std::string>(kCmd, inv, "agentId");
  if (!agent) return;
  // The result has two layers: an error with its own text, or a success that may still hold a null
  // client. Both must be ruled out before the client is used below.
  auto client = corrald_for_agent_id(*state, *agent);
  if (!client) return inv.resolver.error(std::move(client.error()));
  if (!*client) return inv.resolver.error("corrald not connected");
  // The view is counted before any subscribe goes out, so it is already on the books when the
  // engine's replay begins to arrive.
  add_view(*client, *agent);
  // Every view that opens gets the engine's replay of the agent's state.
  for (const cc::ClientPtr& c : (*client)->legacy_clients()) subscribe_every_time(c, *agent);
  for (const cc::ClientPtr& c : (*client)->peer_clients()) subscribe_every_time(c, *agent);
  // The client itself comes last, after its legacy and peer clients, and each of them decides
  // separately whether its link is ready for the send.
  subscribe_every_time(*client, *agent);
  inv.resolver.null();
}

void gui_unsubscribe(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_unsubscribe";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto agent = command_arg<std::string>(kCmd, inv, "agentId");
  if (!agent) return;
  // Only a client that already exists is used, since closing a view is no reason to make one. The
  // view count drops, but the agent stays in the client's subscribed set and nothing is sent to
  // the engine.
  if (const cc::ClientPtr client = existing_corrald_for_agent(*state, *agent)) drop_view(client, *agent);
  inv.resolver.null();
}

// ---- gui_hydrate -------------------------------------------------------------------

struct ObHydrate {
  std::string project_id;
  std::string agent_id;
  std::optional<std::uint64_t> before_byte;
};
// beforeByte needs its own reader because it may be missing or null.
constexpr auto kObHydrate =
    arg_table(arg("projectId", &ObHydrate::project_id), arg("agentId", &ObHydrate::agent_id),
              arg("beforeByte", &ObHydrate::before_byte, &before_byte_arg));

boost::asio::awaitable<void> gui_hydrate(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_hydrate";
  auto a = command_args(kCmd, inv, kObHydrate);
  if (!a) co_return;
  // The job owns the arguments by move because it runs away from this coroutine. The invocation is
  // not captured; it is answered only after the await, from the coroutine itself.
  auto job = [&app, a = std::move(*a)] {
    const auto state = job_state(app, kCmd);
    // The sessions service can be unset, so it is tested before each use and answered with
    // kNotBuilt.
    if (!state->services.sessions) return Answer::error(std::string(kNotBuilt));
    auto done = state->services.sessions->hydrate_blocking(app, *state, a.project_id, a.agent_id, a.before_byte);
    return done ? Answer::null() : Answer::error(std::move(done.error()));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_await_settled ------------------------------------------------------------------

boost::asio::awaitable<void> gui_await_settled(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_await_settled";
  auto agent = command_arg<std::string>(kCmd, inv, "agentId");
  if (!agent) co_return;
  // Taken before the job is handed over, so waited_ms also counts the time the job spent waiting
  // to be run.
  const auto started = std::chrono::steady_clock::now();
  const auto state = job_state(app, kCmd);
  // A shared pointer of its own keeps the latches alive for the whole wait, whatever happens to
  // the state meanwhile.
  std::shared_ptr<SettleLatches> latches = state->services.latches;
  if (!latches) {
    inv.resolver.error(std::string(kNotBuilt));
    co_return;
  }
  const std::chrono::milliseconds limit = state->services.settle_limit;
  auto job = [latches = std::move(latches), agent = std::move(*agent), limit, started] {
    const SettleWait outcome = latches->wait(agent, limit);
    // With no latch for the agent there was nothing to wait for, and no line is logged.
    if (outcome != SettleWait::no_latch) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      applog::info("gui.await_settled",
                   fmt::format("agent={} outcome={} waited_ms={}", enginelog::value(agent),
                               outcome == SettleWait::settled ? "settled" : "timedOut", waited.count()));
    }
    // Settled, timed out and no latch all answer null; only the log tells them apart.
    return Answer::null();
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_take_thread --------------------------------------------------------------------

boost::asio::awaitable<void> gui_take_thread(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_take_thread";
  auto agent = command_arg<std::string>(kCmd, inv, "agentId");
  if (!agent) co_return;
  auto job = [&app, agent = std::move(*agent)] {
    const auto state = job_state(app, kCmd);
    if (!state->services.sessions) return Answer::error(std::string(kNotBuilt));
    auto taken = state->services.sessions->take_thread_blocking(app, *state, agent);
    if (!taken) return Answer::error(std::move(taken.error()));
    // A take that completed is written as a record whatever its outcome text says; the error road
    // is only for a call that failed.
    return Answer::written(take_outcome_to_json(*taken));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

// ---- gui_session_title, gui_local_commands ----------------------------------------------

void gui_session_title(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_session_title";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto ids = command_text_args(kCmd, inv, {"projectId", "agentId", "sessionId"});
  if (!ids) return;
  // The ids come back in the order of the key list above, so the indexes here must follow any
  // change to it.
  auto title = session_title(*state, (*ids)[0], (*ids)[1], (*ids)[2]);
  if (!title) return inv.resolver.error(std::move(title.error()));
  // Having no title is not an error: the page gets null, and a string only when a title exists.
  if (!*title) return inv.resolver.null();
  std::move(Answer::written(json_string_response(**title))).deliver(inv.resolver);
}

void gui_local_commands(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_local_commands";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto ids = command_text_args(kCmd, inv, {"projectId", "agentId"});
  if (!ids) return;
  if (!state->services.sessions) return inv.resolver.error(std::string(kNotBuilt));
  auto commands = state->services.sessions->local_commands(*state, (*ids)[0], (*ids)[1]);
  if (!commands) return inv.resolver.error(std::move(commands.error()));
  std::move(Answer::written(local_commands_to_json(*commands))).deliver(inv.resolver);
}

// A sync row fills the first handler pointer and an async row the second, with the other left
// null. The kind and the filled pointer have to agree when a row is added.
const CommandRow kObserveRows[] = {
    {"gui_local_commands", ArmKind::sync, &gui_local_commands, nullptr},
    {"gui_observe", ArmKind::sync, &gui_observe, nullptr},
    {"gui_session_title", ArmKind::sync, &gui_session_title, nullptr},
    {"gui_subscribe", ArmKind::sync, &gui_subscribe, nullptr},
    {"gui_unsubscribe", ArmKind::sync, &gui_unsubscribe, nullptr},
    {"gui_await_settled", ArmKind::async, nullptr, &gui_await_settled},
    {"gui_hydrate", ArmKind::async, nullptr, &gui_hydrate},
    {"gui_take_thread", ArmKind::async, nullptr, &gui_take_thread},
};

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<const CommandRow> observe_rows() { return kObserveRows; }

}  // namespace gui
