/*
 * Runs the off and on steps that follow a rename as a small state machine kept in `StreamCtl`. A
 * rename leaves its id in `pending_remint`, bridge_try_remint turns that into an off request held
 * in `in_flight`, and bridge_on_response matches the answers, moves from off to on and tries again
 * for a rename that had to wait. Ids sent from here go into `own_ids`, which is how their answers
 * are recognised. The state functions only append actions; write_bridge_actions then queues the
 * lines and hands back the logs.
 */
#include "engine/child/claude_bridge.hpp"

#include <fmt/format.h>

#include "engine/child/claude.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/jsonrpc.hpp"

namespace child {
namespace {

void add_log(BridgeActions& out, std::string event, std::string detail) {
  out.emplace_back(BridgeLog{std::move(event), std::move(detail)});
}

}  // namespace

std::string RequestIds::next() const { return wire::jsonrpc::next_claude_id(pid, *seq); }

std::string bridge_rename(StreamCtl& ctl, const RequestIds& ids, std::string_view title, bool remint,
                          BridgeActions& out) {
  std::string id = ids.next();
  ctl.own_ids.insert(id);
  out.emplace_back(BridgeLine{wire::claude::rename_session_request(id, title)});
  if (remint) {
    // Must be set before the attempt, which does nothing without a pending id. If the attempt is
    // deferred, the id stays for a later one.
    ctl.pending_remint = id;
    bridge_try_remint(ctl, ids, out);
  }
  return id;
}

void bridge_try_remint(StreamCtl& ctl, const RequestIds& ids, BridgeActions& out) {
  if (!ctl.pending_remint) return;
  // Only the first blocker is reported, in this order: an unbridged session with a live turn logs
  // notBridged.
  const char* reason = !ctl.bridged ? "notBridged" : ctl.turn_live ? "turnLive" : ctl.in_flight ? "inFlight" : nullptr;
  if (reason != nullptr) {
    add_log(out, "remint", fmt::format("step=off outcome=deferred reason={}", reason));
    return;
  }
  // Cleared as the off step goes out, so a rename that arrives during the toggle can leave its own
  // id here.
  ctl.pending_remint.reset();
  std::string id = ids.next();
  ctl.own_ids.insert(id);
  ctl.in_flight.emplace(BridgeStep::Off, id);
  out.emplace_back(BridgeLine{wire::claude::remote_control_request(id, false)});
  add_log(out, "remint", "step=off outcome=sent");
}

std::optional<BridgeActions> bridge_on_response(StreamCtl& ctl, const RequestIds& ids, std::string_view request_id,
                                                bool succeeded, std::optional<std::string_view> bridge_session_id) {
  const auto own = ctl.own_ids.find(request_id);
  if (own == ctl.own_ids.end()) return std::nullopt;
  // An id is claimed once; a repeated answer finds nothing and yields nullopt.
  ctl.own_ids.erase(own);

  BridgeActions out;
  const bool answers_off =
      ctl.in_flight && ctl.in_flight->first == BridgeStep::Off && ctl.in_flight->second == request_id;
  const bool answers_on =
      ctl.in_flight && ctl.in_flight->first == BridgeStep::On && ctl.in_flight->second == request_id;
  if (answers_off) {
    ctl.in_flight.reset();
    if (succeeded) {
      // `in_flight` passes from off to on within this call, so another off step cannot start
      // between the two.
      std::string id = ids.next();
      ctl.own_ids.insert(id);
      ctl.in_flight.emplace(BridgeStep::On, id);
      out.emplace_back(BridgeLine{wire::claude::remote_control_request(id, true)});
      add_log(out, "remint", "step=on outcome=sent");
    } else {
      add_log(out, "remint", "step=off outcome=error");
    }
  } else if (answers_on) {
    ctl.in_flight.reset();
    // The session id decides, not `succeeded`: an on answer without one counts as refused.
    if (bridge_session_id) {
      ctl.bridged = true;
      add_log(out, "remint", fmt::format("step=on outcome=bridged bridge={}", enginelog::value(*bridge_session_id)));
      // The session shows itself bridged: a re-mint deferred meanwhile goes on.
      bridge_try_remint(ctl, ids, out);
    } else {
      ctl.bridged = false;
      add_log(out, "remint", "step=on outcome=refused");
    }
  } else {
    add_log(out, "rename", succeeded ? "outcome=ok" : "outcome=error");
    // Only the rename that is still pending can drop the re-mint. Once its off step is sent, or a
    // newer rename has replaced it, the ids differ and the toggle goes on.
    if (!succeeded && ctl.pending_remint == request_id) {
      ctl.pending_remint.reset();
      add_log(out, "remint", "step=off outcome=dropped reason=renameRefused");
    }
  }
  return out;
}

BridgeWritten write_bridge_actions(const StdinQueue& queue, BridgeActions actions) {
  BridgeWritten written;
  std::vector<std::string> lines;
  for (BridgeAction& action : actions) {
    if (auto* line = std::get_if<BridgeLine>(&action)) {
      lines.push_back(std::move(line->line));
    } else {
      written.logs.push_back(std::move(std::get<BridgeLog>(action)));
    }
  }
  // A list of logs alone never reaches the queue, so it succeeds even on a closed one.
  if (!lines.empty() && queue.push_lines(lines, /*bounded=*/false) != PushOutcome::Sent) {
    written.error = std::string(kStdinClosedText);
  }
  return written;
}

void log_bridge_actions(std::string_view agent_id, std::uint32_t pid, const std::vector<BridgeLog>& logs) {
  for (const BridgeLog& log : logs) {
    enginelog::info(fmt::format("child_{}", log.event),
                    fmt::format("agent={} pid={} {}", enginelog::value(agent_id), pid, log.detail));
  }
}

BridgeWritten bridge_turn_ended(const Slot<StreamCtl>& stream_ctl, const Slot<std::optional<std::uint64_t>>& turn,
                                const RequestIds& ids, const StdinQueue& queue) {
  return stream_ctl->with([&](StreamCtl& ctl) {
    return turn->with([&](std::optional<std::uint64_t>& open) {
      open.reset();
      // Has to come before the attempt below, which would otherwise defer with turnLive.
      ctl.turn_live = false;
      BridgeActions actions;
      bridge_try_remint(ctl, ids, actions);
      return write_bridge_actions(queue, std::move(actions));
    });
  });
}

}  // namespace child
