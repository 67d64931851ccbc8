// The frame handler: what one engine frame (other than welcome) means for the
// client's gates and per-agent bookkeeping, and which effects it has outside.
// The interface sees an agent's frame only after all of its bookkeeping is done.
#include <algorithm>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/engine_routines.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {

namespace {

using protocol::ServerMsg;

const json::Value* frm_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

bool frm_text_is(const json::Value* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

// Decides how much a frame from this client may do. No known route gives Unrouted, and a route to
// another endpoint gives Foreign: a client for host h1 gets Foreign when the agent's route names
// h2. At the right endpoint a peer is only an Observer, while the other roles get Route.
FrameAuthority frm_authority(const CorraldClient& c, const ThreadRoute& route) {
  bool here = false;
  switch (route.kind) {
    case ThreadRoute::Kind::Unknown:
      return FrameAuthority::Unrouted;
    case ThreadRoute::Kind::Local:
      here = c.endpoint.is_local();
      break;
    case ThreadRoute::Kind::Host: {
      const auto* remote = std::get_if<Endpoint::Remote>(&c.endpoint.where);
      here = remote && remote->host_id == route.host_id;
      break;
    }
  }
  if (!here) return FrameAuthority::Foreign;
  return c.role == ClientRole::Peer ? FrameAuthority::Observer : FrameAuthority::Route;
}

std::string frm_endpoint_word(const Endpoint& ep) {
  if (const auto* remote = std::get_if<Endpoint::Remote>(&ep.where)) return remote->host_id;
  return "local";
}

// Removes `key`'s gate from the map and fills it, map lock first, then the gate's.
template <class Map, class Value>
void frm_fill_gate(Guarded<Map>& gates, const std::string& key, Value value) {
  gates.with([&](Map& m) {
    // A late or repeated reply finds no entry and is dropped, because the first one took the gate
    // out.
    auto it = m.find(key);
    if (it == m.end()) return;
    auto gate = std::move(it->second);
    m.erase(it);
    if (gate) gate->fill(std::move(value));
  });
}

// The Codex configuration reply an event payload carries: its request id and answer.
std::optional<std::pair<std::string, CodexConfigAnswer>> frm_codex_reply(const json::Value& payload) {
  const json::Value* response = frm_member(payload, "response");
  if (!response || !response->is_object()) return std::nullopt;
  const json::Value* id = frm_member(*response, "request_id");
  if (!id || !id->is_string()) return std::nullopt;
  std::string request_id(id->as_string());
  if (frm_text_is(frm_member(*response, "subtype"), "error")) {
    // A missing, empty or non-string error still yields a text, so the waiting side gets a message
    // it can show.
    const json::Value* err = frm_member(*response, "error");
    std::string text = (err && err->is_string() && !err->as_string().empty()) ? std::string(err->as_string())
                                                                              : std::string("The request failed.");
    return std::pair{std::move(request_id), CodexConfigAnswer(std::unexpected(std::move(text)))};
  }
  // Each subtype other than "error" counts as success. A reply without an inner response gives a
  // JSON null, so the waiter is still released.
  const json::Value* inner = frm_member(*response, "response");
  return std::pair{std::move(request_id), CodexConfigAnswer(inner ? *inner : json::Value(nullptr))};
}

}  // namespace

// The order of the steps matters. Uploads and send barriers are settled before authority is
// checked, so even a foreign frame keeps those queues right. Later steps work on a frame that may
// have been rewritten, and several of them return early.
void CorraldClient::handle_frame(FrameEffects& fx, const protocol::ServerEnvelope& envelope) {
  const ServerMsg& msg = envelope.msg;
  // Effects receive this shared pointer, and it keeps the client alive until the handler returns.
  // It requires the client to be owned by a shared_ptr already.
  const ClientPtr self = shared_from_this();
  AppHandle* app = app_.get();

  // 1. Frames handled without an agent.
  if (const auto* m = std::get_if<protocol::BrowserCall>(&msg)) {
    fx.browser_call(self, m->agent_id, m->call_id, m->request);
    return;
  }
  if (const auto* m = std::get_if<protocol::BrowserDriver>(&msg)) {
    // The last argument tells the receiver whether the driver's label is this client's own.
    fx.browser_driver(m->agent_id, m->label, m->label == kClientLabel);
    return;
  }
  if (const auto* m = std::get_if<protocol::HistoryResults>(&msg)) {
    // The gate takes the whole message, so one map serves all three kinds of history reply and the
    // waiter tells them apart.
    frm_fill_gate(history_gates, m->request_id, msg);
    return;
  }
  if (const auto* m = std::get_if<protocol::HistoryAck>(&msg)) {
    frm_fill_gate(history_gates, m->request_id, msg);
    return;
  }
  if (const auto* m = std::get_if<protocol::HistoryReopenReady>(&msg)) {
    frm_fill_gate(history_gates, m->request_id, msg);
    return;
  }
  if (const auto* m = std::get_if<protocol::ChildrenInPath>(&msg)) {
    // The waiter gets only the number of children. The gate is found by path, as no request id is
    // used here.
    frm_fill_gate(path_gates, m->path, static_cast<std::uint64_t>(m->children.size()));
    return;
  }
  if (!envelope.agent_id) return;
  const std::string& agent = *envelope.agent_id;
  const auto* error = std::get_if<protocol::Error>(&msg);
  const auto* uploaded = std::get_if<protocol::Uploaded>(&msg);

  // 2. Owed uploads.
  std::optional<std::string> taken_upload;
  if (uploaded || error) {
    // Inside this branch one of the two pointers is set, so error can be read whenever uploaded is
    // null.
    const std::optional<std::string>& frame_upload = uploaded ? uploaded->upload_id : error->upload_id;
    owed_uploads->with([&](std::vector<OwedUpload>& owed) {
      if (frame_upload) {
        std::erase_if(owed, [&](const OwedUpload& o) { return o.agent_id == agent && o.upload_id == *frame_upload; });
      } else if (uploaded || error->code == "uploadFailed") {
        // Without an upload id the first owed entry of the agent is taken. With u1 and u2 owed in
        // that order, a bare uploaded frame settles u1, and step 11 writes u1 into the frame.
        auto it = std::find_if(owed.begin(), owed.end(), [&](const OwedUpload& o) { return o.agent_id == agent; });
        if (it != owed.end()) {
          taken_upload = std::move(it->upload_id);
          owed.erase(it);
        }
      } else if (error->code == "noChild") {
        // With no child left, none of the agent's uploads can be answered any more, so all of them
        // go.
        std::erase_if(owed, [&](const OwedUpload& o) { return o.agent_id == agent; });
      }
    });
  }

  // 3. Send barriers: a message sent on an earlier link is never settled.
  std::optional<std::string> accepted;
  const auto* pong = std::get_if<protocol::Pong>(&msg);
  const bool is_pong = pong != nullptr;
  bool pong_unmatched = false;
  send_barriers->with([&](std::deque<SendBarrier>& q) {
    const std::uint64_t gen = link_generation.load(std::memory_order_acquire);
    // This sweep runs for each frame that names an agent, not just for pongs, so barriers of an
    // earlier link are gone before any matching is done.
    std::erase_if(q, [&](const SendBarrier& b) { return b.generation != gen; });
    if (is_pong) {
      // No message id is read from the pong, so it is matched by order alone: the first barrier of
      // the agent is the one it settles.
      auto it = std::find_if(q.begin(), q.end(), [&](const SendBarrier& b) { return b.agent_id == agent; });
      if (it != q.end()) {
        if (!it->refused) accepted = std::move(it->message_id);
        q.erase(it);
      } else {
        pong_unmatched = true;
      }
    } else if (error && error->message_id) {
      auto it = std::find_if(q.begin(), q.end(), [&](const SendBarrier& b) {
        return b.agent_id == agent && b.message_id == *error->message_id && !b.refused;
      });
      // A refused barrier stays in the queue because its pong is still to come. Suppose m1 is
      // refused and m2 follows: the first pong removes m1 without accepting it and the second
      // accepts m2. Erasing m1 here would let the first pong accept m2 too early.
      if (it != q.end()) it->refused = true;
    }
  });

  // Every ping goes with its record: a pong without one settles nothing, and
  // its message's sender waits for an outcome that never comes.
  if (pong_unmatched) {
    applog::stamped(applog::Level::warn, "corrald.send_acceptance_unmatched",
                    fmt::format("agent={}", enginelog::value(agent)));
  }

  // 4. Authority.
  const FrameAuthority authority = frm_authority(*this, fx.thread_route(agent));

  // 5. Foreign frames keep only the gates and live-child facts true.
  if (authority == FrameAuthority::Foreign) {
    if (const auto* m = std::get_if<protocol::Busy>(&msg)) {
      // The take waits on this engine's answer, so it is completed even though the agent is routed
      // elsewhere.
      answer_take(agent, TakeBusy{m->reason});
    } else if (const auto* m = std::get_if<protocol::Released>(&msg)) {
      answer_take(agent, TakeReleased{m->had_child});
      forget_child(agent);
      resolve_release(agent);
    } else if (std::holds_alternative<protocol::ProcExit>(msg)) {
      forget_child(agent);
    } else if (error) {
      if (error->code == "noChild") {
        forget_child(agent);
      } else if (is_spawn_refusal_code(error->code)) {
        clear_pending_spawn(agent);
      }
    }
    // The frame stops here: it changes no status word and reaches no view. A foreign pong has
    // already used up its barrier in step 3, but its message is not reported as accepted.
    fx.warn(fmt::format("frame_rejected agent={} endpoint={} kind={}", enginelog::value(agent),
                        enginelog::value(frm_endpoint_word(endpoint)), protocol::tag_of(msg)));
    return;
  }

  // 6. An idle without a child while another engine holds the child.
  if (const auto* m = std::get_if<protocol::TurnIdle>(&msg); m && m->no_child) {
    // Only the primary knows its legacy and peer clients, so the other roles ask the app for it.
    // Without a primary the check is skipped and the idle is handled as usual.
    ClientPtr primary = role == ClientRole::Primary ? self : (app ? app->local_primary() : nullptr);
    if (primary) {
      std::vector<ClientPtr> candidates{primary};
      for (ClientPtr& c : primary->legacy_clients()) candidates.push_back(std::move(c));
      for (ClientPtr& c : primary->peer_clients()) candidates.push_back(std::move(c));
      for (const ClientPtr& c : candidates) {
        if (c && held_elsewhere(*this, agent, *c)) {
          applog::stamped(applog::Level::info, "corrald.turn_idle_ignored",
                          fmt::format("agent={} role={} reason=childElsewhere", enginelog::value(agent),
                                      role_word(role)));
          // Going on would reach note_turn_state with false and could report the turn as ended
          // while the child is still working on another engine.
          return;
        }
      }
    }
  }

  // 7. Workflow cancel outcomes.
  const auto* event = std::get_if<protocol::Event>(&msg);
  // With a null value in place of a missing payload, the member lookups below simply find nothing.
  // It is static so that the reference never points at a temporary.
  static const json::Value kNull;
  const json::Value& payload = (event && event->payload) ? *event->payload : kNull;
  {
    std::optional<CancelAnswer> outcome;
    // Cancel gates are kept by agent, with no request id, so any error with one of these codes
    // settles the cancel that is waiting for this agent.
    if (error && (error->code == "noChild" || error->code == "childBusy" || error->code == "notAMuseAgent")) {
      outcome = std::unexpected(error->code);
    } else if (event && frm_text_is(frm_member(payload, "method"), "vantory/workflowCancel")) {
      const json::Value* params = frm_member(payload, "params");
      if (params && frm_text_is(frm_member(*params, "status"), "accepted")) {
        outcome = CancelAnswer{};
      } else {
        // Anything but an "accepted" status ends up here, including a reply without params, so the
        // waiter is not left hanging.
        outcome = std::unexpected(std::string("workflowCancelRefused"));
      }
    }
    if (outcome) {
      cancel_gates.with([&](IdMap<std::shared_ptr<CancelGate>>& m) {
        auto it = m.find(agent);
        if (it == m.end()) return;
        auto gate = std::move(it->second);
        m.erase(it);
        if (gate) gate->fill(std::move(*outcome));
      });
    }
  }

  // 8. Configuration replies: the map lock is released before the gate is filled.
  if (event) {
    if (auto reply = frm_codex_reply(payload)) {
      // The copied shared_ptr keeps the gate alive after the map lock is released, even if its
      // waiter removes the entry in the meantime.
      std::shared_ptr<CodexConfigGate> gate = codex_gates.with([&](auto& m) -> std::shared_ptr<CodexConfigGate> {
        auto it = m.find(reply->first);
        return it == m.end() ? nullptr : it->second;
      });
      if (gate) {
        gate->fill(std::move(reply->second));
        codex_gates.with([&](auto& m) {
          auto it = m.find(reply->first);
          // The map was unlocked during the fill, so the entry may be gone or replaced by now.
          // Comparing the pointer makes sure that only the gate just filled is erased.
          if (it != m.end() && it->second == gate) m.erase(it);
        });
      }
    }
  }

  // 9. A pong settles the oldest waiting message and ends here.
  if (is_pong) {
    if (accepted) {
      // Only the client the agent is routed through may report acceptance; for an observer or an
      // unrouted agent the barrier is used up and the event is logged.
      if (authority == FrameAuthority::Route) {
        fx.send_accepted(agent, *accepted, pong->send_route);
      } else {
        applog::stamped(applog::Level::info, "corrald.send_acceptance_ignored",
                        fmt::format("agent={} authority={}", enginelog::value(agent), authority_word(authority)));
      }
    }
    return;
  }

  // 10. A retiring legacy engine's spawn refusal.
  std::optional<ServerMsg> replaced;
  // The replacement reuse carries no pid when the /ready document names none:
  // a made-up 0 must not stand over the real child's recorded pid, or that
  // child's own `released` would count as superseded and be dropped.
  bool pid_unknown = false;
  if (error && error->code == "shuttingDown" && role == ClientRole::Legacy) {
    std::string_view as;
    // The refusal is turned into an outcome the later steps already handle. A child that is still
    // alive is reported as a reused spawn, so its bookkeeping is renewed rather than dropped;
    // otherwise the agent has no child here.
    if (child_live_here(agent)) {
      protocol::Spawned s;
      const std::optional<std::uint32_t> pid = ready_child_pid(agent);
      s.pid = pid.value_or(0);
      pid_unknown = !pid;
      s.reused = true;
      s.resumed = false;
      const std::optional<std::uint8_t> bypass =
          bypass_launch.with([&](const IdMap<std::uint8_t>& m) -> std::optional<std::uint8_t> {
            auto it = m.find(agent);
            if (it == m.end()) return std::nullopt;
            return it->second;
          });
      // An unreported mode leaves the field empty, so that "not known" is not passed on as false.
      if (bypass && *bypass != kBypassUnreported) s.bypass_launch = *bypass == kBypassTrue;
      replaced = ServerMsg{std::move(s)};
      as = "reused";
    } else {
      replaced = ServerMsg{protocol::Error{"noChild", "moved to the updated agent daemon", std::nullopt, std::nullopt}};
      as = "noChild";
    }
    applog::stamped(applog::Level::info, "corrald.legacy_spawn_refused",
                    fmt::format("agent={} as={}", enginelog::value(agent), as));
  }

  // 11. The owed upload's id joins the frame that settled it.
  if (taken_upload) {
    const ServerMsg& cur = replaced ? *replaced : msg;
    if (const auto* u = std::get_if<protocol::Uploaded>(&cur); u && !u->upload_id) {
      protocol::Uploaded copy = *u;
      // The change is made on a copy before replaced is assigned, because cur may refer to
      // replaced itself.
      copy.upload_id = *taken_upload;
      replaced = ServerMsg{std::move(copy)};
    } else if (const auto* e = std::get_if<protocol::Error>(&cur); e && !e->upload_id && !e->message_id) {
      // An error that names a message is about that message, so no upload id is added to it.
      protocol::Error copy = *e;
      copy.upload_id = *taken_upload;
      replaced = ServerMsg{std::move(copy)};
    }
  }
  // From here on the possibly rewritten frame is used. The event pointer still refers to msg,
  // which is fine because only uploaded and error frames are ever replaced.
  const ServerMsg& frame = replaced ? *replaced : msg;
  const auto* frame_error = std::get_if<protocol::Error>(&frame);

  // 12. Quiet frames of an internal relaunch.
  const std::string_view kind = protocol::tag_of(frame);
  bool quiet = false;
  // A quiet frame still goes through the bookkeeping below; what is held back is the idle status,
  // the peer idle notice, the watch and the view.
  if ((kind == "spawned" || kind == "procExit" || kind == "released") && is_quiet_switch(agent)) {
    quiet = true;
    applog::stamped(applog::Level::info, "corrald.internal_switch_quiet",
                    fmt::format("agent={} frame={}", enginelog::value(agent), kind));
  }

  const bool route = authority == FrameAuthority::Route;
  const bool peer = role == ClientRole::Peer;
  // Clears what is kept for an agent whose child has ended, so a later child does not inherit its
  // tasks, turn, limit or open prompts. The word says which frame ended it.
  auto child_gone = [&](std::string_view word) {
    forget_child(agent);
    note_agent_migrated(agent, word);
    clear_agent_tasks(agent);
    clear_turn(agent);
    clear_usage_limit(agent);
    clear_auto_continue(agent);
    forget_workflows(agent);
    clear_control_requests(agent);
    // The interface hears of the shells only when clear_shells reports true, which avoids an event
    // for an agent that had none.
    if (clear_shells(agent)) emit_gui_background(app, agent, false, false);
  };
  auto peer_idle_now = [&] {
    note_peer_idle_told(agent);
    fx.peer_idle(agent);
  };
  auto release_ownership = [&] {
    if (!app) return;
    // The answer is optional, and only an engaged true is logged as a release.
    if (app->release_ownership(agent) == std::optional<bool>(true)) {
      applog::info("agent.owner", fmt::format("released agent={} reason=childGone", enginelog::value(agent)));
    }
  };

  // 13. Effects by kind.
  if (const auto* m = std::get_if<protocol::Spawned>(&frame)) {
    note_child_live(agent);
    if (!pid_unknown) record_child_pid(agent, m->pid);
    note_spawn_outcome(agent, m->reused, m->bypass_launch);
    note_spawn_effort(agent, m->reused, &m->env);
    if (route && app) {
      std::optional<std::string_view> token;
      // The token is a view into the frame's environment, so it is valid only during the call
      // below. It is null when the engine sent none.
      if (auto it = m->env.find("VANTORY_BROWSER_MCP_TOKEN"); it != m->env.end()) token = it->second;
      app->adopt_spawn_token(agent, m->reused, token);
    }
    fx.mod_spawned(agent, m->reused);
  } else if (event) {
    // This depends on the record type alone, so it also fires for a result whose word stays "busy"
    // because a task mark is still held.
    if (frm_text_is(frm_member(payload, "type"), "result")) fx.turn_ended(agent);
    const EventActivity activity = apply_event_activity(agent, payload);
    if (activity.background) {
      emit_gui_background(app, agent, activity.background->running, activity.background->awaited);
    }
    if (activity.word) {
      fx.note_status(*this, agent, *activity.word);
      if (*activity.word == "done" && peer) peer_idle_now();
    }
    // A peer's busy set stays current for the recount after a link loss.
    if (peer && (activity.word || activity.background)) recount_live_busy();
  } else if (const auto* m = std::get_if<protocol::Session>(&frame)) {
    // An observer or unrouted client shows the session but does not record it.
    if (route) fx.record_session(agent, m->session_id);
    fx.emit_session(agent, m->session_id);
  } else if (std::holds_alternative<protocol::TurnStarted>(frame)) {
    fx.turn_started(agent);
    // No word means the present status stays, as for an agent that waits for the user.
    if (auto word = note_turn_state(agent, true)) fx.note_status(*this, agent, *word);
    if (peer) recount_live_busy();
  } else if (std::holds_alternative<protocol::TurnIdle>(frame)) {
    if (auto word = note_turn_state(agent, false)) {
      applog::stamped(applog::Level::info, "corrald.status_settled",
                      fmt::format("agent={} reason=turn_idle", enginelog::value(agent)));
      fx.note_status(*this, agent, *word);
    }
    if (peer) peer_idle_now();
  } else if (const auto* m = std::get_if<protocol::Busy>(&frame)) {
    if (!answer_take(agent, TakeBusy{m->reason})) {
      applog::stamped(applog::Level::info, "corrald.peer_busy_unawaited",
                      fmt::format("agent={} reason={}", enginelog::value(agent), enginelog::value(m->reason)));
    }
  } else if (std::holds_alternative<protocol::ProcExit>(frame)) {
    // This comes before the idle word, so whoever reacts to that word finds the turn, tasks and
    // prompts already cleared.
    child_gone("procExit");
    if (!quiet) {
      fx.note_status(*this, agent, "idle");
      if (peer) peer_idle_now();
    }
    if (route) {
      release_ownership();
      // Ownership is given up even during an internal relaunch, but watching for a take is left
      // out then.
      if (!quiet) fx.watch_take(self, agent);
    }
  } else if (const auto* m = std::get_if<protocol::Released>(&frame)) {
    // The take is answered before the pid check, since its sender waits for this reply even when
    // the release concerns an older process.
    answer_take(agent, TakeReleased{m->had_child});
    // Suppose the agent was respawned as pid 200 and a released frame for pid 100 arrives late.
    // Running child_gone would wipe the marks of the new child, so only the waiting release is
    // resolved.
    if (pid_changed(agent, m->pid)) {
      applog::stamped(applog::Level::info, "corrald.released_superseded",
                      fmt::format("agent={} pid={}", enginelog::value(agent), *m->pid));
      resolve_release(agent);
      return;
    }
    child_gone("released");
    if (!quiet) fx.note_status(*this, agent, "idle");
    // Resolved after child_gone, so whoever waits for the release does not see leftovers of the
    // old child.
    resolve_release(agent);
    if (peer && !quiet) peer_idle_now();
    if (route) {
      release_ownership();
      if (!quiet) fx.watch_take(self, agent);
    }
  } else if (frame_error) {
    // The live check keeps a repeated noChild from noting the migration again once the child has
    // been forgotten.
    if (frame_error->code == "noChild" && child_live_here(agent)) {
      forget_child(agent);
      note_agent_migrated(agent, "noChild");
    }
    // A user message the engine did not take, for whatever reason (a busy
    // child, or none to take it): what its send set up is put back.
    if (frame_error->message_id) {
      applog::stamped(applog::Level::info, "corrald.input_refused",
                      fmt::format("agent={} reason={}", enginelog::value(agent), enginelog::value(frame_error->code)));
      if (route) fx.send_refused(self, agent, *frame_error->message_id, frame_error->code);
    }
    // This is separate from the message check, so an error can both put back a message and end a
    // pending spawn.
    if (is_spawn_refusal_code(frame_error->code)) clear_pending_spawn(agent);
  }

  // 14. The interface, after all the bookkeeping; environment values never reach it.
  if (quiet || !has_attached_view(agent)) return;
  if (const auto* s = std::get_if<protocol::Spawned>(&frame); s && !s->env.empty()) {
    // The environment is removed from a copy because the frame is const; the pid and the reuse
    // flag still reach the view.
    protocol::Spawned copy = *s;
    copy.env.clear();
    fx.emit_frame(agent, ServerMsg{std::move(copy)});
    return;
  }
  // The view gets the rewritten frame, so a legacy engine's refusal shows up as a reused spawn or
  // a missing child and not as shuttingDown.
  fx.emit_frame(agent, frame);
}

}  // namespace corrald_client
