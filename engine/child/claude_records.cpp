// The handling of one Claude Code output record, step by step in the order the
// steps must run: output clock, usage limits, session id, init record, turn
// start, replays, task trackers, prompts and turn end, control responses,
// forwarding, auto-continue.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "engine/child/claude.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/relay_pool.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/claude_records.hpp"
#include "json/members.hpp"
#include "kit/clock.hpp"

namespace wire::claude {
namespace {

using json::string_member;

std::string agent_field(const RecordContext& ctx) { return enginelog::value(ctx.agent_id); }

child::RequestIds request_ids(const RecordContext& ctx) { return child::RequestIds{ctx.pid, ctx.state.request_seq}; }

// Publishes a record (or what stands for it) as an `event`.
void publish_event(const RecordContext& ctx, child::RecordPtr record, std::shared_ptr<const std::string> raw) {
  protocol::Event event{std::move(record), std::move(raw)};
  if (ctx.pool != nullptr) {
    ctx.state.events->send(child::relay::publication(ctx.pool, std::move(event)));
    return;
  }
  child::emit(*ctx.state.events, std::move(event));
}

// A delta of the reply being written: kept for a subscriber that joins while
// it streams (child/in_flight.hpp). With the pump's pools it waits for the
// next publish_pending.
void publish_delta(const RecordContext& ctx, child::RecordPtr record, std::shared_ptr<const std::string> raw) {
  protocol::Event event{std::move(record), std::move(raw)};
  if (ctx.pool != nullptr) {
    ctx.pool->deltas.push_back(child::relay::publication(ctx.pool, std::move(event)));
    if (ctx.pool->deltas.size() >= child::relay::kRunDeltas) publish_pending(ctx);
    return;
  }
  child::EventPtr published = std::make_shared<const child::Published>(std::move(event));
  if (!ctx.state.in_flight) {
    ctx.state.events->send(std::move(published));
    return;
  }
  child::publish_in_flight(*ctx.state.in_flight, *ctx.state.events, std::move(published));
}

void expect_turn(const RecordContext& ctx, std::uint64_t now) {
  ctx.state.turn_request->set(child::TurnRequest{true, now});
}

// ---- The top-level members the steps test ---------------------------------

// Read once per record; a step that needs more reads it itself.
struct Head {
  std::optional<std::string_view> type{};
  std::optional<std::string_view> session_id{};
  bool init = false;

  explicit Head(const json::Value& record) {
    const json::Object* o = record.if_object();
    if (o == nullptr) return;
    type = string_member(*o, "type");
    session_id = string_member(*o, "session_id");
    init = is_system_init(record);
  }
};

// ---- Step 3: session id ---------------------------------------------------

void track_session(const RecordContext& ctx, std::optional<std::string_view> id) {
  if (!id) return;
  if (ctx.state.session_id->with([&](const std::optional<std::string>& held) { return held == *id; })) return;
  // The deltas before go out under the session they came in.
  publish_pending(ctx);
  const bool changed = ctx.state.session_id->with([&](std::optional<std::string>& held) {
    if (held == *id) return false;
    held = std::string(*id);
    return true;
  });
  if (!changed) return;
  enginelog::info("child_session", fmt::format("agent={} session={}", agent_field(ctx), enginelog::value(*id)));
  child::emit(*ctx.state.events, protocol::Session{std::string(*id)});
}

// ---- Step 5: turn start ---------------------------------------------------

bool starts_turn(const RecordContext& ctx, const Head& head, std::uint64_t now) {
  if (head.type == "assistant" || head.type == "stream_event") return true;
  return head.init && child::turn_pending(ctx.state, now);
}

void track_turn_start(const RecordContext& ctx, const Head& head, std::uint64_t now) {
  if (!starts_turn(ctx, head, now)) return;
  if (!child::mark_turn_started(ctx.state.stream_ctl, ctx.state.turn, now)) return;
  ctx.state.turn_request->with([](child::TurnRequest& r) { r.requested = false; });
  enginelog::info("child_turn_self_started", fmt::format("agent={}", agent_field(ctx)));
}

// ---- Step 6: replays ------------------------------------------------------

void track_replay(const RecordContext& ctx, const child::RecordPtr& record) {
  const auto uuid = replay_uuid(*record);
  if (!uuid) return;
  std::optional<std::string> sender =
      ctx.state.senders->with([&](const std::map<std::string, std::string>& senders) -> std::optional<std::string> {
        const auto it = senders.find(std::string(*uuid));
        if (it == senders.end()) return std::nullopt;
        return it->second;
      });
  ctx.state.last_user->set(child::LastUser{record, std::move(sender)});
}

// ---- Step 7: tasks, task records, workflow, background shells -------------

void track_tasks(const RecordContext& ctx, const json::Value& record, std::uint64_t now) {
  if (auto listed = protocol::background_tasks(record)) {
    std::set<std::string> fresh(listed->begin(), listed->end());
    const bool changed = ctx.state.tasks->with([&](std::set<std::string>& open) {
      if (fresh == open) return false;
      const bool dropped = std::any_of(open.begin(), open.end(), [&](const auto& id) { return !fresh.contains(id); });
      // A task that left the list has ended: its report comes in a turn.
      if (dropped) expect_turn(ctx, now);
      open = fresh;
      return true;
    });
    if (changed) {
      enginelog::info("child_tasks", fmt::format("agent={} open={} source=list", agent_field(ctx), fresh.size()));
    }
    return;
  }
  if (auto started = task_started_id(record)) {
    const bool inserted =
        ctx.state.tasks->with([&](std::set<std::string>& open) { return open.insert(std::string(*started)).second; });
    if (inserted) {
      enginelog::info("child_task_started",
                      fmt::format("agent={} task={}", agent_field(ctx), enginelog::value(*started)));
    }
    return;
  }
  auto ended = protocol::task_notification_id(record);
  if (!ended) ended = task_finished_id(record);
  if (!ended) return;
  const bool removed =
      ctx.state.tasks->with([&](std::set<std::string>& open) { return open.erase(std::string(*ended)) > 0; });
  if (!removed) return;
  enginelog::info("child_task_ended", fmt::format("agent={} task={}", agent_field(ctx), enginelog::value(*ended)));
  expect_turn(ctx, now);
}

void track_workflow(const RecordContext& ctx, const child::RecordPtr& record, std::uint64_t now) {
  const json::Value& r = *record;
  if (auto started = protocol::workflow_task_started_id(r)) {
    enginelog::info("child_workflow_started",
                    fmt::format("agent={} task={}", agent_field(ctx), enginelog::value(*started)));
    ctx.state.workflow->set(child::Workflow{std::string(*started), record, nullptr, now});
    return;
  }
  if (auto progress = protocol::workflow_progress_id(r)) {
    ctx.state.workflow->with([&](std::optional<child::Workflow>& wf) {
      if (wf && wf->task_id == *progress) wf->progress = record;
    });
    return;
  }
  if (auto finished = task_finished_id(r)) {
    const bool ended = ctx.state.workflow->with([&](std::optional<child::Workflow>& wf) {
      if (!wf || wf->task_id != *finished) return false;
      wf.reset();
      expect_turn(ctx, now);
      return true;
    });
    if (ended) {
      enginelog::info("child_workflow_ended",
                      fmt::format("agent={} task={}", agent_field(ctx), enginelog::value(*finished)));
    }
  }
}

void track_shells(const RecordContext& ctx, const json::Value& record) {
  const auto event = shell_event(record);
  if (!event) return;
  const auto [before, after] = ctx.state.task_sets->with([&](child::TaskSets& sets) {
    const std::size_t size_before = sets.live.size();
    child::apply_shell_event(sets, *event);
    return std::pair{size_before, sets.live.size()};
  });
  if (before != after) {
    enginelog::info("child_background_shells", fmt::format("agent={} count={}", agent_field(ctx), after));
  }
}

// ---- Step 8: permission prompts and turn end ------------------------------

void record_prompt(const RecordContext& ctx, std::string_view id, const child::RecordPtr& record) {
  const bool added = ctx.state.pending_requests->with([&](std::vector<child::PendingRequest>& prompts) {
    if (std::any_of(prompts.begin(), prompts.end(), [id](const auto& p) { return p.request_id == id; })) return false;
    prompts.push_back(child::PendingRequest{std::string(id), record});
    return true;
  });
  if (added) {
    enginelog::debug("child_request_pending", fmt::format("agent={} id={}", agent_field(ctx), enginelog::value(id)));
  }
}

void end_turn(const RecordContext& ctx) {
  const std::size_t cleared = ctx.state.pending_requests->with(
      [](std::vector<child::PendingRequest>& prompts) { return std::exchange(prompts, {}).size(); });
  if (cleared > 0) {
    enginelog::debug("child_requests_cleared", fmt::format("agent={} count={}", agent_field(ctx), cleared));
  }
  ctx.state.last_user->set(std::nullopt);
  ctx.state.turn_request->with([](child::TurnRequest& r) { r.requested = false; });
  child::BridgeWritten written =
      child::bridge_turn_ended(ctx.state.stream_ctl, ctx.state.turn, request_ids(ctx), ctx.state.stdin_queue);
  child::log_bridge_actions(ctx.agent_id, ctx.pid, written.logs);
  if (written.error) enginelog::debug("child_remint_unsent", fmt::format("agent={} step=off", agent_field(ctx)));
}

void track_prompts_and_turn_end(const RecordContext& ctx, const Head& head, const child::RecordPtr& record) {
  if (head.type == "control_request") {
    if (auto id = sniff_pending_control_request_id(*record)) {
      record_prompt(ctx, *id, record);
      return;
    }
  }
  if (head.type == "result") {
    end_turn(ctx);
    return;
  }
  // Only a user record's tool results and a cancel settle a prompt.
  if (head.type != "user" && head.type != "control_cancel_request") return;
  const std::size_t settled = ctx.state.pending_requests->with(
      [&](std::vector<child::PendingRequest>& prompts) { return settle_prompts(prompts, *record); });
  if (settled > 0) {
    enginelog::debug("child_requests_resolved", fmt::format("agent={} count={}", agent_field(ctx), settled));
  }
}

// ---- Step 9: control responses --------------------------------------------

void handle_initialize_response(const RecordContext& ctx, const json::Value& record) {
  std::vector<protocol::ModelChoice> models = initialize_models(record);
  enginelog::info("child_models", fmt::format("agent={} families={}", agent_field(ctx), models.size()));
  if (!models.empty()) {
    ctx.state.models->set(models);
    child::emit(*ctx.state.events, protocol::Models{std::move(models)});
  }
  bool auto_enable = false;
  if (const json::Value* response = record.as_object().if_contains("response"); response && response->is_object()) {
    const json::Value* inner = response->get_object().if_contains("response");
    if (inner != nullptr && inner->is_object()) {
      const json::Value* flag = inner->get_object().if_contains("remote_control_auto_enable");
      auto_enable = flag != nullptr && flag->is_bool() && flag->get_bool();
    }
  }
  enginelog::info("child_remote_control",
                  fmt::format("agent={} auto_enable={}", agent_field(ctx), auto_enable ? "true" : "false"));
  if (!auto_enable) return;
  const std::string line = remote_control_request(ctx.rc_request_id, true);
  if (ctx.state.stdin_queue.push_lines(std::span(&line, 1), /*bounded=*/false) != child::PushOutcome::Sent) {
    enginelog::debug("child_remote_control_unsent", fmt::format("agent={}", agent_field(ctx)));
  }
}

void handle_remote_control_response(const RecordContext& ctx, const json::Value& record) {
  const auto bridge = bridge_session_id(record);
  if (bridge) {
    enginelog::info("child_remote_control",
                    fmt::format("agent={} outcome=bridged bridge={}", agent_field(ctx), enginelog::value(*bridge)));
  } else {
    const auto err = control_error(record);
    enginelog::warn("child_remote_control", fmt::format("agent={} outcome=refused err={}", agent_field(ctx),
                                                        err ? enginelog::value(*err) : std::string("-")));
  }
  const child::RequestIds ids = request_ids(ctx);
  child::BridgeWritten written = ctx.state.stream_ctl->with([&](child::StreamCtl& ctl) {
    ctl.bridged = bridge.has_value();
    child::BridgeActions actions;
    if (ctl.bridged) child::bridge_try_remint(ctl, ids, actions);
    return child::write_bridge_actions(ctx.state.stdin_queue, std::move(actions));
  });
  child::log_bridge_actions(ctx.agent_id, ctx.pid, written.logs);
  if (written.error) enginelog::debug("child_remint_unsent", fmt::format("agent={} step=off", agent_field(ctx)));
}

// True when the record was consumed (not forwarded, no auto-continue).
bool handle_control_response(const RecordContext& ctx, child::RecordPtr& record) {
  const auto id = sniff_control_response_id(*record);
  if (!id) return false;
  if (*id == ctx.init_request_id) {
    handle_initialize_response(ctx, *record);
    return true;
  }
  if (*id == ctx.rc_request_id) {
    handle_remote_control_response(ctx, *record);
    return true;
  }
  const bool mcp = ctx.state.mcp_requests->with(
      [&](std::map<std::string, child::McpRequest>& pending) { return pending.erase(std::string(*id)) > 0; });
  // The answer to an MCP request reaches the applications only as the summary.
  if (mcp) record = std::make_shared<const json::Value>(protocol::mcp_status_record(*record));

  const auto answered = sniff_control_response_id(*record);
  if (!answered) return false;
  const bool succeeded = !control_failed(*record);
  const auto bridge = bridge_session_id(*record);
  const child::RequestIds ids = request_ids(ctx);
  std::optional<child::BridgeWritten> written =
      ctx.state.stream_ctl->with([&](child::StreamCtl& ctl) -> std::optional<child::BridgeWritten> {
        auto actions = child::bridge_on_response(ctl, ids, *answered, succeeded, bridge);
        if (!actions) return std::nullopt;
        return child::write_bridge_actions(ctx.state.stdin_queue, std::move(*actions));
      });
  if (!written) return false;
  child::log_bridge_actions(ctx.agent_id, ctx.pid, written->logs);
  if (written->error) enginelog::debug("child_remint_unsent", fmt::format("agent={} step=on", agent_field(ctx)));
  return true;
}

}  // namespace

void apply_record(const RecordContext& ctx, std::shared_ptr<const json::Value> record,
                  std::shared_ptr<const std::string> raw) {
  if (!record) return;
  const std::uint64_t now = ctx.read_ms != 0 ? ctx.read_ms : kit::now_ms();
  // 1. Output clock.
  ctx.state.last_output_ms->store(now, std::memory_order_relaxed);
  const Head head(*record);
  // A streaming delta (most of the output by volume) only keeps the output
  // clock, the session id and the turn going; no other step looks at one.
  if (raw && head.type == "stream_event") {
    track_session(ctx, head.session_id);
    track_turn_start(ctx, head, now);
    publish_delta(ctx, std::move(record), std::move(raw));
    return;
  }
  // Whatever else this record publishes comes after the deltas before it.
  publish_pending(ctx);
  // 2. Usage limits: the decision is taken now and acted on after forwarding.
  const auto_continue::Decision decision = ctx.state.auto_continue->with(
      [&](auto_continue::State& state) { return auto_continue::observe(state, *record, now); });
  if (!record->is_object()) {
    publish_event(ctx, std::move(record), std::move(raw));
    child::arm_auto_continue(ctx.state, ctx.agent_id, ctx.auto_continue_ctx, ctx.io, decision);
    return;
  }
  track_session(ctx, head.session_id);
  if (head.init) ctx.state.init_record->set(record);
  track_turn_start(ctx, head, now);
  if (head.type == "user") track_replay(ctx, record);
  // Tasks, task records, the workflow and the background shells are all told
  // by "system" records.
  if (head.type == "system") {
    track_tasks(ctx, *record, now);
    ctx.state.task_records->with([&](child::TaskRecords& records) { apply_task_record(records, record, now); });
    track_workflow(ctx, record, now);
    track_shells(ctx, *record);
  }
  track_prompts_and_turn_end(ctx, head, record);
  // Tool results, the next user message or the turn's end: the reply that
  // streamed is in the records now.
  if ((head.type == "user" || head.type == "result") && ctx.state.in_flight) child::end_in_flight(*ctx.state.in_flight);
  if (handle_control_response(ctx, record)) return;
  if (head.type == "assistant") {
    // The message's finished blocks (a tool's whole input among them) are
    // part of the reply being written: a subscriber that joins while the
    // tool runs gets them with the deltas, not only once the turn ends.
    publish_delta(ctx, std::move(record), std::move(raw));
    publish_pending(ctx);
  } else {
    publish_event(ctx, std::move(record), std::move(raw));
  }
  child::arm_auto_continue(ctx.state, ctx.agent_id, ctx.auto_continue_ctx, ctx.io, decision);
}

void publish_pending(const RecordContext& ctx) {
  if (ctx.pool == nullptr || ctx.pool->deltas.empty()) return;
  std::vector<child::EventPtr>& deltas = ctx.pool->deltas;
  if (!ctx.state.in_flight) {
    ctx.state.events->send_all_from(deltas);
    deltas.clear();
    return;
  }
  child::publish_in_flight_all(*ctx.state.in_flight, *ctx.state.events, deltas);
}

}  // namespace wire::claude

namespace child {

bool mark_turn_started(const Slot<StreamCtl>& stream_ctl, const Slot<std::optional<std::uint64_t>>& turn,
                       std::uint64_t now_ms) {
  // A turn already open (every delta of a turn comes here) is seen under the
  // turn's lock alone.
  if (turn->with([](const std::optional<std::uint64_t>& open) { return open.has_value(); })) return false;
  return stream_ctl->with([&](StreamCtl& ctl) {
    return turn->with([&](std::optional<std::uint64_t>& open) {
      if (open) return false;
      open = now_ms;
      ctl.turn_live = true;
      return true;
    });
  });
}

}  // namespace child
