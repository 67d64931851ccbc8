/*
 * Takes a decoded client message, decides how it is scheduled and runs its handler, which answers
 * through reply. dispatch picks the route from the message type, refuses agent messages without an
 * agent id, and then either awaits handle_request itself or packs the message as a job for the
 * agent's lane or the store lane. run_lane works through a lane's jobs one after another, so
 * messages behind a slow spawn or release keep their order. Handlers share the connection's
 * ConnState: subscriptions, the announced upload, the lanes and the send routes kept for the next
 * pong. Transcript and history reads go to spawn_background, so neither the caller nor a lane
 * waits for them.
 */
#include "engine/server/requests/dispatch.hpp"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/child/auto_continue.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/index.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/conn/upload.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/requests/handlers.hpp"
#include "engine/server/requests/history_tasks.hpp"
#include "engine/server/requests/hydrate_tasks.hpp"
#include "engine/server/requests/labels.hpp"
#include "engine/server/requests/routing.hpp"
#include "engine/server/requests/store_requests.hpp"
#include "engine/server/requests/subscriptions.hpp"
#include "engine/server/requests/welcome.hpp"
#include "engine/server_text/text.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::ClientMsg;

// How a request is scheduled.
enum class RequestRoute : std::uint8_t {
  at_once,         // needs no agent; handled at once
  agent,           // needs an agent; at once, or behind the agent's open lane
  agent_waits,     // needs an agent and may wait: always in the agent's lane
  agent_in_order,  // needs an agent but belongs to the connection's order (uploadBegin and its frame)
  store,           // the store lane
};

template <class T, class... Ts>
inline constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);

// A type named in no branch gets at_once, and handle_request passes an at_once type it does not
// know to handle_history, where std::get throws for anything but a history request. A new message
// type therefore needs both a route here and a branch in its handler.
template <class T>
constexpr RequestRoute route_for() {
  using namespace protocol;
  if constexpr (kOneOf<T, Spawn, Release, ReleaseIfIdle>) {
    return RequestRoute::agent_waits;
  } else if constexpr (std::is_same_v<T, UploadBegin>) {
    // Kept out of the agent's lane even when that lane is open: the upload's bytes follow on the
    // connection, and a queued begin would not yet have set pending_upload when they arrive.
    return RequestRoute::agent_in_order;
  } else if constexpr (kOneOf<T, UserMessage, Interrupt, ControlResponse, Subscribe, Unsubscribe, Hydrate,
                              SetPermissionMode, SetModel, SetEffort, SetAutoResume, Mcp, CodexConfig, RenameSession,
                              WorkflowCancel>) {
    return RequestRoute::agent;
  } else if constexpr (kOneOf<T, StoreSnapshot, StoreApply, StoreSubscribe, StoreMigrate>) {
    return RequestRoute::store;
  } else {
    return RequestRoute::at_once;
  }
}

RequestRoute route_of(const ClientMsg& msg) {
  // The decay is needed because `m` is a const reference; without it is_same_v would match no
  // message type and each message would be routed at_once.
  return std::visit([](const auto& m) { return route_for<std::decay_t<decltype(m)>>(); }, msg);
}

// ---- Replies ------------------------------------------------------------------------

// Without a live child the engine cannot tell which provider the agent uses
// now (it may have been switched since its last child): the words name none.
protocol::ServerMsg no_live_child() { return error_msg("noChild", "no live child for this agent"); }

// A failed child command: "childBusy" for the busy refusal, else "noChild".
protocol::ServerMsg command_error(const child::CommandError& error) {
  return error_msg(child::is_child_busy(error) ? "childBusy" : "noChild", child::display_text(error));
}

// Gives the message id back with the refusal, so the client can tell which of its messages was not
// taken.
protocol::ServerMsg refusal_error(const Refusal& refusal, std::optional<std::string> message_id) {
  return protocol::Error{std::string(refusal.code), refusal.message, std::nullopt, std::move(message_id)};
}

protocol::ServerMsg history_ack(std::string request_id, std::optional<std::string> error) {
  return protocol::HistoryAck{std::move(request_id), std::move(error)};
}

protocol::ServerMsg turn_idle_no_child() { return protocol::TurnIdle{true}; }

protocol::ServerMsg children_in_path(std::string path, std::vector<protocol::PathChild> children) {
  return protocol::ChildrenInPath{std::move(path), std::move(children)};
}

// ---- Per-agent requests ----------------------------------------------------------------

asio::awaitable<void> handle_subscribe(const DispatchContext& ctx, const std::string& agent) {
  ConnState& state = *ctx.state;
  // The request may have waited in a lane while the connection ended; nothing is subscribed for it
  // then.
  if (state.ended) co_return;
  // A new subscription replaces the old one (its forwarder ends with it).
  state.subscriptions.erase(agent);
  // Entered before the child is looked up, so the agent counts as subscribed even without a live
  // child; the client then gets a turn-idle answer and no replay.
  state.subscriptions.emplace(agent, Subscription{});
  const ChildPtr child = live_child(*ctx.shared, agent);
  if (!child) {
    enginelog::info("subscribe_no_child", "agent=" + enginelog::value(agent));
    co_await reply(ctx, agent, turn_idle_no_child());
    co_return;
  }
  // Subscribing comes before the replay frames are collected, so what the child sends between the
  // two steps falls to the forwarder and is not missed.
  subscribe_replaying(ctx.conn, state.subscriptions, agent, child, ctx.home);
  // the forwarder waits for the replay, however its sending ends
  std::shared_ptr<Forwarder> forwarder;
  // Takes a share of the forwarder of its own. The replies below suspend, and meanwhile another
  // request may replace or erase this subscription entry.
  if (const auto entry = state.subscriptions.find(agent); entry != state.subscriptions.end())
    forwarder = entry->second.forwarder;
  // Calls replay_sent from a destructor, so the forwarder is let go also when a reply throws or
  // the coroutine is dropped halfway. Without it the forwarder would go on waiting for a replay
  // that has ended.
  struct ReplaySent {
    std::shared_ptr<Forwarder> forwarder;
    ~ReplaySent() {
      if (forwarder) forwarder->replay_sent();
    }
  } sent{forwarder};
  // The frames are all built before the first one is sent, so the replay shows one moment of the
  // child and not a mix from between the sends.
  std::vector<protocol::ServerMsg> frames = replay_frames(child, connection_label(*ctx.conn));
  for (protocol::ServerMsg& frame : frames) co_await reply(ctx, agent, std::move(frame));
}

void handle_unsubscribe(const DispatchContext& ctx, const std::string& agent) {
  // An agent without a subscription is passed over silently; the request gets no reply in either
  // case.
  if (ctx.state->subscriptions.erase(agent) != 0) enginelog::debug("unsubscribe", "agent=" + enginelog::value(agent));
}

// Hands the text to the agent's child and notes which way it went for the next pong. Success has
// no reply of its own; a refusal is answered with the message's id.
asio::awaitable<void> handle_user_message(const DispatchContext& ctx, const std::string& agent,
                                          protocol::UserMessage msg) {
  const std::expected<child::SendRoute, Refusal> routed =
      route_user_message(*ctx.shared, agent, msg.content, connection_label(*ctx.conn), msg.message_id);
  // Only a message handled at once is the one right before the next ping.
  const bool at_once = !ctx.state->lanes.open(LaneKey::agent(agent));
  if (routed) {
    // A message run from a lane finds that lane still open, so it records nothing: its ping may
    // have been answered already, and a route stored now would end up in the pong of a later one.
    if (at_once) ctx.state->send_routes.insert_or_assign(agent, child::send_route_word(*routed));
    co_return;
  }
  // Drops the route of an earlier message, which the next pong would otherwise report as the route
  // of this refused one.
  if (at_once) ctx.state->send_routes.erase(agent);
  const Refusal& refused = routed.error();
  if (refused.code == "childBusy")
    enginelog::warn("user_message_refused", fmt::format("agent={} reason={}", enginelog::value(agent), refused.code));
  co_await reply(ctx, agent, refusal_error(refused, std::move(msg.message_id)));
}

// The pong of a ping: it carries where the user message right before it went.
protocol::Pong pong_for(ConnState& state, const std::optional<std::string>& agent) {
  protocol::Pong pong;
  if (!agent) return pong;
  // The route is handed out once. After a user message to a1, the first ping for a1 carries its
  // route and a second ping without a new message carries none.
  if (auto it = state.send_routes.find(*agent); it != state.send_routes.end()) {
    pong.send_route = std::string(it->second);
    state.send_routes.erase(it);
  }
  return pong;
}

asio::awaitable<void> handle_upload_begin(const DispatchContext& ctx, std::string agent, protocol::UploadBegin begin) {
  // A length of exactly kMaxUpload is accepted. A refused begin returns before pending_upload is
  // touched, so an upload announced earlier stays announced.
  if (begin.len > kMaxUpload) {
    co_await reply(ctx, std::move(agent),
                   upload_error(begin.upload_id, "uploadFailed", fmt::format("upload exceeds {} bytes", kMaxUpload)));
    co_return;
  }
  // Replaces an announced upload that never got its bytes.
  ctx.state->pending_upload =
      PendingUpload{std::move(agent), std::move(begin.filename), begin.len, std::move(begin.upload_id)};
}

// The requests that act on the agent's live child and answer only failures.
asio::awaitable<void> handle_child_command(const DispatchContext& ctx, const std::string& agent, ClientMsg& msg) {
  // Request ids are checked before the child is looked up, so an unusable id gets "badRequest"
  // whether or not the agent has a live child.
  if (auto* m = std::get_if<protocol::Mcp>(&msg)) {
    if (!check_request_id(m->request_id)) {
      co_await reply(ctx, agent, error_msg("badRequest", "invalid mcp request id"));
      co_return;
    }
  }
  // Handled apart from the commands below because its failures, a missing child included, go out
  // as codex_config_failure with the request id, so the client can match them to its request.
  if (auto* m = std::get_if<protocol::CodexConfig>(&msg)) {
    if (!check_request_id(m->request_id)) {
      co_await reply(ctx, agent, error_msg("badRequest", "invalid codex config request id"));
      co_return;
    }
    const ChildPtr child = live_child(*ctx.shared, agent);
    if (!child) {
      co_await reply(ctx, agent, codex_config_failure(m->request_id, "no live codex child for this agent"));
      co_return;
    }
    const child::CommandResult<void> done = child::codex_config(*child, m->request_id, m->op);
    if (!done) co_await reply(ctx, agent, codex_config_failure(m->request_id, child::display_text(done.error())));
    co_return;
  }

  const ChildPtr child = live_child(*ctx.shared, agent);
  if (!child) {
    co_await reply(ctx, agent, no_live_child());
    co_return;
  }
  // The branches below only note a failure, and a single reply at the end sends it. Success is
  // silent here.
  std::optional<protocol::ServerMsg> failed;
  if (auto* m = std::get_if<protocol::Interrupt>(&msg)) {
    if (auto done = child::interrupt(*child, m->cancel_queued); !done) failed = command_error(done.error());
  } else if (auto* m = std::get_if<protocol::ControlResponse>(&msg)) {
    const ControlOutcome outcome = route_control_response(*ctx.shared, agent, child, m->payload);
    // An answer to something already answered is logged and gets no error reply. Only
    // ControlFailed reaches the client.
    if (std::holds_alternative<ControlAlreadyAnswered>(outcome)) {
      log_info(*ctx.shared,
               fmt::format("control_response_dropped agent={} reason=alreadyAnswered", enginelog::value(agent)));
    } else if (const auto* f = std::get_if<ControlFailed>(&outcome)) {
      failed = command_error(f->error);
    }
  } else if (auto* m = std::get_if<protocol::SetPermissionMode>(&msg)) {
    if (auto done = child::set_permission_mode(*child, m->mode); !done) failed = command_error(done.error());
  } else if (auto* m = std::get_if<protocol::SetModel>(&msg)) {
    if (auto done = child::set_model(*child, m->model); !done) failed = command_error(done.error());
  } else if (auto* m = std::get_if<protocol::SetEffort>(&msg)) {
    // Every failure of the effort command counts as a missing child.
    if (auto done = child::set_effort(*child, m->level); !done)
      failed = error_msg("noChild", child::display_text(done.error()));
  } else if (auto* m = std::get_if<protocol::SetAutoResume>(&msg)) {
    // get() yields null while the io slot is not filled; the setting is then not passed on and no
    // reply is sent.
    if (boost::asio::io_context* const* io = ctx.shared->io.get()) child::set_auto_resume(**io, *child, m->enabled);
  } else if (auto* m = std::get_if<protocol::RenameSession>(&msg)) {
    if (auto done = child::rename_session(*child, m->title, m->remint); !done) failed = command_error(done.error());
  } else if (auto* m = std::get_if<protocol::WorkflowCancel>(&msg)) {
    if (!std::holds_alternative<child::Muse>(child->driver)) {
      failed = error_msg("notAMuseAgent", "workflow cancel is only for a muse thread");
    } else if (auto done = child::workflow_cancel(*child, m->run_id); !done) {
      failed = command_error(done.error());
    }
  } else if (auto* m = std::get_if<protocol::Mcp>(&msg)) {
    // A driver without mcp support is a "badRequest" with the reason given. A failure of the
    // command itself is reported as "noChild", without telling the busy refusal apart as
    // command_error does.
    if (auto why = child::mcp_unavailable_reason(child->driver)) {
      failed = error_msg("badRequest", *why);
    } else if (auto done = child::mcp(*child, m->request_id, m->op); !done) {
      failed = error_msg("noChild", child::display_text(done.error()));
    }
  }
  if (failed) co_await reply(ctx, agent, std::move(*failed));
}

// A Muse or Codex child (running or not) is asked through its driver; a Claude
// Code child, or none, is answered from the transcript files, unless the
// agent's last child was a Muse or Codex child: then there is nothing to read.
asio::awaitable<void> handle_hydrate(const DispatchContext& ctx, std::string agent, protocol::Hydrate request) {
  Shared& shared = *ctx.shared;
  // Uses lookup_agent and not live_child, because a child that has stopped but is still in the
  // table can be asked through its driver too.
  const ChildPtr child = lookup_agent(shared, agent);
  if (child && child::has_driver(child->driver)) {
    spawn_background(ctx, hydrate_live_child(request.before_byte, std::move(agent), child, ctx.conn));
    co_return;
  }
  if (!child) {
    // No child is in the table, but a remembered driver kind shows that no transcript files belong
    // to this agent. An empty Hydrated is sent so that the client's request still completes.
    if (const std::optional<std::string> kind = last_driver_for(shared, agent)) {
      log_info(shared, fmt::format("{}_hydrate agent={} items=0 reason=noChild", *kind, enginelog::value(agent)));
      protocol::ServerMsg empty = protocol::Hydrated{};
      co_await reply(ctx, std::move(agent), std::move(empty));
      co_return;
    }
  }
  // The candidates are given in this order: the id named in the request, the id of the child in
  // the table, then the id known for the agent.
  std::optional<std::string> session_id =
      first_present(std::move(request.session_id), child ? child::session_id(*child) : std::nullopt,
                    session_id_for(shared, agent), request.attributed_only);
  // The job owns copies of all it needs, the transcript root from the current settings included,
  // since the background task goes on after this coroutine and its references are gone.
  TranscriptHydrate job;
  job.agent_id = std::move(agent);
  job.cwd = std::move(request.cwd);
  job.session_id = std::move(session_id);
  job.projects_root = settings_snapshot(shared).transcripts_root;
  job.attributed_only = request.attributed_only;
  job.before_byte = request.before_byte;
  spawn_background(ctx, hydrate_transcript(std::move(job), ctx.conn));
}

// ---- Requests without an agent -----------------------------------------------------------

asio::awaitable<void> handle_children_by_path(const DispatchContext& ctx, std::string path) {
  // Resolving symbolic links is file work.
  auto job = [shared = ctx.shared, path] { return children_by_path(*shared, path); };
  // The job works on its own copy of the path, because the original is moved into the reply after
  // the wait. Awaiting the pool keeps the io thread free while the links are resolved.
  std::vector<protocol::PathChild> children = co_await runtime::blocking(std::move(job));
  enginelog::info("children_by_path", fmt::format("count={}", children.size()));
  co_await reply(ctx, std::nullopt, children_in_path(std::move(path), std::move(children)));
}

// A history request refused by its own reply kind, so the application's
// waiting request completes: "historyUnavailable" without an index,
// "badRequest" for an unusable request id.
protocol::ServerMsg history_refusal(const Shared& shared, const ClientMsg& msg) {
  const auto code = [&](const std::string& request_id) {
    // The index is tested first: without one the code is "historyUnavailable" even if the id is
    // unusable too.
    if (shared.history.filled() && !check_request_id(request_id)) return std::string("badRequest");
    return std::string("historyUnavailable");
  };
  if (const auto* m = std::get_if<protocol::HistoryQuery>(&msg))
    return history_results_refusal(m->request_id, code(m->request_id));
  if (const auto* m = std::get_if<protocol::HistoryRefresh>(&msg)) return history_ack(m->request_id, code(m->request_id));
  // Relies on being called with one of the three history requests; std::get throws for any other
  // type.
  const auto& m = std::get<protocol::HistoryPrepareReopen>(msg);
  return reopen_refusal(m.request_id, m.session_id, code(m.request_id));
}

asio::awaitable<void> handle_history(const DispatchContext& ctx, ClientMsg& msg) {
  // May be null when the engine has no index; request_ok is then false for every id and the
  // request ends in the refusal branch.
  std::shared_ptr<history::HistoryIndex> index = history_index(*ctx.shared);
  const auto request_ok = [&](const std::string& request_id) { return index && check_request_id(request_id); };
  // The type and the id are tested together, so a history request with an unusable id matches none
  // of the branches and falls through to the shared refusal at the end.
  if (auto* m = std::get_if<protocol::HistoryQuery>(&msg); m != nullptr && request_ok(m->request_id)) {
    spawn_background(ctx, history_query_task(std::move(m->request_id), std::move(m->query), std::move(m->cwd_prefixes),
                                             m->limit, std::move(index), ctx.conn));
  } else if (auto* m = std::get_if<protocol::HistoryRefresh>(&msg); m != nullptr && request_ok(m->request_id)) {
    // The acknowledgement says that the refresh was requested; the handler does not wait for it to
    // finish.
    index->request_refresh();
    co_await reply(ctx, std::nullopt, history_ack(std::move(m->request_id), std::nullopt));
  } else if (auto* m = std::get_if<protocol::HistoryPrepareReopen>(&msg); m != nullptr && request_ok(m->request_id)) {
    spawn_background(ctx, history_reopen_task(std::move(m->request_id), std::move(m->session_id),
                                              std::move(m->target_cwd), std::move(index), ctx.conn));
  } else {
    co_await reply(ctx, std::nullopt, history_refusal(*ctx.shared, msg));
  }
}

// Runs as a job of the connection's store lane, so store requests are handled one after another in
// the order sent: a snapshot asked for after an apply is taken after that apply. The message is
// taken by value because its parts are used across waits.
asio::awaitable<void> handle_store(const DispatchContext& ctx, ClientMsg msg) {
  if (auto* m = std::get_if<protocol::StoreSnapshot>(&msg)) {
    co_await handle_store_snapshot(std::move(m->request_id), ctx.conn, ctx.shared);
  } else if (auto* m = std::get_if<protocol::StoreApply>(&msg)) {
    co_await handle_store_apply(std::move(m->request_id), m->expect_revision, std::move(m->ops), ctx.conn, ctx.shared);
  } else if (auto* m = std::get_if<protocol::StoreMigrate>(&msg)) {
    co_await handle_store_migrate(std::move(*m), ctx.conn, ctx.shared);
  } else if (std::holds_alternative<protocol::StoreSubscribe>(msg)) {
    co_await store_subscribe(ctx.shared, ctx.conn, ctx.background);
  }
}

// ---- One request ----------------------------------------------------------------------------

asio::awaitable<void> handle_request(const DispatchContext& ctx, protocol::Envelope envelope) {
  // Refers into the envelope, which lives in this coroutine's frame. Handlers that take the
  // message by reference stay valid across their waits because each is awaited here.
  ClientMsg& msg = envelope.msg;
  switch (route_of(msg)) {
    case RequestRoute::store:
      co_await handle_store(ctx, std::move(msg));
      co_return;
    case RequestRoute::agent:
    case RequestRoute::agent_waits:
    case RequestRoute::agent_in_order: {
      // Dereferenced without a test: dispatch has already refused agent routes that carry no agent
      // id, and another caller would have to do the same.
      std::string agent = std::move(*envelope.agent_id);
      if (auto* m = std::get_if<protocol::Spawn>(&msg)) {
        co_await handle_spawn(ctx, std::move(agent), std::move(*m));
      } else if (std::holds_alternative<protocol::Release>(msg)) {
        co_await handle_release(ctx, std::move(agent));
      } else if (std::holds_alternative<protocol::ReleaseIfIdle>(msg)) {
        co_await handle_release_if_idle(ctx, std::move(agent));
      } else if (auto* m = std::get_if<protocol::UploadBegin>(&msg)) {
        co_await handle_upload_begin(ctx, std::move(agent), std::move(*m));
      } else if (auto* m = std::get_if<protocol::UserMessage>(&msg)) {
        co_await handle_user_message(ctx, agent, std::move(*m));
      } else if (std::holds_alternative<protocol::Subscribe>(msg)) {
        co_await handle_subscribe(ctx, agent);
      } else if (std::holds_alternative<protocol::Unsubscribe>(msg)) {
        handle_unsubscribe(ctx, agent);
      } else if (auto* m = std::get_if<protocol::Hydrate>(&msg)) {
        co_await handle_hydrate(ctx, std::move(agent), std::move(*m));
      } else {
        // Takes the remaining agent requests. A type routed to an agent but handled in neither
        // place gets an answer only when there is no live child.
        co_await handle_child_command(ctx, agent, msg);
      }
      co_return;
    }
    case RequestRoute::at_once:
      break;
  }

  if (std::holds_alternative<protocol::Ping>(msg)) {
    // The pong is built in a statement of its own because the next one moves the agent id away.
    protocol::Pong pong = pong_for(*ctx.state, envelope.agent_id);
    co_await reply(ctx, std::move(envelope.agent_id), std::move(pong));
  } else if (std::holds_alternative<protocol::Hello>(msg)) {
    // A repeated hello changes nothing recorded by the first one.
    co_await reply(ctx, std::nullopt, welcome(*ctx.shared));
  } else if (std::holds_alternative<protocol::RetireNow>(msg)) {
    // A repeated request is only logged; the client gets the same ShuttingDown answer as the first
    // time.
    if (!request_retire_now(*ctx.shared)) log_info(*ctx.shared, "retire_now_duplicate — already stopping");
    co_await reply(ctx, std::nullopt, protocol::ShuttingDown{});
  } else if (std::holds_alternative<protocol::ShutdownWhenIdle>(msg)) {
    request_retire_when_idle(*ctx.shared);
    co_await reply(ctx, std::nullopt, protocol::ShuttingDown{});
  } else if (auto* m = std::get_if<protocol::ChildrenByPath>(&msg)) {
    co_await handle_children_by_path(ctx, std::move(m->path));
  } else if (auto* m = std::get_if<protocol::BrowserResult>(&msg)) {
    browser_result(*ctx.shared, *ctx.conn, m->call_id, m->response);
  } else {
    // What is left among the at_once types are the three history requests.
    co_await handle_history(ctx, msg);
  }
}

// ---- Lanes ------------------------------------------------------------------------------------

asio::awaitable<void> run_lane(DispatchContext ctx, LaneKey key, LaneJob first) {
  // The context and key are taken by value: the lane outlives the call that started it, and its
  // jobs receive a reference to this copy of the context.
  std::optional<LaneJob> job(std::move(first));
  while (job) {
    // A failing job is logged and the lane goes on. If the exception left the loop, the jobs
    // queued behind it would have no coroutine to run them.
    try {
      co_await (*job)(ctx);
    } catch (const std::exception& e) {
      enginelog::warn("lane_job_failed", "err=" + enginelog::value(e.what()));
    } catch (...) {
      enginelog::warn("lane_job_failed", "err=unknown");
    }
    // Frees the finished job and the message it captured before the next one is fetched; the
    // assignment alone would fetch first and free afterwards.
    job.reset();
    job = ctx.state->lanes.next(key);
  }
}

// Holds the reader while the connection's lanes hold kLaneBacklog jobs; a
// connection that is going away is not held.
asio::awaitable<void> wait_for_lane_room(const DispatchContext& ctx) {
  Lanes& lanes = ctx.state->lanes;
  if (lanes.queued() < kLaneBacklog) co_return;
  // The receivers are made before the loop tests its conditions, so a job taken or a close between
  // the test and the wait still ends the wait.
  runtime::WatchReceiver<std::uint64_t> taken = lanes.taken();
  runtime::WatchReceiver<bool> teardown = ctx.conn->teardown_receiver();
  runtime::WatchReceiver<bool> closed = ctx.conn->closed_receiver();
  while (lanes.queued() >= kLaneBacklog && !teardown.get() && !closed.get()) {
    // The first change of the three ends the wait and cancels the other two. A wake-up does not
    // say that there is room, so the loop tests the backlog and both flags again.
    co_await (runtime::next_change(taken) || runtime::next_change(teardown) || runtime::next_change(closed));
  }
}

}  // namespace

asio::awaitable<void> reply(const DispatchContext& ctx, std::optional<std::string> agent, protocol::ServerMsg msg) {
  co_await send_to_conn(std::move(msg), ctx.conn, std::move(agent));
}

asio::awaitable<void> until_closed(runtime::WatchReceiver<bool>& done) {
  // Values that arrive are ignored; only the closing of the channel, seen as an empty result, ends
  // the wait. This suits signals like ClaimSpawnInProgress::done, which report their end by
  // closing. The receiver is taken by reference and must stay alive until then.
  for (;;) {
    const std::optional<bool> changed = co_await runtime::next_change(done);
    if (!changed) co_return;
  }
}

std::string not_implemented_message(std::string_view type) {
  return fmt::format("{} is not available in this build", type);
}

// An exception leaving the task is dropped without a log line, so a task has to report its own
// failures. It must also own its data, since the caller does not wait for it.
void spawn_background(const DispatchContext& ctx, asio::awaitable<void> task) {
  asio::co_spawn(ctx.background, std::move(task), [](std::exception_ptr) {});
}

void run_in_lane(const DispatchContext& ctx, LaneKey key, LaneJob job) {
  // try_open tests and opens in one step. The first job for a closed lane starts the lane's
  // coroutine; with the lane open the job is queued, and the running coroutine picks it up.
  if (!ctx.state->lanes.try_open(key)) {
    ctx.state->lanes.push(key, std::move(job));
    return;
  }
  asio::co_spawn(ctx.home, run_lane(ctx, std::move(key), std::move(job)), [](std::exception_ptr) {});
}

asio::awaitable<void> dispatch(protocol::Envelope envelope, DispatchContext& ctx) {
  const RequestRoute route = route_of(envelope.msg);
  // Store and at_once messages pass without an agent id; a ping, for instance, may name an agent
  // or not.
  if (route != RequestRoute::at_once && route != RequestRoute::store && !envelope.agent_id) {
    co_await reply(ctx, std::nullopt, error_msg("noAgentId", "message requires an agentId"));
    co_return;
  }
  // Left empty, the message is handled within this call. While a spawn of a1 runs in its lane, a
  // user message to a1 is queued behind it, but one to b1, whose lane is closed, is handled here
  // at once.
  std::optional<LaneKey> lane;
  if (route == RequestRoute::store) {
    lane = LaneKey::store_lane();
  } else if (route == RequestRoute::agent_waits || (route == RequestRoute::agent && ctx.state->lanes.any_open() &&
                                              ctx.state->lanes.open(LaneKey::agent(*envelope.agent_id)))) {
    lane = LaneKey::agent(*envelope.agent_id);
  }
  if (!lane) {
    co_await handle_request(ctx, std::move(envelope));
    co_return;
  }
  // Its ping is answered before it is handled: the pong must not carry the
  // route of a message before it.
  if (std::holds_alternative<protocol::UserMessage>(envelope.msg)) ctx.state->send_routes.erase(*envelope.agent_id);
  // Lanes may open or close during this wait, so run_in_lane asks again and does not rely on the
  // test above.
  co_await wait_for_lane_room(ctx);
  // The job owns the envelope and hands it on by move, so it can run once, which is why the lambda
  // is mutable. It takes its context from the lane when it runs, as the caller's `ctx` may be gone
  // by then.
  LaneJob job = [envelope = std::move(envelope)](const DispatchContext& c) mutable {
    return handle_request(c, std::move(envelope));
  };
  run_in_lane(ctx, std::move(*lane), std::move(job));
}

}  // namespace server
