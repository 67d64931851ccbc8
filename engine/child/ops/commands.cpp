/*
 * Sends each command to the provider held in the child's driver variant: Muse commands go to the
 * session, Codex commands to the thread, and the Claude Code paths build a JSON line here and
 * queue it on the child's stdin. Most commands call unavailable() before codex_thread(), so a null
 * thread after that check means the child is no Codex child, not a Codex child without its state.
 * Success on the stdin paths means the line was queued, not that the provider acted on it. User
 * messages also share the auto-continue state and the senders map, which must hold the message's
 * uuid before its line is written.
 */
#include "engine/child/ops/commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "engine/child/auto_continue.hpp"
#include "engine/child/claude.hpp"
#include "engine/child/claude_bridge.hpp"
#include "engine/child/codex/routing.hpp"
#include "engine/child/codex/settings.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/claude_records.hpp"
#include "engine/wire/codex_input.hpp"
#include "engine/wire/muse.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/clock.hpp"

namespace child {

namespace {

// Room that rename_session wants free in the stdin queue beyond the title's own bytes: a 200-byte
// title needs 1,224 bytes.
constexpr std::uint64_t kRenameRoomBytes = 1'024;

// The driver state of a Codex child; null for another provider, or for a
// Codex handle made without one.
CodexThread* codex_thread(const ChildHandle& child) {
  const auto* codex = std::get_if<Codex>(&child.driver);
  // The pointer is borrowed; the driver's smart pointer keeps the ownership.
  return codex == nullptr ? nullptr : codex->thread.get();
}

// A command for a provider whose driver this build does not have (a Codex
// handle without its driver state counts as one).
std::optional<std::string_view> unavailable(const ChildHandle& child) {
  if (std::holds_alternative<Codex>(child.driver) && codex_thread(child) == nullptr) return kCodexUnavailableText;
  return std::nullopt;
}

bool is_muse(const ChildHandle& child) { return std::holds_alternative<Muse>(child.driver); }

// A Muse child's command through its session's routing.
CommandResult<std::string> muse_route(const ChildHandle& child, MuseCommand command) {
  // std::get throws when the driver is another alternative, so callers test is_muse() first.
  const auto& muse = std::get<Muse>(child.driver);
  if (!muse.session) return plain_error(kMuseNoSessionText);
  return muse_command(*muse.session, std::move(command));
}

// A rename reports no id to its caller, so the text of a success is thrown away and only the error
// is passed on.
CommandResult<void> drop_text(CommandResult<std::string> routed) {
  if (!routed) return std::unexpected(std::move(routed).error());
  return {};
}

// A Codex permission mode is a JSON posture: {"approvalPolicy", "sandboxPolicy"
// [, "approvalsReviewer"]}, each value taken as it is; other members ignored.
CommandResult<codex_cmd::SetPermissionMode> codex_posture(const std::string& mode) {
  json::Arena arena;
  // Reading and conversion can each fail, so each has its own error; only a read error carries a
  // line number.
  auto read = json::read_document(mode, arena);
  if (!read) return plain_error(fmt::format("{} at line {}", read.error().description, read.error().line));
  auto value = json::to_value(*read);
  if (!value) return plain_error(value.error().description);
  const json::Object* posture = value->if_object();
  if (posture == nullptr) return plain_error("codex posture must be a JSON object");
  // if_contains() gives null only for an absent key. A member that is present with the JSON value
  // null is accepted and passed on as null.
  const json::Value* approval = posture->if_contains("approvalPolicy");
  const json::Value* sandbox = posture->if_contains("sandboxPolicy");
  if (approval == nullptr || sandbox == nullptr) return plain_error("codex posture needs approvalPolicy and sandboxPolicy");
  codex_cmd::SetPermissionMode cmd{*approval, *sandbox, std::nullopt};
  // Without the member the field stays nullopt, which keeps "not given" apart from a reviewer
  // given as JSON null.
  if (const json::Value* reviewer = posture->if_contains("approvalsReviewer")) cmd.approvals_reviewer = *reviewer;
  return cmd;
}

// The user line through the turn bookkeeping of the stdin queue: into the
// turn that was open, or the start of one.
CommandResult<SendRoute> write_user_line(const ChildHandle& child, std::string line) {
  // The queue and the turn state go in together, so the result can tell which turn the line
  // joined: true for a turn already open, false for one this line starts. push_result() turns a
  // queue failure into the command error.
  auto written = write_stdin_line(*child.stream_ctl, *child.turn, child.stdin_queue, std::move(line));
  if (!written) return std::unexpected(push_result(written.error()).error());
  return *written ? SendRoute::into_turn : SendRoute::new_turn;
}

// A bounded control request for a Claude Code child: its id, or the push error.
template <class Build>
CommandResult<std::string> control_request(const ChildHandle& child, Build build) {
  // The id is made first because build() writes it into the line; the caller gets the same id back
  // and can match the answer to it.
  std::string id = next_request_id(child);
  auto pushed = push_stdin_line(child.stdin_queue, build(id));
  if (!pushed) return std::unexpected(std::move(pushed).error());
  return id;
}

// Unicode scalar values of well-formed UTF-8 text (continuation bytes skipped).
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, C3 & C0 is C0 and counts, A9
  // & C0 is 80 and does not, so the result is 1.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

CommandResult<SendRoute> user_message(const ChildHandle& child, const json::Value& content, const std::string& sender,
                                      const std::optional<std::string>& message_id) {
  // Set before any check, so the slot names the latest connection that tried to send, even if its
  // message is then refused or held.
  child.last_sender->set(sender);
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) {
    // Content is converted before the session is looked at, so unsupported content is reported
    // first even when there is no session.
    auto muse = wire::muse::user_content(content);
    if (!muse) return plain_error("unsupported user message content for a muse child");
    const auto& driver = std::get<Muse>(child.driver);
    if (!driver.session) return plain_error(kMuseNoSessionText);
    return muse_user_message(*driver.session, muse_cmd::UserMessage{std::move(muse->first), std::move(muse->second)});
  }
  if (CodexThread* thread = codex_thread(child)) {
    auto items = wire::codex::user_input_items(content);
    if (!items) return plain_error("unsupported user message content for a codex child");
    // Codex is handed message_id with the message itself; on the Claude Code path it travels only
    // in the DeferredMessage, since the direct write sends just the line.
    return codex_user_message(*thread, codex_cmd::UserMessage{json::Value(std::move(*items)), message_id});
  }

  // The whole message is built before the auto-continue lock is taken, so the lock covers only the
  // decision and the state change.
  auto_continue::DeferredMessage msg;
  // The uuid goes into the line and later keys the senders map; take_own_echo() looks up the uuid
  // of a replayed record there to recognise the echo.
  msg.uuid = random_uuid();
  msg.line = wire::claude::user_line(content, msg.uuid);
  msg.text = message_text(content);
  msg.message_id = message_id;
  msg.queued_at_ms = kit::now_ms();

  enum class Route { Write, Deferred, Full };
  std::optional<json::Value> status;
  std::size_t count = 0;
  // The armed test and the change that follows share one lock. Were they split, the auto-continue
  // could fire in between and the message would join a list that had already been sent.
  const Route route = child.auto_continue->with([&](auto_continue::State& s) {
    if (s.is_armed()) {
      // At the cap the state is left untouched: nothing is pushed and no status is made, so the
      // caller can simply try again later.
      if (s.deferred.size() >= auto_continue::kMaxDeferred) return Route::Full;
      s.deferred.push_back(msg);
      count = s.deferred.size();
      // Taken under the lock after the push, so the status already lists this message.
      status = auto_continue::status(s);
      return Route::Deferred;
    }
    // With nothing armed, a user message begins a fresh run: with generation 7 and consecutive 3
    // the state becomes 8 and 0. This happens before the write and stays so if the write fails.
    ++s.generation;
    s.consecutive = 0;
    s.awaiting_reset = false;
    return Route::Write;
  });
  if (route == Route::Deferred) {
    enginelog::info("auto_continue_deferred",
                    fmt::format("agent={} count={}", enginelog::value(child.agent_id), count));
    // Emitted after the lock is released. The status is filled on the Deferred route alone, so the
    // dereference belongs inside this branch.
    emit_event(*child.events, std::move(*status));
    return SendRoute::held;
  }
  if (route == Route::Full) {
    enginelog::warn("auto_continue_defer_refused", fmt::format("agent={} reason=full", enginelog::value(child.agent_id)));
    return busy_error();
  }

  // Registered before the write because the child's own tasks may see the echo as soon as the line
  // is queued; a later insert could miss it, and the sender would get its own message back.
  child.senders->with([&](auto& senders) { senders.insert_or_assign(msg.uuid, sender); });
  auto written = write_user_line(child, std::move(msg.line));
  // A line that was not queued has no echo to erase the entry, so it is taken out here.
  if (!written) child.senders->with([&](auto& senders) { senders.erase(msg.uuid); });
  return written;
}

// cancel_queued reaches only the Claude Code request; the Muse and Codex interrupts are sent
// without it.
CommandResult<std::string> interrupt(const ChildHandle& child, bool cancel_queued) {
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) return muse_route(child, muse_cmd::Interrupt{});
  if (CodexThread* thread = codex_thread(child)) return codex_command(*thread, codex_cmd::Interrupt{});
  auto id = control_request(child, [&](const std::string& rid) {
    return wire::claude::interrupt_request(rid, cancel_queued);
  });
  // Logged only when the request was queued; a refused one is reported through the returned error
  // alone.
  if (id)
    enginelog::info("child_interrupt",
                    fmt::format("{} cancel_queued={}", log_agent_pid(child), cancel_queued ? "true" : "false"));
  return id;
}

CommandResult<std::string> set_model(const ChildHandle& child, const std::string& model) {
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) return muse_route(child, muse_cmd::SetModel{model});
  if (CodexThread* thread = codex_thread(child)) return codex_command(*thread, codex_cmd::SetModel{model});
  auto id = control_request(child, [&](const std::string& rid) { return wire::claude::set_model_request(rid, model); });
  if (id) enginelog::info("child_model", fmt::format("{} model={}", log_agent_pid(child), enginelog::value(model)));
  return id;
}

// Claude Code gets the level through a flag-settings request, while Muse and Codex each have an
// effort command of their own.
CommandResult<std::string> set_effort(const ChildHandle& child, const std::string& level) {
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) return muse_route(child, muse_cmd::SetEffort{level});
  if (CodexThread* thread = codex_thread(child)) return codex_command(*thread, codex_cmd::SetEffort{level});
  auto id = control_request(child, [&](const std::string& rid) {
    return wire::claude::apply_flag_settings_request(rid, level);
  });
  if (id) enginelog::info("child_effort", fmt::format("{} level={}", log_agent_pid(child), enginelog::value(level)));
  return id;
}

// The meaning of `mode` depends on the provider: an approval mode for Muse, a JSON posture for
// Codex, a permission mode for Claude Code. It is not checked here except for the Codex posture.
CommandResult<std::string> set_permission_mode(const ChildHandle& child, const std::string& mode) {
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) return muse_route(child, muse_cmd::SetApprovalMode{mode});
  if (CodexThread* thread = codex_thread(child)) {
    // Parsed in full before anything is sent, so a malformed posture leaves the thread's settings
    // as they were.
    auto posture = codex_posture(mode);
    if (!posture) return std::unexpected(std::move(posture).error());
    return codex_command(*thread, std::move(*posture));
  }
  auto id = control_request(child, [&](const std::string& rid) {
    return wire::claude::set_permission_mode_request(rid, mode);
  });
  if (id)
    enginelog::info("child_permission_mode", fmt::format("{} mode={}", log_agent_pid(child), enginelog::value(mode)));
  return id;
}

CommandResult<void> rename_session(const ChildHandle& child, const std::string& title, bool remint) {
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (is_muse(child)) {
    // Muse has no remote-control bridge to re-mint.
    enginelog::info("muse_rename", fmt::format("agent={} title_len={} remint_ignored={}", enginelog::value(child.agent_id),
                                               scalar_count(title), remint ? "true" : "false"));
    return drop_text(muse_route(child, muse_cmd::Rename{title}));
  }
  if (CodexThread* thread = codex_thread(child)) {
    enginelog::info("child_rename", fmt::format("agent={} title_len={} wire=codex", enginelog::value(child.agent_id),
                                                scalar_count(title)));
    return drop_text(codex_command(*thread, codex_cmd::Rename{title}));
  }
  // Logged before the room check, so a rename refused as busy appears in the log too. The log gets
  // the title's length in characters, not its text.
  enginelog::info("child_rename", fmt::format("{} title_len={} remint={}", log_agent_pid(child), scalar_count(title),
                                              remint ? "true" : "false"));

  // The rename's lines go out without the budget; make sure the queue has room first.
  auto& counters = *child.stdin_queue.counters;
  bool room = false;
  {
    // The inner block drops the counters mutex before stream_ctl is locked below.
    std::lock_guard lock(counters.mutex);
    // Both budgets must have room. With a byte budget of 10,000, 8,900 bytes queued and a 100-byte
    // title, 8,900 + 100 + 1,024 is 10,024, so the rename is refused.
    room = counters.lines < counters.line_budget &&
           counters.bytes + title.size() + kRenameRoomBytes <= counters.byte_budget;
  }
  if (!room) return busy_error();

  const RequestIds ids{child.pid, child.request_seq};
  // The bridge state changes and the resulting lines are queued under one stream_ctl lock, so two
  // concurrent renames cannot queue their lines in another order than they changed the state.
  BridgeWritten written = child.stream_ctl->with([&](StreamCtl& ctl) {
    BridgeActions actions;
    bridge_rename(ctl, ids, title, remint, actions);
    return write_bridge_actions(child.stdin_queue, std::move(actions));
  });
  // The log entries are carried out of the lock and written before the error test, so a failed
  // rename still leaves its trace.
  log_bridge_actions(child.agent_id, child.pid, written.logs);
  if (written.error) return plain_error(*written.error);
  return {};
}

// No unavailable() check is needed: every child that is not Muse gets the same refusal, with or
// without driver state.
CommandResult<std::string> workflow_cancel(const ChildHandle& child, const std::string& run_id) {
  if (is_muse(child)) return muse_route(child, muse_cmd::WorkflowCancel{run_id});
  return plain_error("workflow cancel is only for a muse child");
}

// The request id comes from the caller and is not minted here, so the answer carries an id the
// application already knows.
CommandResult<void> mcp(const ChildHandle& child, const std::string& request_id, const protocol::McpOp& op) {
  if (const auto why = mcp_unavailable_reason(child.driver)) return plain_error(*why);
  if (const auto why = unavailable(child)) return plain_error(*why);
  if (CodexThread* thread = codex_thread(child)) return codex_mcp_request(child, *thread, request_id, op);
  const bool status = std::holds_alternative<protocol::mcp::Status>(op);
  // The entry must exist before the line is queued, or a quick answer would find no request to
  // match. A repeated id overwrites the earlier entry.
  if (status) child.mcp_requests->with([&](auto& table) { table.insert_or_assign(request_id, McpRequest{}); });
  auto pushed = push_stdin_line(child.stdin_queue, protocol::mcp_control_request(request_id, op));
  if (!pushed) {
    // No answer can come for a line that was not queued, so the entry is dropped again.
    if (status) child.mcp_requests->with([&](auto& table) { table.erase(request_id); });
    return pushed;
  }
  // The name is looked up by variant index, so kMcpOpKinds must keep the order of McpOp's
  // alternatives.
  enginelog::info("child_mcp", fmt::format("{} op={}", log_agent_pid(child), protocol::kMcpOpKinds[op.index()]));
  return {};
}

CommandResult<void> codex_config(const ChildHandle& child, const std::string& request_id,
                                 const protocol::CodexConfigOp& op) {
  if (CodexThread* thread = codex_thread(child)) return codex_config_request(child, *thread, request_id, op);
  // Reached only without a thread, so a Codex driver here lacks its state and the command fails;
  // any other provider goes on to the event below.
  if (std::holds_alternative<Codex>(child.driver)) return plain_error(kCodexUnavailableText);
  // The refusal travels as an event under the caller's request id, so the command itself returns
  // success.
  emit_event(*child.events, control_response_failure(request_id, "the Codex settings dialog needs a Codex thread"));
  return {};
}

}  // namespace child
