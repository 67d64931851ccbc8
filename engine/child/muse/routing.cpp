/*
 * Turns a driver command into a request line for the child, or queues, refuses or drops it,
 * according to the phase and the unloaded flag in MuseState. Commands enter through
 * command_routed, which decides under the driver lock and hands a running session's command to
 * send_routed, where the command's type picks the line and the pending entry. An entry is filed
 * under the request id before its line is pushed and taken out again if the push fails, so
 * `requests` holds no request that was never written. An unloaded session is first resumed, with
 * the command parked in queued_commands. The hand-shake failure path empties that same queue and
 * ends the child.
 */
#include "engine/child/muse/routing.hpp"

#include <csignal>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "engine/child/events.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"

namespace child {

namespace {

using Tag = PendingKind::Tag;

// Everything except Refused is reported as a closed stdin, so this must be called with a failure
// and never with Sent.
CommandError muse_push_error(PushOutcome outcome) {
  if (outcome == PushOutcome::Refused) return ChildBusy{};
  return PlainError{std::string(kStdinClosedText)};
}

// The stdin queue's line budget, fixed at spawn; the waiting queue keeps to it too.
std::uint64_t waiting_budget(const MuseSession& session) {
  auto& counters = *session.child.stdin_queue.counters;
  // The counters have their own mutex. It is released on return, before command_routed takes the
  // driver lock, so this read never nests the two.
  std::lock_guard lock(counters.mutex);
  return counters.line_budget;
}

// A budgeted request filed as `kind`; a refused line leaves nothing filed.
CommandResult<std::string> send_filed_command(MuseSession& session, MuseState& s, std::string id, std::string line,
                                              PendingKind kind) {
  // Filed before the push, so a line that reaches the child has its entry from the start. If the
  // push is refused the entry is erased and the map is as it was.
  s.requests.insert_or_assign(id, std::move(kind));
  auto pushed = push_stdin_line(session.child.stdin_queue, std::move(line));
  if (!pushed) {
    s.requests.erase(id);
    return std::unexpected(std::move(pushed).error());
  }
  return id;
}

// `shown` is true for the model, effort and approval mode changes, false for a rename, and for an
// interrupt it depends on whether a turn is in progress.
PendingKind muse_command_kind(std::string method, bool shown) {
  return PendingKind{.tag = Tag::Command, .method = std::move(method), .shown = shown};
}

// True while a turn is in progress: turn/started seen, or a turn/start written.
bool muse_turn_in_progress(const MuseSession& session, const MuseState& s) {
  // The two sources cover different stretches of a turn. The slot below is already filled once
  // turn/start is written, so a second message sent before turn/started arrives still counts as
  // going into the turn.
  if (s.turn_active) return true;
  return session.child.turn->with([](const std::optional<std::uint64_t>& t) { return t.has_value(); });
}

// A turn start, which steers the session when a turn is in progress; `route`
// says whether one was.
CommandResult<std::string> send_muse_user_message(MuseSession& session, MuseState& s, const std::string& sid,
                                                  std::string id, muse_cmd::UserMessage message, SendRoute& route) {
  const std::string& rules = session.spawn.house_rules;
  // Rules are put in front only while a reason is pending and there is text to add. The reason
  // stays set until a message carrying the rules has been written.
  const bool inject = s.rules_reason.has_value() && !rules.empty();
  json::Array parts = inject ? wire::muse::prepend_text(std::move(message.parts), rules) : std::move(message.parts);
  // The display text is passed on unchanged, so the rules reach the input parts but not the text
  // meant for showing.
  std::string line = wire::muse::turn_start(id, sid, random_uuid(), parts, message.display_text, s.effort);
  s.requests.insert_or_assign(id, PendingKind{.tag = Tag::Turn});
  // The old value is kept because a failed write must restore it; resetting to false would lose
  // activity from an earlier message.
  const bool had_activity = std::exchange(s.activity, true);
  // Must be read before the write, which itself fills the turn slot. Read afterwards, the first
  // message of an idle session would be reported as into_turn.
  const bool running = muse_turn_in_progress(session, s);
  auto written =
      write_stdin_line(*session.child.stream_ctl, *session.child.turn, session.child.stdin_queue, std::move(line));
  if (!written) {
    s.requests.erase(id);
    s.activity = had_activity;
    return std::unexpected(muse_push_error(written.error()));
  }
  // Set only after the write succeeded; on failure the caller gets the error and no route.
  route = running ? SendRoute::into_turn : SendRoute::new_turn;
  if (inject) {
    // Cleared only now, so a refused message leaves the rules for the next one. `inject`
    // guarantees that there is a value to take.
    const std::string reason = *std::exchange(s.rules_reason, std::nullopt);
    enginelog::info("muse_rules_injected", fmt::format("{} reason={}", log_agent(session), enginelog::value(reason)));
  }
  return id;
}

// Sends session/resume for the unloaded session and parks `command` until the
// resumed session reports that it runs.
CommandResult<std::string> reload_session(MuseSession& session, MuseState& s, MuseCommand command) {
  // On failure the session stays unloaded and the command is refused, so a later command can try
  // the reload again. On success the command is not written here but goes out when the resumed
  // session runs.
  const std::optional<std::string> sid = muse_session_id(session);
  if (!sid) return plain_error("muse session has no id");
  std::string id = muse_next_request_id(session);
  std::string line = wire::muse::session_resume(id, *sid, random_uuid());
  s.requests.insert_or_assign(id, PendingKind{.tag = Tag::ThreadResume});
  // The resume bypasses the line budget, so a full queue can't refuse it; what remains as a
  // failure is reported as a closed stdin.
  if (push_stdin_line_unbudgeted(session.child.stdin_queue, std::move(line)) != PushOutcome::Sent) {
    s.requests.erase(id);
    return plain_error(kStdinClosedText);
  }
  // These changes follow the successful push. Clearing `unloaded` and going back to Starting makes
  // later commands queue instead of sending a second resume, and `reload` exempts this hand-shake
  // from muse_first_handshake_failed.
  s.unloaded = false;
  s.reload = true;
  s.phase = MusePhase::Starting;
  session.phase_watch.set(MusePhase::Starting);
  s.queued_commands.push_back(std::move(command));
  enginelog::info("muse_session_reload", fmt::format("{} session={}", log_agent(session), enginelog::value(*sid)));
  return std::string("queued");
}

CommandResult<std::string> send_routed(MuseSession& session, MuseState& s, MuseCommand command, SendRoute& route);

// muse_command's body; a user message sets `route` (one held while the session
// starts or reloads opens a turn of its own once it goes).
CommandResult<std::string> command_routed(MuseSession& session, MuseCommand command, SendRoute& route) {
  // Fixed at spawn: read it before taking the driver lock.
  const std::uint64_t budget = waiting_budget(session);
  // The phase test and the resulting queueing or write share one hold of the lock, so the phase
  // can't change between the decision and its effect.
  return session.state.with([&](MuseState& s) -> CommandResult<std::string> {
    if (is_starting(s.phase)) {
      // With a budget of 1, the first command finds 0 waiting and is queued; the second finds 1
      // and gets ChildBusy.
      if (s.queued_commands.size() >= budget) return std::unexpected(CommandError{ChildBusy{}});
      s.queued_commands.push_back(std::move(command));
      route = SendRoute::new_turn;
      return std::string("queued");
    }
    if (is_failed(s.phase)) return plain_error("muse session never started");
    // Reached only when no hand-shake is running: a reload in progress has set Starting and is
    // caught by the first branch.
    if (s.unloaded) {
      // An interrupt isn't worth loading a session for. It succeeds with the text "unloaded",
      // writes nothing and leaves the flag set, so the next other command still reloads.
      if (std::holds_alternative<muse_cmd::Interrupt>(command)) {
        enginelog::info("muse_interrupt_skipped", log_agent(session) + " reason=unloaded");
        return std::string("unloaded");
      }
      route = SendRoute::new_turn;
      return reload_session(session, s, std::move(command));
    }
    return send_routed(session, s, std::move(command), route);
  });
}

}  // namespace

CommandResult<std::string> muse_command(MuseSession& session, MuseCommand command) {
  SendRoute route = SendRoute::new_turn;
  return command_routed(session, std::move(command), route);
}

// The request id, or "queued", is discarded; the caller learns only the route or the error.
CommandResult<SendRoute> muse_user_message(MuseSession& session, muse_cmd::UserMessage message) {
  SendRoute route = SendRoute::new_turn;
  auto sent = command_routed(session, std::move(message), route);
  if (!sent) return std::unexpected(std::move(sent).error());
  return route;
}

// Goes straight to send_routed, without command_routed's tests for a starting, failed or unloaded
// session, so the caller must already know that the session runs.
CommandResult<std::string> muse_send_command(MuseSession& session, MuseState& s, MuseCommand command) {
  SendRoute route = SendRoute::new_turn;
  return send_routed(session, s, std::move(command), route);
}

namespace {

CommandResult<std::string> send_routed(MuseSession& session, MuseState& s, MuseCommand command, SendRoute& route) {
  const std::optional<std::string> sid = muse_session_id(session);
  if (!sid) return plain_error("muse session has no id");
  std::string id = muse_next_request_id(session);
  // A UUID separate from the JSON-RPC request id. A user message doesn't use this one;
  // send_muse_user_message draws its own.
  const std::string command_id = random_uuid();

  return std::visit(
      [&](auto&& cmd) -> CommandResult<std::string> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, muse_cmd::Interrupt>) {
          // Logged before the push, like the three setting changes below, so the line records the
          // attempt even when the queue refuses it.
          enginelog::info("child_interrupt", log_agent_pid(session) + " wire=muse");
          const bool shown = muse_turn_in_progress(session, s);
          return send_filed_command(session, s, id, wire::muse::turn_interrupt(id, *sid, command_id),
                                    muse_command_kind("turn/interrupt", shown));
        } else if constexpr (std::is_same_v<T, muse_cmd::SetModel>) {
          enginelog::info("child_model",
                          fmt::format("{} model={}", log_agent_pid(session), enginelog::value(cmd.model_id)));
          return send_filed_command(session, s, id, wire::muse::set_model(id, *sid, command_id, cmd.model_id),
                                    muse_command_kind("session/setModel", true));
        } else if constexpr (std::is_same_v<T, muse_cmd::SetEffort>) {
          enginelog::info("child_effort",
                          fmt::format("{} level={}", log_agent_pid(session), enginelog::value(cmd.level)));
          auto sent =
              send_filed_command(session, s, id, wire::muse::set_reasoning_effort(id, *sid, command_id, cmd.level),
                                 muse_command_kind("session/setReasoningEffort", true));
          // A refused change leaves the effort of later turns as it was.
          if (sent) s.effort = cmd.level;
          return sent;
        } else if constexpr (std::is_same_v<T, muse_cmd::SetApprovalMode>) {
          enginelog::info("child_permission_mode",
                          fmt::format("{} mode={}", log_agent_pid(session), enginelog::value(cmd.mode)));
          return send_filed_command(session, s, id, wire::muse::set_approval_mode(id, *sid, command_id, cmd.mode),
                                    muse_command_kind("session/setApprovalMode", true));
        } else if constexpr (std::is_same_v<T, muse_cmd::Rename>) {
          return send_filed_command(session, s, id, wire::muse::rename(id, *sid, command_id, cmd.name),
                                    muse_command_kind("session/rename", false));
        } else if constexpr (std::is_same_v<T, muse_cmd::WorkflowCancel>) {
          // Maps the request id to the run, beside the entry in `requests`. `id` is copied into
          // both calls, not moved, because the failure path needs it to erase this entry too.
          s.cancels.insert_or_assign(id, cmd.run_id);
          auto sent = send_filed_command(session, s, id, wire::muse::workflow_cancel(id, *sid, command_id, cmd.run_id),
                                         PendingKind{.tag = Tag::WorkflowCancel});
          if (!sent) {
            s.cancels.erase(id);
            return sent;
          }
          // Written only once the line is queued, unlike the other commands' log lines, and it
          // carries the command id as well.
          enginelog::info("muse_workflow_cancel", fmt::format("{} run={} command={}", log_agent(session),
                                                              enginelog::value(cmd.run_id), command_id));
          return sent;
        } else {
          // Makes the last branch explicit: a new command type without a branch of its own fails
          // to compile here instead of being sent as a user message.
          static_assert(std::is_same_v<T, muse_cmd::UserMessage>);
          return send_muse_user_message(session, s, *sid, std::move(id), std::move(cmd), route);
        }
      },
      std::move(command));
}

}  // namespace

namespace {

// With spare_reload the call does nothing while a reload is under way, although the phase is
// Starting then too. When several failures race, one caller sees true from the locked part and
// carries out the steps after it; the others return.
void muse_fail_handshake_once(MuseSession& session, std::string_view code, std::string_view message, bool spare_reload) {
  std::map<std::string, HistoryReadSender> reads;
  std::vector<MuseCommand> dropped;
  const bool failed = session.state.with([&](MuseState& s) {
    // Only a starting hand-shake fails, once: the test and the change are one
    // hold, so a session reply that took the lock first keeps its session.
    if (!is_starting(s.phase) || (spare_reload && s.reload)) return false;
    s.phase = MusePhase::Failed;
    // Both containers are moved into locals so that their contents are destroyed after the lock is
    // released.
    dropped = std::exchange(s.queued_commands, {});
    reads = std::exchange(s.session_reads, {});
    return true;
  });
  if (!failed) return;
  // The waiting history reads see their channels close here, outside the lock.
  reads.clear();
  dropped.clear();
  // Set after the lock is released, when s.phase already reads Failed, so whoever wakes on the
  // watch finds the state in agreement.
  session.phase_watch.set(MusePhase::Failed);
  enginelog::warn("muse_handshake_failed", fmt::format("{} code={}", log_agent_pid(session), enginelog::value(code)));
  // The kill goes first: once the child is marked gone its input closes, and
  // a child that reads the end of its input could exit on its own first.
  signal_child(session.agent_id, session.pid, session.child.reaped, session.signal_filter.get(), SIGKILL);
  mark_gone(session.child.gone);
  // Comes last, so that the child is already signalled and marked gone when the application hears
  // of the failure.
  publish_handshake_outcome(session.child,
                            {protocol::Error{.code = std::string(code), .message = std::string(message)}});
}

}  // namespace

// Also fails a reload that is still starting, which muse_first_handshake_failed leaves alone.
void muse_handshake_failed(MuseSession& session, std::string_view code, std::string_view message) {
  muse_fail_handshake_once(session, code, message, false);
}

void muse_first_handshake_failed(MuseSession& session, std::string_view code, std::string_view message) {
  muse_fail_handshake_once(session, code, message, true);
}

std::string muse_next_request_id(const MuseSession& session) {
  return wire::jsonrpc::next_id(*session.child.request_seq);
}

std::optional<std::string> muse_session_id(const MuseSession& session) { return session.child.session_id->copy(); }

void muse_broadcast(const MuseSession& session, protocol::ServerMsg msg) {
  emit(*session.child.events, std::move(msg));
}

}  // namespace child
