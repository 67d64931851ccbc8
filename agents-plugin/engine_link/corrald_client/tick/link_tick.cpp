/*
 * Walks one client through a fixed series of checks, each of which reads the client's state, may
 * probe an engine over HTTP, and then logs, updates the client, asks an engine to shut down when
 * idle, or closes the client's link. The first four steps run for any client; the inventory and
 * the other slot are left to a local primary that is not stopping. What must be remembered between
 * ticks sits in the caller's TickCells, which has no lock, so two ticks must not share one at the
 * same time. The inventory schedule is instead shared by the ticks that use it and guards itself.
 */
#include "agents-plugin/engine_link/corrald_client/tick/link_tick.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/state/idle_settle.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/members.hpp"

namespace corrald_client {
namespace {

using Kind = SlotState::Kind;

// The planned port wins over the endpoint's: a client created on Endpoint::local(0) whose port was
// set to 3044 gives 3044.
std::optional<std::uint16_t> lt_port(const CorraldClient& client) {
  if (const auto port = client.port.copy()) return port;
  return client.endpoint.port();
}

// Where the client's engine answers plain HTTP: its planned port, or the
// host's forwarded socket.
std::optional<Endpoint> lt_http_endpoint(const CorraldClient& client) {
  if (!client.endpoint.is_local()) return client.endpoint;
  const auto port = lt_port(client);
  // A local client without a planned port may still stand on port 0, where nothing can be asked,
  // so it has no endpoint.
  if (!port || *port == 0) return std::nullopt;
  return Endpoint::local(*port);
}

// None covers both a client without a usable port and a request that got no answer. Callers read
// it as "unknown": a retirement waits for the next round and the readiness refresh keeps the
// report it had.
std::optional<json::Value> lt_ready(const CorraldClient& client, std::chrono::milliseconds timeout) {
  const auto endpoint = lt_http_endpoint(client);
  if (!endpoint) return std::nullopt;
  auto answer = http_get_local(*endpoint, "/ready", timeout);
  if (!answer) return std::nullopt;
  return parse_json_body(answer->body);
}

bool lt_stopping(const CorraldClient& client) { return client.stop_progress.copy().stopping; }

bool lt_local_primary(const CorraldClient& client) {
  return client.endpoint.is_local() && client.role == ClientRole::Primary;
}

// Closing is how a tick asks for a new plan: the supervisor plans again once the link is gone.
// Without a current link there is nothing to do.
void lt_close_link(const CorraldClient& client) {
  if (const auto io = client.current_link()) io->close();
}

// 1. Busy statuses without a turn, task or workflow behind them. Only the
// busy agents' entries are copied out, one mutex at a time.
void lt_settle(const ClientPtr& client, const TickEnv& env, Instant now) {
  IdMap<std::string_view> busy;
  client->agent_status.with([&](const IdMap<std::string_view>& m) {
    for (const auto& [agent, word] : m) {
      if (word == "busy") busy.emplace(agent, word);
    }
  });
  if (busy.empty()) return;
  IdSet turns;
  client->turns.with([&](const IdSet& s) {
    for (const auto& [agent, word] : busy) {
      if (s.contains(agent)) turns.insert(agent);
    }
  });
  IdSet tasks;
  client->tasks.with([&](const IdMap<IdMap<TaskMark>>& m) {
    for (const auto& [agent, word] : busy) {
      // An agent whose task map is present but empty has no task behind it.
      if (const auto it = m.find(agent); it != m.end() && !it->second.empty()) tasks.insert(agent);
    }
  });
  IdMap<Instant> activity;
  client->last_output.with([&](const IdMap<Instant>& m) {
    for (const auto& [agent, word] : busy) {
      // An agent that never had output gets no entry; what that means is left to
      // idle_settle_candidates.
      if (const auto it = m.find(agent); it != m.end()) activity.emplace(agent, it->second);
    }
  });
  const auto workflow = [&](std::string_view agent) { return client->workflow_running(agent); };
  // With 300 s, an agent quiet for 299 s stays busy and one quiet for exactly 300 s settles,
  // provided nothing backs it.
  for (const std::string& agent :
       idle_settle_candidates(busy, turns, workflow, tasks, activity, now, env.timings.settle_after)) {
    client->clear_agent_tasks(agent);
    enginelog::info("status_settled", fmt::format("agent={} reason=idle", enginelog::value(agent)));
    (void)set_agent_status(*client, agent, "done");
  }
}

// A stopping client must not be made to plan again, so it is turned away before the check, as is
// one whose port is unknown.
bool lt_slots_freed(const ClientPtr& client, const TickEnv& env) {
  if (!env.slots_freed || lt_stopping(*client)) return false;
  const auto port = lt_port(*client);
  return port && env.slots_freed(client, *port);
}

// 2. The last legacy engine has drained.
void lt_legacy_drained(const ClientPtr& client, TickCells& cells, const TickEnv& env) {
  const bool has_legacy = !client->legacy.with([](const std::vector<ClientPtr>& l) { return l.empty(); });
  // Drained is a change between two ticks, not a state: a non-empty list followed by an empty one
  // gives true once, and the next tick finds had_legacy false. A client that never had a legacy
  // engine never gets here.
  const bool drained = cells.had_legacy && !has_legacy;
  cells.had_legacy = has_legacy;
  if (drained && lt_slots_freed(client, env)) lt_close_link(*client);
}

// What keeps a superseded engine's retirement waiting, from its live children.
std::optional<std::string_view> lt_held_reason(const CorraldClient& client) {
  const std::vector<std::string> live = client.live_child_ids();
  const IdSet turns = client.turns.copy();
  // Only live children can hold the engine; a turn noted for an agent that is no longer live does
  // not.
  const auto any = [&](auto&& pred) {
    for (const std::string& agent : live) {
      if (pred(agent)) return true;
    }
    return false;
  };
  // The order decides which reason is reported when several apply: an agent with both a turn and a
  // task gives "turn".
  if (any([&](const std::string& a) { return turns.contains(a); })) return "turn";
  if (any([&](const std::string& a) { return client.workflow_running(a); })) return "workflow";
  if (any([&](const std::string& a) { return client.task_running(a); })) return "task";
  if (any([&](const std::string& a) { return client.shell_running(a); })) return "shell";
  return std::nullopt;
}

// Stores `reason` as the held-drain reason; true when it differs from the one before.
bool lt_hold(CorraldClient& client, std::optional<std::string_view> reason) {
  // The cell keeps a view, not a copy, so a reason must outlive the client; the callers pass
  // string literals.
  return client.held_drain.with([&](std::optional<std::string_view>& held) {
    if (held == reason) return false;
    held = reason;
    return true;
  });
}

// 3. A superseded engine retires once it is idle; three rounds at most.
void lt_superseded(const ClientPtr& client, TickCells& cells, const TickEnv& env, Instant now) {
  if (!client->superseded.load(std::memory_order_acquire)) return;
  if (now - cells.superseded_at < env.timings.superseded_every) return;
  // Stamped before anything is decided, so a held or unanswered check also uses up the period and
  // the next look comes 30 s later.
  cells.superseded_at = now;
  const std::string reason = enginelog::value(client->retire_reason.copy().value_or("-"));
  const std::uint32_t rounds = client->retire_rounds.load(std::memory_order_acquire);
  // The count rises only when a retire round is begun, so time spent held costs none. Rounds 0, 1
  // and 2 are tried; the next due check reads 3 and gives up.
  if (rounds > 2) {
    enginelog::warn("stale_retire_giving_up",
                    fmt::format("rounds={} reason={} — a relaunched daemon is still superseded; leaving it alone",
                                rounds, reason));
    // Later ticks now leave this step at its first line, so the warning is not repeated unless the
    // client is marked superseded again.
    client->superseded.store(false, std::memory_order_release);
    // Its status no longer promises the automatic swap: the page is told so.
    CorraldStatus status = client->status_now();
    if (auto* stale = std::get_if<CorraldStatus::StaleBinary>(&status.state); stale && stale->auto_swap) {
      stale->auto_swap = false;
      client->set_status(std::move(status));
    }
    return;
  }
  // The client's own knowledge comes first because it needs no request; the engine's report below
  // then covers agents the client does not know of.
  if (const auto held = lt_held_reason(*client)) {
    if (lt_hold(*client, *held)) {
      enginelog::info("stale_drain_held",
                      fmt::format("scope=app reason={} — keeping the superseded daemon until this finishes", *held));
    }
    return;
  }
  const auto doc = lt_ready(*client, env.timings.retire_probe);
  const auto busy = doc ? json::count_member(*doc, "busyAgents") : std::nullopt;
  // No answer, or a report without the count, proves nothing about idleness: no round is spent and
  // the held reason stays.
  if (!busy) return;
  if (*busy > 0) {
    // The reason is the same word whatever the count, so going from 2 busy agents to 1 logs
    // nothing new.
    if (lt_hold(*client, std::string_view("daemon"))) {
      enginelog::info("stale_drain_held",
                      fmt::format("scope=daemon busy_agents={} — keeping the superseded daemon until its children "
                                  "are idle",
                                  *busy));
    }
    return;
  }
  // Forgetting the reason lets a later hold be logged again, even for the same cause.
  lt_hold(*client, std::nullopt);
  // Counted before the send, so a request that cannot be sent still uses a round. The value before
  // the increment is what gets logged, starting at 0.
  const std::uint32_t round = client->retire_rounds.fetch_add(1, std::memory_order_acq_rel);
  enginelog::info("stale_retire", fmt::format("round={} reason={} live_agents=0", round, reason));
  if (client->send_here(std::nullopt, protocol::ClientMsg{protocol::ShutdownWhenIdle{}})) {
    client->retire_requested.store(true, std::memory_order_release);
  }
}

// 4. The readiness report, while the client watches its engine drain.
void lt_readiness(const ClientPtr& client, TickCells& cells, const TickEnv& env, Instant now) {
  const CorraldStatus status = client->status_now();
  const bool watching = lt_stopping(*client) || !client->legacy_clients().empty() ||
                        client->superseded.load(std::memory_order_acquire) ||
                        client->update_running.load(std::memory_order_acquire) ||
                        client->updated_at.copy().has_value() ||
                        std::holds_alternative<CorraldStatus::VersionSkew>(status.state) ||
                        std::holds_alternative<CorraldStatus::StaleBinary>(status.state);
  // While nothing is watched the stamp stays old, so a drain that begins after a longer quiet
  // spell is fetched on the first tick that sees it.
  if (!watching || now - cells.readiness_at < env.timings.readiness_every) return;
  cells.readiness_at = now;
  if (auto doc = lt_ready(*client, env.timings.readiness_probe)) client->ready_doc.set(std::move(*doc));
  // Runs even when the fetch failed and ready_doc still holds the earlier report.
  client->refresh_update();
}

// 5. The engine inventory, every 600 s, one at a time in the process.
void lt_inventory(const TickEnv& env, Instant now) {
  if (!env.inventory) return;
  InventorySchedule& schedule = env.schedule ? *env.schedule : inventory_schedule();
  if (!schedule.claim(now)) return;
  // The job runs on a detached thread and may outlast this tick, so it copies the inventory
  // function. The schedule is held by reference and must outlive the job.
  auto job = [&schedule, inventory = env.inventory] {
    inventory();
    schedule.finish();
  };
  // A job that never ran must not hold the schedule for good.
  if (!spawn_inventory(std::move(job), env.inventory_starter)) schedule.finish();
}

// 6.4: greets the other slot's engine (the link's connect checks the
// listener's owner before a byte goes out) and asks it to retire.
std::expected<void, std::string> lt_retire_other(const ClientPtr& client, std::uint16_t other, const TickEnv& env) {
  if (!env.token) return std::unexpected(std::string("read the engine token: no token"));
  auto token = env.token();
  if (!token) return std::unexpected("read the engine token: " + token.error());
  // This link is separate from the client's own and is never made its current one, so the client's
  // traffic stays where it was.
  auto io = CorraldIo::connect(Endpoint::local(other), *token, env.link_options);
  if (!io) return std::unexpected(io.error().describe());
  const std::shared_ptr<CorraldIo> link = std::move(*io);
  std::expected<void, std::string> result;
  // The greeting goes first, and the retire request is sent only if it went out.
  if (auto hello = client->send_on(link, std::nullopt, hello_message({})); !hello) {
    result = std::unexpected("greet the daemon: " + hello.error());
  } else if (auto retire = client->send_on(link, std::nullopt, protocol::ClientMsg{protocol::ShutdownWhenIdle{}});
             !retire) {
    result = std::unexpected("ask the daemon to retire: " + retire.error());
  }
  // Closed on success and failure alike. An empty result says the messages were sent, not that the
  // engine has exited.
  link->close();
  return result;
}

// 6.1: the other slot's state. The listener's owner is asked first: with
// nobody listening, or another user's listener (which classify_slot would
// call Foreign), the slot is not idle and is sent nothing at all; a
// listener of ours is asked for /health and /ready at once.
SlotState lt_probe_other(std::uint16_t other, const TickEnv& env) {
  PortProbe probe;
  probe.listener_ours = port_listener_ours(other);
  if (!probe.listener_ours) return classify_slot(other, true, probe, LocalBuild{}, false);
  const auto limit = env.timings.other_slot_probe;
  std::future<std::optional<json::Value>> ready;
  try {
    // Asking for both reports side by side keeps the wait near one limit, 1.5 s by default,
    // instead of two.
    ready = std::async(std::launch::async, [other, limit] { return ready_json(other, limit); });
  } catch (const std::system_error&) {
    // No second thread: one after the other.
  }
  probe.health = probe_health_json(other, limit);
  // Without the second thread, /ready is asked only after /health answered, so a silent listener
  // costs one limit.
  probe.ready = ready.valid() ? ready.get() : (probe.health ? ready_json(other, limit) : std::nullopt);
  // A readiness report without a health answer is dropped, so the slot is not classified on it
  // alone.
  if (!probe.health) probe.ready.reset();
  const LocalBuild build = env.build ? env.build() : LocalBuild{};
  return classify_slot(other, true, probe, build, false);
}

// 6. An idle engine on the other local slot retires after two idle checks.
void lt_other_slot(const ClientPtr& client, TickCells& cells, const TickEnv& env, Instant now) {
  if (now - cells.other_slot_at < env.timings.other_slot_every) return;
  cells.other_slot_at = now;
  const auto port = lt_port(*client);
  if (!port || (*port != kSlotPortA && *port != kSlotPortB)) {
    // Forgetting the sighting keeps the two idle checks consecutive if the client later moves onto
    // a slot.
    cells.other_seen_idle = false;
    return;
  }
  const std::uint16_t other = *port == kSlotPortA ? kSlotPortB : kSlotPortA;
  const bool idle = other_slot_idle(lt_probe_other(other, env));
  if (idle && !cells.other_seen_idle) {
    enginelog::info("other_slot_idle", fmt::format("port={} — asking it to retire if still idle next check", other));
    cells.other_seen_idle = true;
  } else if (idle) {
    if (auto retired = lt_retire_other(client, other, env); retired) {
      enginelog::info("other_slot_retire", fmt::format("port={} outcome=requested", other));
    } else {
      enginelog::warn("other_slot_retire",
                      fmt::format("port={} outcome=failed err={}", other, enginelog::quoted(retired.error())));
    }
    // Reset whether or not the request went out. With checks at 30, 60, 90 and 120 s, an engine
    // that stays idle is asked at 60 and, if still there, at 120.
    cells.other_seen_idle = false;
  } else {
    cells.other_seen_idle = false;
  }
  // Asked after each check whatever it found, so a slot that became free in any way makes the
  // client plan again.
  if (lt_slots_freed(client, env)) lt_close_link(*client);
}

}  // namespace

bool InventorySchedule::claim(Instant now) {
  std::lock_guard lock(mutex_);
  if (now - last_run_ < interval_) return false;
  bool idle = false;
  // Refusing here leaves last_run_ alone: with a run started at 600 s still going at 1300 s, the
  // next claim after it ends succeeds at once. The flag is atomic because finish() clears it
  // without the mutex.
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
  // The start counts even if no thread can be had for it; finish() clears the flag alone, so the
  // next try waits a full interval.
  last_run_ = now;
  return true;
}

Instant InventorySchedule::last_run() const {
  std::lock_guard lock(mutex_);
  return last_run_;
}

// The first call also starts the clock, so the first inventory is due 600 s after it.
InventorySchedule& inventory_schedule() {
  // Never destroyed: an inventory thread may still run while the program exits.
  static auto& schedule = *new InventorySchedule();
  return schedule;
}

bool spawn_inventory(std::function<void()> job, const ThreadStarter& starter) {
  try {
    std::thread thread = starter ? starter("corrald-inventory", std::move(job))
                                 : start_named_thread("corrald-inventory", std::move(job));
    // Nobody joins the thread, so the job must own or outlive-proof everything it touches.
    thread.detach();
  } catch (const std::system_error&) {
    enginelog::warn("inventory_skipped", "reason=threadSpawnFailed");
    return false;
  }
  return true;
}

bool other_slot_idle(const SlotState& state) {
  if (state.kind != Kind::Current && state.kind != Kind::Stale) return false;
  // Idleness must be shown: an engine without a readable report counts as not idle.
  if (!state.ready || !state.ready->is_object()) return false;
  const json::Object& ready = state.ready->as_object();
  const auto* status = ready.if_contains("status");
  if (status && status->is_string() && status->as_string() == "retiring") return false;
  for (const std::string_view key : {"liveAgents", "busyAgents", "connections"}) {
    // A missing count compares unequal to 0 as well. One open connection is enough to keep the
    // engine, even with no agents.
    if (json::count_member(*state.ready, key) != std::optional<std::uint64_t>(0)) return false;
  }
  return true;
}

void link_tick(const ClientPtr& client, TickCells& cells, const TickEnv& env, Instant now) {
  // All steps share one `now`, so periods count from the start of the tick however long its probes
  // take.
  lt_settle(client, env, now);
  lt_legacy_drained(client, cells, env);
  lt_superseded(client, cells, env, now);
  lt_readiness(client, cells, env, now);
  if (!lt_local_primary(*client)) return;
  // Checked after the readiness step, which a stopping client still needs to follow its drain.
  if (lt_stopping(*client)) return;
  lt_inventory(env, now);
  lt_other_slot(client, cells, env, now);
}

}  // namespace corrald_client
