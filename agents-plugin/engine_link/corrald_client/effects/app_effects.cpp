// The frame effects of the application: interface events, send outcomes,
// browser turn transitions, session records, routes, the take watch, the
// spawn check and the browser relay.
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_helpers.hpp"
#include "agents-plugin/engine_link/corrald_client/state/routines.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "app/api/event_name.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "json/writer.hpp"

namespace corrald_client {

namespace {

using enginelog::value;

// {"agentId":…} followed by the extra members the writer adds.
template <class F>
std::string fx_agent_payload(std::string_view agent, F&& more) {
  std::string payload;
  payload.reserve(128);
  json::StringSink sink(payload);
  json::Writer w(sink);
  w.begin_object();
  w.key("agentId");
  w.string(agent);
  more(w);
  w.end_object();
  return payload;
}

void fx_emit_failed(std::string_view event, std::string_view agent, const std::string& err) {
  applog::stamped(applog::Level::warn, event, fmt::format("agent={} err={}", value(agent), value(err)));
}

// Runs `transition` under the agent's transition lock: at once when the lock
// is free, else on a thread named `thread_name`, else (no thread) here after
// waiting for the lock.
void fx_run_turn_transition(const std::shared_ptr<EffectsApp>& app, std::string_view agent,
                            const char* thread_name, std::function<void()> transition) {
  // Kept to the end of this call so that the plug-in state stays up while its book is used.
  // Without a book the transition is dropped.
  const std::shared_ptr<const void> held = app->hold();
  BrowserBook* book = app->browser_book();
  if (!book) return;
  std::shared_ptr<std::mutex> lock = book->transition_lock(agent);
  if (lock->try_lock()) {
    std::lock_guard held(*lock, std::adopt_lock);
    transition();
    return;
  }
  auto body = [lock, transition] {
    std::lock_guard held(*lock);
    transition();
  };
  // Passed as a copy: a failed start would otherwise have consumed the body that the next line
  // runs.
  if (app->start_thread(thread_name, body)) return;
  body();
}

// The agent's record: first over the projects in order.
const workspace::Agent* fx_find_agent(const workspace::Workspace& ws, std::string_view agent,
                                      const workspace::Project** project = nullptr) {
  // The returned pointer, and the project's, point into `ws` and hold only while the caller keeps
  // the workspace locked and unchanged. `*project` is left alone when nothing matches.
  for (const workspace::Project& p : ws.projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent) {
        if (project) *project = &p;
        return &a;
      }
    }
  }
  return nullptr;
}

}  // namespace

// ---- Books -----------------------------------------------------------------

std::shared_ptr<std::mutex> SendBook::gate(std::string_view agent) {
  // Creates the agent's mutex on first use. gates_mutex_ covers just the lookup, so waiting on one
  // agent's gate does not hold up the others, and the shared_ptr lets a caller keep the mutex
  // without the map.
  std::lock_guard lock(gates_mutex_);
  auto it = gates_.find(agent);
  if (it == gates_.end()) it = gates_.emplace(std::string(agent), std::make_shared<std::mutex>()).first;
  return it->second;
}

std::shared_ptr<std::mutex> BrowserBook::transition_lock(std::string_view agent) {
  std::lock_guard lock(locks_mutex_);
  auto it = locks_.find(agent);
  if (it == locks_.end()) it = locks_.emplace(std::string(agent), std::make_shared<std::mutex>()).first;
  return it->second;
}

// Takes the two mutexes one after the other, not nested, so it sets no lock order. An agent seen
// again afterwards starts at turn count 0.
void BrowserBook::forget(std::string_view agent) {
  {
    std::lock_guard lock(locks_mutex_);
    if (auto it = locks_.find(agent); it != locks_.end()) locks_.erase(it);
  }
  std::lock_guard lock(holds_mutex);
  if (auto it = turn_counters.find(agent); it != turn_counters.end()) turn_counters.erase(it);
}

// ---- Threads ---------------------------------------------------------------

bool start_detached_thread(std::string name, std::function<void()> body) {
  // The try covers only the creation of the thread: an exception that leaves `body` on the new
  // thread ends the process. When creation fails, `name` and `body` have already been moved from,
  // so callers with a fallback keep their own copy.
  try {
    std::thread t([name = std::move(name), body = std::move(body)] {
      // Linux takes at most 15 bytes plus the terminator and refuses longer names outright, so a
      // cut name is better than none: "browser-turn-start" shows as "browser-turn-st".
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool EffectsApp::start_thread(std::string name, std::function<void()> body) {
  return start_detached_thread(std::move(name), std::move(body));
}

// ---- Events ----------------------------------------------------------------

std::string invalid_event_name_error(std::string_view name) {
  return fmt::format("invalid event name {}: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed",
                     enginelog::quoted(name));
}

std::expected<void, std::string> emit_event(AppHandle& app, std::string_view name, std::string_view payload) {
  if (!api::valid_event_name(name)) return std::unexpected(invalid_event_name_error(name));
  return app.emit(name, payload);
}

// Milliseconds with at most two decimals and no trailing zero: 1,234,567 ns is 123 hundredths and
// gives "1.23", 1,500,000 ns gives "1.5", 1,050,000 ns gives "1.05" and 4,999 ns gives "0".
std::string millis_text(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return "0";
  // Hundredths of a millisecond, halves away from zero.
  const auto hundredths = (static_cast<std::uint64_t>(elapsed.count()) + 5'000) / 10'000;
  const std::uint64_t whole = hundredths / 100;
  const std::uint64_t frac = hundredths % 100;
  if (frac == 0) return std::to_string(whole);
  if (frac % 10 == 0) return fmt::format("{}.{}", whole, frac / 10);
  return fmt::format("{}.{:02}", whole, frac);
}

void emit_send_outcome(AppHandle& app, std::string_view agent, std::string_view message_id,
                       std::string_view outcome, std::optional<std::string_view> route) {
  const std::string payload = fx_agent_payload(agent, [&](auto& w) {
    w.key("messageId");
    w.string(message_id);
    w.key("outcome");
    w.string(outcome);
    if (route) {
      w.key("sendRoute");
      w.string(*route);
    }
  });
  if (auto r = emit_event(app, "gui:send-outcome", payload); !r) {
    applog::stamped(applog::Level::warn, "corrald.send_outcome_emit_failed",
                    fmt::format("agent={} outcome={} err={}", value(agent), outcome, value(r.error())));
  }
}

// The whole entry goes as soon as one of its ids is accepted, while a refusal removes just its own
// id. With ids {m1, m2}, accepting m1 drops the entry, and a later refusal of m2 finds nothing to
// restore. Callers hold the agent's gate; pending_mutex is taken inside it.
void forget_accepted_send(SendBook& book, std::string_view agent, std::string_view message_id) {
  std::lock_guard lock(book.pending_mutex);
  auto it = book.pending.find(agent);
  if (it == book.pending.end()) return;
  const auto& ids = it->second.message_ids;
  if (std::find(ids.begin(), ids.end(), message_id) != ids.end()) book.pending.erase(it);
}

// Undoes a send once the last of its message ids is refused: takes the pending entry, unbinds the
// send target if the entry is marked bound_for_send, then puts back the status word. The store is
// opened before the entry is touched, so a missing store leaves the entry pending.
void restore_refused_send(const std::shared_ptr<EffectsApp>& app, const ClientPtr& client, const std::string& agent,
                          const std::string& message_id, const std::string& reason) {
  // A missing plug-in state leaves everything as it is: this thread must not
  // take the application down. The state is held while its book and store are used.
  const std::shared_ptr<const void> held = app->hold();
  SendBook* book = app->send_book();
  if (!book) {
    applog::stamped(applog::Level::warn, "corrald.send_refused",
                    fmt::format("agent={} outcome=noPluginState", value(agent)));
    return;
  }
  store::AppHandle* sa = app->store_app();
  store::AppState* state = sa ? sa->state() : nullptr;
  std::optional<store::Store> store_handle;
  std::string store_error = "storeUnavailable";
  if (sa && state) {
    auto got = store::Store::for_app(*sa, *state);
    if (got) {
      store_handle.emplace(std::move(*got));
    } else {
      store_error = got.error().text();
    }
  }
  if (!store_handle) {
    // Keeps the text up to the first colon, so "io: denied" logs as "io"; without a colon the
    // whole text stays. This `reason` hides the parameter: the line tells why the store is
    // missing, not why the send was refused.
    const std::string reason = store_error.substr(0, store_error.find(':'));
    applog::stamped(applog::Level::warn, "corrald.send_refused",
                    fmt::format("agent={} outcome=noStore reason={}", value(agent), value(reason)));
    return;
  }

  std::optional<PendingSend> taken;
  bool unbound = false;
  {
    const std::shared_ptr<std::mutex> gate = book->gate(agent);
    // Lock order is the gate, then pending_mutex, as in send_accepted. The gate stays held across
    // the unbinding, so an acceptance for this agent waits until it is done; pending_mutex is let
    // go as soon as the entry is out, so other agents are not held up.
    std::lock_guard gate_held(*gate);
    {
      std::lock_guard pending(book->pending_mutex);
      auto it = book->pending.find(agent);
      if (it != book->pending.end()) {
        auto& ids = it->second.message_ids;
        auto at = std::find(ids.begin(), ids.end(), message_id);
        if (at != ids.end()) {
          ids.erase(at);
          // With ids {m1, m2}, refusing m1 leaves {m2}; `taken` stays empty and the function
          // returns below without restoring anything.
          if (ids.empty()) {
            taken = std::move(it->second);
            book->pending.erase(it);
          }
        }
      }
    }
    if (!taken) return;
    if (taken->bound_for_send) {
      if (auto target = app->agent_send_target(agent); target && target->may_unbind) {
        unbound = true;
        if (auto r = app->unbind_send_target(*store_handle, *target, agent, reason); r) {
          applog::info("gui.target_unbound", fmt::format("agent={} reason={}", value(agent), value(reason)));
        } else {
          applog::warn("gui.target_unbind_failed", fmt::format("agent={} reason={}", value(agent), value(reason)));
        }
      }
    }
    applog::info("gui.send_refused",
                 fmt::format("agent={} reason={} unbound={}", value(agent), value(reason), unbound));
  }

  restore_agent_status(*client, app.get(), agent, taken->status_word);
}

// Polls the peers until one shows the agent's child live, then sends the interface a noChild error
// on the event name emit_frame uses, and stops. With no hit it ends silently after the last round.
// It sleeps between rounds, so it belongs on a thread of its own.
void watch_for_take(AppHandle& app, const std::vector<std::pair<ClientPtr, std::uint16_t>>& peers,
                    const std::string& agent, const TakeWatchTimings& timings) {
  for (std::uint32_t round = 0; round < timings.rounds; ++round) {
    for (const auto& [peer, port] : peers) {
      (void)sync_roster(*peer, port, timings.roster_timeout);
      if (!peer->child_live_here(agent)) continue;
      applog::stamped(applog::Level::info, "corrald.take_follow", fmt::format("agent={}", value(agent)));
      std::string payload;
      payload.reserve(128);
      protocol::write_interface_msg(
          protocol::ServerMsg{protocol::Error{"noChild", "thread moved to the peer install", std::nullopt, std::nullopt}},
          payload);
      if (auto r = emit_event(app, "gui:event:" + agent, payload); !r) fx_emit_failed("corrald.emit_failed", agent, r.error());
      return;
    }
    std::this_thread::sleep_for(timings.pause);
  }
}

// ---- AppFrameEffects -------------------------------------------------------

void AppFrameEffects::emit_frame(std::string_view agent, const protocol::ServerMsg& frame) {
  // Only Hydrated frames are timed. `start` is taken before the payload is built, so emit_ms
  // covers writing the JSON as well as emitting it.
  const auto* h = std::get_if<protocol::Hydrated>(&frame);
  const Instant start = h ? Clock::now() : Instant{};
  std::string name;
  name.reserve(10 + agent.size());
  name.append("gui:event:").append(agent);
  // An event whose payload goes out as the engine's own text takes it in one
  // piece, with room for the few bytes around it.
  const auto* event = std::get_if<protocol::Event>(&frame);
  std::string payload;
  payload.reserve(event && event->raw ? event->raw->size() + 32 : 128);
  protocol::write_interface_msg(frame, payload);
  if (auto r = emit_event(*app_, name, payload); !r) fx_emit_failed("corrald.emit_failed", agent, r.error());
  if (h) {
    const auto emit_took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    applog::stamped(applog::Level::info, "corrald.hydrate_delivered",
                    fmt::format("corr={} decode_ms={} emit_ms={}", h->corr ? value(*h->corr) : std::string("-"),
                                millis_text(decode_elapsed_), millis_text(emit_took)));
  }
}

void AppFrameEffects::turn_started(std::string_view agent) {
  const std::shared_ptr<EffectsApp> app = app_;
  fx_run_turn_transition(app_, agent, "browser-turn-start",
                         [app, id = std::string(agent)] { app->browser_takeover_transition(id); });
}

// Counts the end of the turn at once, then hands the count from before it to the release, which
// may run later on a thread. An agent's first end passes 0 and leaves 1, so releases waiting for
// the lock still carry their own numbers.
void AppFrameEffects::turn_ended(std::string_view agent) {
  const std::shared_ptr<const void> held = app_->hold();
  BrowserBook* book = app_->browser_book();
  if (!book) return;
  std::uint32_t before = 0;
  {
    std::lock_guard lock(book->holds_mutex);
    auto it = book->turn_counters.find(agent);
    if (it == book->turn_counters.end()) it = book->turn_counters.emplace(std::string(agent), 0).first;
    before = it->second;
    // Stops at the maximum, since a wrap to 0 would repeat numbers already handed out.
    if (it->second != std::numeric_limits<std::uint32_t>::max()) ++it->second;
  }
  const std::shared_ptr<EffectsApp> app = app_;
  fx_run_turn_transition(app_, agent, "browser-turn-end",
                         [app, before, id = std::string(agent)] { app->browser_release_holds(before, id); });
}

// The interface hears of the acceptance first, whether or not the plug-in state is there. The
// pending entry is then dropped at once if the gate is free, else on a thread, because a refusal
// may hold the gate while it unbinds the target and the caller would stall.
void AppFrameEffects::send_accepted(std::string_view agent, std::string_view message_id,
                                    std::optional<std::string_view> route) {
  emit_send_outcome(*app_, agent, message_id, "accepted", route);
  const std::shared_ptr<const void> held = app_->hold();
  SendBook* book = app_->send_book();
  if (!book) {
    applog::stamped(applog::Level::warn, "corrald.send_accepted",
                    fmt::format("agent={} outcome=noPluginState", value(agent)));
    return;
  }
  const std::shared_ptr<std::mutex> gate = book->gate(agent);
  if (gate->try_lock()) {
    std::lock_guard held(*gate, std::adopt_lock);
    forget_accepted_send(*book, agent, message_id);
    return;
  }
  // Looks the state up again on the new thread, as it may have gone in the meantime. The hold is
  // declared first so that it is released last, after the gate.
  auto body = [app = app_, id = std::string(agent), msg = std::string(message_id)] {
    const std::shared_ptr<const void> held_here = app->hold();
    SendBook* b = app->send_book();
    if (!b) {
      applog::stamped(applog::Level::warn, "corrald.send_accepted",
                      fmt::format("agent={} outcome=noPluginState", value(id)));
      return;
    }
    const std::shared_ptr<std::mutex> g = b->gate(id);
    std::lock_guard held(*g);
    forget_accepted_send(*b, id, msg);
  };
  if (!app_->start_thread("gui-send-accepted", std::move(body))) {
    applog::stamped(applog::Level::warn, "corrald.send_accepted",
                    fmt::format("agent={} outcome=threadSpawn", value(agent)));
  }
}

// Restoring goes to a thread because it opens the store and may wait for the gate. The closure
// owns copies of the texts, which need not outlive this call. If no thread starts, the pending
// entry and the status stay as they are.
void AppFrameEffects::send_refused(const ClientPtr& client, std::string_view agent, std::string_view message_id,
                                   std::string_view reason) {
  emit_send_outcome(*app_, agent, message_id, "refused");
  auto body = [app = app_, client, id = std::string(agent), msg = std::string(message_id), why = std::string(reason)] {
    restore_refused_send(app, client, id, msg, why);
  };
  if (!app_->start_thread("gui-send-refused", std::move(body))) {
    applog::stamped(applog::Level::warn, "corrald.send_refused",
                    fmt::format("agent={} outcome=threadSpawn", value(agent)));
  }
}

void AppFrameEffects::note_status(CorraldClient& client, std::string_view agent, std::string_view word) {
  (void)set_agent_status(client, app_.get(), agent, word);
}

void AppFrameEffects::warn(std::string_view text) {
  enginelog::write_line(fmt::format("[vantory] {} WARN corrald.{}", enginelog::timestamp(), text));
}

// Saves a new session id in two steps: a look under the workspace lock finds the project, then the
// store's write lock covers the change. The first lock is released in between, so persist looks
// both records up again and can fail with "project not found" or "agent not found".
void AppFrameEffects::record_session(std::string_view agent, std::string_view session_id) {
  const std::shared_ptr<const void> held = app_->hold();
  store::AppHandle* sa = app_->store_app();
  store::AppState* state = sa ? sa->state() : nullptr;
  if (!sa || !state) return;
  std::string project_id;
  {
    auto ws = state->workspace.lock();
    bool found = false;
    for (const workspace::Project& p : ws->projects) {
      for (const workspace::Agent& a : p.agents) {
        // An agent that already has this session id does not match, so a repeat costs no save and
        // no log line.
        if (a.id == agent && a.claude_session_id != session_id) {
          project_id = p.id;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return;
  }
  auto persist = [&]() -> std::expected<void, std::string> {
    auto got = store::Store::for_app(*sa, *state);
    if (!got) return std::unexpected(got.error().text());
    auto guard = got->lock_for_write();
    if (!guard) return std::unexpected(guard.error().text());
    // Edits go to a copy, which replaces the live workspace only once both records are found, so
    // an early return leaves it untouched.
    workspace::Workspace copy = guard->workspace();
    auto project = std::find_if(copy.projects.begin(), copy.projects.end(),
                                [&](const workspace::Project& p) { return p.id == project_id; });
    if (project == copy.projects.end()) return std::unexpected(std::string("project not found"));
    auto record = std::find_if(project->agents.begin(), project->agents.end(),
                               [&](const workspace::Agent& a) { return a.id == agent; });
    if (record == project->agents.end()) return std::unexpected(std::string("agent not found"));
    workspace::replace_session_id(*record, std::string(session_id));
    // save works on the guard, so the copy must be in place first. `before` lets a failed save put
    // the old workspace back, and memory does not run ahead of what was stored.
    workspace::Workspace before = std::exchange(guard->workspace(), std::move(copy));
    if (auto saved = store::save(*guard); !saved) {
      guard->workspace() = std::move(before);
      return std::unexpected(saved.error().text());
    }
    return {};
  };
  if (auto r = persist(); r) {
    applog::info("gui.session_recorded", fmt::format("agent={}", value(agent)));
  } else {
    applog::warn("gui.session_persist_failed", fmt::format("agent={} err={}", value(agent), value(r.error())));
  }
}

void AppFrameEffects::emit_session(std::string_view agent, std::string_view session_id) {
  const std::string payload = fx_agent_payload(agent, [&](auto& w) {
    w.key("sessionId");
    w.string(session_id);
  });
  if (auto r = emit_event(*app_, "gui:session", payload); !r) fx_emit_failed("corrald.session_emit_failed", agent, r.error());
}

// No state or no such agent gives unknown, which is kept apart from local: local means that the
// record exists and has no host id.
ThreadRoute AppFrameEffects::thread_route(std::string_view agent) {
  const std::shared_ptr<const void> held = app_->hold();
  store::AppHandle* sa = app_->store_app();
  store::AppState* state = sa ? sa->state() : nullptr;
  if (!state) return ThreadRoute::unknown();
  auto ws = state->workspace.lock();
  const workspace::Agent* a = fx_find_agent(*ws, agent);
  if (!a) return ThreadRoute::unknown();
  if (!a->host_id) return ThreadRoute::local();
  return ThreadRoute::host(*a->host_id);
}

// Does nothing for an agent that is not watched. The peers are refreshed before their list is
// read, and just the first one with a port is polled, so `peers` has one element.
void AppFrameEffects::watch_take(const ClientPtr& client, std::string_view agent) {
  if (!client->is_watched(agent)) return;
  app_->refresh_peers(client);
  auto peer = first_peer_with_port(client->peer_clients());
  if (!peer) return;
  auto body = [app = app_, peers = std::vector{std::move(*peer)}, id = std::string(agent), timings = take_timings_] {
    watch_for_take(*app, peers, id, timings);
  };
  (void)app_->start_thread("", std::move(body));
}

// Starts mod_spawn_check after a fresh spawn. A reused one, an agent without mod folders, or
// folders without hooked plugins start no thread.
void AppFrameEffects::mod_spawned(std::string_view agent, bool reused) {
  if (reused) return;
  std::vector<std::string> dirs = app_->agent_mod_dirs(agent);
  if (dirs.empty()) return;
  std::vector<std::string> names;
  for (const std::string& dir : dirs) {
    for (auto& [name, path] : list_plugins_with_hooks(dir)) names.push_back(std::move(name));
  }
  // Two folders may hold plugins of the same name; unique removes only neighbours, so the sort
  // must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return;
  // Read before the thread starts, so a delayed thread still gets the time of this call. A clock
  // set before 1970 gives 0.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::int64_t spawn_time = since < 0 ? 0 : static_cast<std::int64_t>(since);
  auto body = [app = app_, id = std::string(agent), dirs = std::move(dirs), names = std::move(names), spawn_time] {
    app->mod_spawn_check(id, dirs, names, spawn_time);
  };
  (void)app_->start_thread("", std::move(body));
}

void AppFrameEffects::peer_idle(std::string_view agent) {
  const std::string payload = fx_agent_payload(agent, [](auto&) {});
  if (auto r = emit_event(*app_, "gui:peer-idle", payload); !r) {
    fx_emit_failed("corrald.peer_idle_emit_failed", agent, r.error());
  }
}

// Relays the call on its own thread, or here, blocking the caller, when none can be started. The
// job sits in a slot that the copies of `run` share: the first to run takes it and a second finds
// nothing, so the call is relayed at most once.
void AppFrameEffects::browser_call(const ClientPtr& client, std::string_view agent, std::string_view call_id,
                                   const json::Value& request) {
  struct Slot {
    std::mutex mutex;  // guards job; held only to move it out
    std::optional<RelayJob> job;
  };
  auto slot = std::make_shared<Slot>();
  slot->job.emplace(RelayJob{client, std::string(agent), std::string(call_id), request});
  auto run = [app = app_, slot] {
    std::optional<RelayJob> job;
    {
      std::lock_guard lock(slot->mutex);
      // exchange leaves the slot empty; a plain move would leave an engaged optional with a
      // moved-from job, which a second run would relay again.
      job = std::exchange(slot->job, std::nullopt);
    }
    if (job) app->browser_relay_call(std::move(*job));
  };
  if (app_->start_thread("browser-relay-call", run)) return;
  applog::warn("browser.relay.call", "outcome=error reason=threadSpawn");
  run();
}

// The agent is in the event name and not in the payload, which holds just label and self.
void AppFrameEffects::browser_driver(std::string_view agent, std::string_view label, bool self) {
  applog::info("browser.relay.driver",
               fmt::format("agent={} label={} self={}", value(agent), enginelog::quoted(label), self));
  std::string payload;
  payload.reserve(128);
  json::StringSink sink(payload);
  json::Writer w(sink);
  w.begin_object();
  w.key("label");
  w.string(label);
  w.key("self");
  w.boolean(self);
  w.end_object();
  std::string name;
  name.reserve(15 + agent.size());
  name.append("browser:driver:").append(agent);
  if (auto r = emit_event(*app_, name, payload); !r) fx_emit_failed("corrald.emit_failed", agent, r.error());
}

}  // namespace corrald_client
