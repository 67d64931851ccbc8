/*
 * Plans which local engine a client should use, starts or adopts it, and serves the link until it
 * ends. A cycle runs top to bottom on the supervisor thread: token, install, probes, slot plan,
 * legacy engines, peer, keeper start, link; a step that fails ends it with a reason. Results that
 * outlive a cycle go into mutex-guarded process-wide records and into flags on the client. Older
 * engines that the plan keeps get their own client and thread, held by `LegacyThreads`, which must
 * be stopped before the services those threads use.
 */
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/inventory.hpp"
#include "agents-plugin/engine_link/keeper/launchd.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/owners/claims.hpp"
#include "kit/posix_file.hpp"

namespace corrald_client {
namespace {

namespace fs = std::filesystem;
using Kind = SlotState::Kind;

// Each record is replaced whole under its own mutex.
struct LocalRecords {
  std::mutex installed_mutex;  // guards installed
  std::optional<fs::path> installed;
  std::mutex name_mutex;  // guards display_name
  std::optional<std::string> display_name;
  std::mutex inventory_mutex;  // guards inventory
  std::optional<std::string> inventory;
};

LocalRecords& local_records() {
  // Never destroyed: the supervisor thread may still run while the program exits.
  static auto& records = *new LocalRecords;
  return records;
}

void lc_set_display_name(std::string name) {
  auto& r = local_records();
  std::lock_guard lock(r.name_mutex);
  r.display_name = std::move(name);
}

void lc_set_inventory(std::string summary) {
  auto& r = local_records();
  std::lock_guard lock(r.inventory_mutex);
  r.inventory = std::move(summary);
}

bool lc_is_slot(std::uint16_t port) { return port == kSlotPortA || port == kSlotPortB; }

CycleResult lc_fail(std::string reason, std::string error) {
  return std::unexpected(CycleFailure{std::move(reason), std::move(error)});
}

// /health and, when it answered, /ready, with the listener owner check.
PortProbe lc_probe(std::uint16_t port, const LocalCycleOptions& options) {
  auto fetched = fetch_health(port, options.health_timeout, options.ready_timeout);
  PortProbe probe;
  probe.health = std::move(fetched.health);
  probe.ready = std::move(fetched.ready);
  // The owner check is made only for a port that answered /health; otherwise the field keeps its
  // default.
  if (probe.health) probe.listener_ours = port_listener_ours(port);
  return probe;
}

// The fresh-engine request: a "corrald-restart" file in the configuration
// directory, consumed here (acted on even when it cannot be deleted).
bool lc_take_restart_request(const kit::AppHandle& app) {
  const auto dir = kit::config_dir(app);
  if (!dir) return false;
  const fs::path file = *dir / "corrald-restart";
  std::error_code ec;
  // Looks at the entry itself, so a symbolic link counts as a request even if its target is gone.
  // The unlink below likewise removes the link, not the target.
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return false;
  if (::unlink(file.c_str()) != 0) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    enginelog::warn("restart_request_stuck",
                    fmt::format("kind={} — acting on it anyway", kit::kind_name(kit::kind_of_errno(err))));
  }
  enginelog::info("restart_requested", "— this launch asked for a fresh daemon");
  return true;
}

// The shipped engine goes into the engines directory; the file the
// keeper is to start, none without a shipped engine.
std::optional<fs::path> lc_install(const kit::AppHandle& app, const LocalCycleOptions& options) {
  std::optional<fs::path> shipped;
  if (options.shipped_engine) {
    // A configured path that is not a regular file means no shipped engine; the bundle is not
    // tried in its place.
    if (engine::install::regular_file_at(*options.shipped_engine)) shipped = options.shipped_engine;
  } else {
    shipped = bundle_engine_binary(app);
  }
  if (!shipped) return std::nullopt;
  engine::install::RunningBuildsFn running([] { return running_build_ids(); });
  fs::path file = install_local_engine(app, *shipped, running);
  // Recorded for the whole process, so that `local_build` can describe this file outside the
  // cycle.
  set_installed_engine_path(file);
  return file;
}

void lc_record_launcher(const kit::AppHandle& app) {
  const auto dir = engine_dir(app);
  const auto exe = current_executable();
  if (!dir || !exe) return;
  // A failed record is logged and nothing more; the cycle goes on without it.
  if (auto recorded = keeper::record_launcher(*dir, "stable", *exe); !recorded) {
    applog::warn("engine.launcher_record", fmt::format("outcome=failed err={}", kit::kind_name(recorded.error().kind)));
  }
}

// With both slots empty under launchd, a loaded job of the other
// slot is preferred to starting the primary's.
void lc_prefer_loaded_slot(SlotPlan& plan, const SlotState& a, const SlotState& b, const LocalCycleOptions& options) {
  // An engine on either slot settles the choice already, and a primary outside the slots has no
  // counterpart to swap with.
  if (a.kind != Kind::Empty || b.kind != Kind::Empty || !lc_is_slot(plan.primary)) return;
  // A mode set in the options wins over the environment.
  if (options.start.mode.value_or(keeper::keeper_mode_from_env()) != keeper::KeeperMode::launchd) return;
  auto ctx = keeper::launchd::context(options.start.launchctl);
  if (options.start.agents_dir) ctx.agents_dir = *options.start.agents_dir;
  const bool primary_b = plan.primary == kSlotPortB;
  const std::uint16_t other = primary_b ? kSlotPortA : kSlotPortB;
  // Swaps only if the primary's slot has no job and the other one has. With primary 3044, no job
  // for slot a and a job for slot b, the plan moves to 3045; with jobs for both or for neither it
  // stays at 3044.
  if (keeper::launchd::slot_job(ctx, primary_b) || !keeper::launchd::slot_job(ctx, !primary_b)) return;
  enginelog::info("slots_loaded_preferred", fmt::format("primary={} instead_of={}", other, plan.primary));
  plan.primary = other;
}

void lc_note_display_name(const kit::AppHandle& app) {
  const auto dir = engine_dir(app);
  if (!dir) return;
  // Without a label the earlier display name is kept, not cleared.
  auto label = owners::engine_label(*dir);
  if (!label) return;
  lc_set_display_name(std::move(*label));
}

}  // namespace

std::optional<fs::path> installed_engine_path() {
  auto& r = local_records();
  std::lock_guard lock(r.installed_mutex);
  // Returns a copy made under the lock, so the caller's value does not change when a later cycle
  // records another path.
  return r.installed;
}

void set_installed_engine_path(fs::path path) {
  auto& r = local_records();
  std::lock_guard lock(r.installed_mutex);
  r.installed = std::move(path);
}

std::optional<std::string> local_engine_display_name() {
  auto& r = local_records();
  std::lock_guard lock(r.name_mutex);
  return r.display_name;
}

std::optional<std::string> latest_inventory_summary() {
  auto& r = local_records();
  std::lock_guard lock(r.inventory_mutex);
  return r.inventory;
}

void take_engine_inventory(keeper::launchd::Launchctl* launchctl) {
  std::string summary = inventory_summary(engine_inventory(launchctl));
  // Logged before the summary is moved into the record.
  enginelog::info("inventory", summary);
  lc_set_inventory(std::move(summary));
}

// ---- Legacy engines ---------------------------------------------------------

LegacyThreads::~LegacyThreads() { stop_all(); }

bool LegacyThreads::start(const ClientPtr& legacy, std::uint16_t port, std::function<void()> body) {
  std::vector<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    // Threads still running move to the front in their old order, and the ended ones are taken out
    // to be joined. The acquire load pairs with the release store that a thread makes after its
    // body returns.
    const auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                            [](const Entry& e) { return !e.done->load(std::memory_order_acquire); });
    std::move(keep, entries_.end(), std::back_inserter(ended));
    entries_.erase(keep, entries_.end());
  }
  // Joined without the mutex. These threads have already set `done`, so each join waits for little
  // more than the thread's return.
  for (Entry& e : ended) {
    if (e.thread.joinable()) e.thread.join();
  }
  // Shared between the entry and the thread, because entries move about inside the vector while
  // the thread needs a fixed place to write to.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = start_named_thread(fmt::format("vantory-corrald-legacy-{}", port), [done, body = std::move(body)] {
      body();
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{legacy, std::move(done), std::move(thread)});
  return true;
}

void LegacyThreads::stop_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock gives each thread one joiner and leaves a second call
    // nothing to do.
    all.swap(entries_);
  }
  // All clients are told to stop before the first join, so the threads wind down side by side and
  // not one after another.
  for (Entry& e : all) e.legacy->stop();
  for (Entry& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

void ensure_legacy(const ClientPtr& client, const std::vector<std::uint16_t>& ports,
                   const std::map<std::uint16_t, json::Value>& rosters, EngineServices& services,
                   LegacyThreads& threads) {
  for (const std::uint16_t port : ports) {
    bool attached = false;
    // The list is read anew for each port, so a port named twice finds the client attached a
    // moment earlier and is not attached again.
    for (const ClientPtr& existing : client->legacy_clients()) {
      if (existing->port.copy() == port) attached = true;
    }
    if (attached) continue;
    ClientPtr legacy = CorraldClient::create(Endpoint::local(port), ClientRole::Legacy, client->app());
    // Set before the client enters the list, because the lookups here and in
    // `detach_primary_legacy` go by port.
    legacy->port.set(port);
    std::size_t children = 0;
    if (const auto it = rosters.find(port); it != rosters.end()) {
      // A roster that cannot be read as a list of strings counts as no children; the attach still
      // goes on.
      const std::vector<std::string> live = sorted_string_list(it->second).value_or(std::vector<std::string>{});
      children = live.size();
      apply_roster(*legacy, live, it->second);
    }
    {
      // The views stay locked across both steps, so none can come or go between the client's entry
      // into the list and its taking over of the views.
      auto views = client->attached_views.lock();
      client->legacy.with([&](std::vector<ClientPtr>& list) { list.push_back(legacy); });
      legacy->inherit_subscriptions(*client, *views);
    }
    enginelog::info("legacy_attached", fmt::format("port={} children={} reason={}", port, children,
                                                   lc_is_slot(port) ? "engineUpdate" : "preEngine"));
    // The body calls the overload for a single client. It owns both clients but holds `services`
    // by reference, which is why the threads must end before the services do.
    const bool started = threads.start(legacy, port, [client, legacy, port, &services] {
      ensure_legacy(client, legacy, port, services);
    });
    if (!started) {
      enginelog::warn("legacy_spawn_failed", fmt::format("port={}", port));
      // Undoes the attach, so that a later cycle finds the port without a client and tries again.
      remove_client(client->legacy, legacy);
    }
  }
}

std::size_t detach_primary_legacy(const ClientPtr& client, std::uint16_t port) {
  std::vector<ClientPtr> detached;
  client->legacy.with([&](std::vector<ClientPtr>& list) {
    std::vector<ClientPtr> all;
    // The list is taken out whole and refilled with the clients that stay, which keeps their
    // order.
    all.swap(list);
    for (ClientPtr& c : all) {
      if (c->port.copy() == port) {
        detached.push_back(std::move(c));
      } else {
        list.push_back(std::move(c));
      }
    }
  });
  for (const ClientPtr& c : detached) {
    enginelog::info("legacy_detached", fmt::format("port={} reason=nowPrimary", port));
    // Stopped after the list's lock has been released; the pointers in `detached` keep the clients
    // alive until then.
    c->stop();
  }
  return detached.size();
}

// ---- The cycle --------------------------------------------------------------

CycleResult run_local_cycle(const ClientPtr& client, LocalEngineServices& services) {
  const kit::AppHandle& app = services.dirs();
  const LocalCycleOptions& options = services.options;

  // Token.
  auto token = services.load_token();
  // Returning here, before the restart request is looked at, leaves the request file in place for
  // a later cycle.
  if (!token) return lc_fail(std::string(token_failure_reason(token.error())), token.error());

  // Fresh-engine request.
  const bool fresh = lc_take_restart_request(app);

  // Engine file, launcher record, build facts.
  const std::optional<fs::path> engine_file = lc_install(app, options);
  lc_record_launcher(app);
  // Worked out after the install, so the slots are judged against the file just put in place.
  const LocalBuild build = engine_binary_path(app, engine_file);

  // Probes, sequential.
  const SlotState a = classify_slot(kSlotPortA, true, lc_probe(kSlotPortA, options), build, fresh);
  const SlotState b = classify_slot(kSlotPortB, true, lc_probe(kSlotPortB, options), build, fresh);
  std::vector<SlotState> candidates;
  for (const std::uint16_t port : candidate_engine_ports()) {
    // The slots have been probed above; a second entry would put the same engine into the plan
    // twice.
    if (lc_is_slot(port)) continue;
    candidates.push_back(classify_slot(port, false, lc_probe(port, options), build, false));
  }

  // Plan and its line (also when there is none).
  auto planned = plan_slots(a, b, candidates);
  // Logged before the failure check, so a cycle without a plan still shows what its probes found.
  enginelog::info("slots", slots_fields(a, b, candidates,
                                        planned ? std::optional<SlotPlan>(*planned) : std::optional<SlotPlan>()));
  if (!planned) return lc_fail(planned.error().reason, planned.error().error);
  SlotPlan plan = std::move(*planned);

  // A loaded launchd job of the other slot.
  lc_prefer_loaded_slot(plan, a, b, options);

  // The legacy ports' /ready documents.
  std::map<std::uint16_t, json::Value> rosters;
  const auto roster_of = [&](const SlotState& s) {
    // Keeps documents only for ports that the plan lists as legacy. A port without a /ready answer
    // gets no entry, and the check further down relies on that.
    if (s.ready && std::find(plan.legacy.begin(), plan.legacy.end(), s.port) != plan.legacy.end()) {
      rosters.try_emplace(s.port, *s.ready);
    }
  };
  roster_of(a);
  roster_of(b);
  for (const SlotState& c : candidates) roster_of(c);

  // Slot flag and display name.
  const bool on_slot = lc_is_slot(plan.primary);
  client->on_slot.store(on_slot);
  if (on_slot) lc_note_display_name(app);

  // Inventory.
  take_engine_inventory(options.start.launchctl);

  // Exhausted slots; every legacy port has its roster.
  client->slots_exhausted.store(plan.exhausted);
  // All ports are checked before any is attached: with legacy ports 3025 and 3045 and a roster for
  // 3025 alone, the cycle fails and attaches neither.
  for (const std::uint16_t port : plan.legacy) {
    if (!rosters.contains(port)) {
      return lc_fail("notAnswering", fmt::format("legacy daemon on {} has no readable roster", port));
    }
  }

  // Legacy attach; the legacy client of the new primary goes.
  ensure_legacy(client, plan.legacy, rosters, services, services.legacy_threads());
  // An engine that was legacy in an earlier cycle may be the primary now; its old client goes
  // before the primary link is made, so the two do not serve the same port.
  detach_primary_legacy(client, plan.primary);

  // Peer attach.
  services.attach_or_spawn_peer(client);

  // Keeper start.
  const auto started = start_local_engine(app, plan.primary, engine_file, options.start);
  if (!started) return lc_fail(started.error().reason, started.error().error);
  client->foreign_engine.store(started->adopted);
  client->update_pending.store(false);

  // Port, link, hello, serve, link loss.
  client->port.set(plan.primary);
  // Blocks for the life of the link, and its result becomes the result of the cycle.
  return link_and_serve(client, Endpoint::local(plan.primary), *token, services);
}

// ---- The local engine's services ----------------------------------------------

LocalEngineServices::LocalEngineServices(kit::AppHandle dirs, std::shared_ptr<EffectsApp> effects_app)
    : dirs_(std::move(dirs)), effects_app_(std::move(effects_app)) {}

// The legacy threads call back into these services: they end before any
// member goes.
LocalEngineServices::~LocalEngineServices() { legacy_threads_.stop_all(); }

std::expected<std::string, std::string> LocalEngineServices::load_token() {
  auto token = local_token(dirs_);
  // The error becomes plain text here, and `run_local_cycle` derives the failure reason from that
  // same text, so a change of wording can change the reason.
  if (!token) return std::unexpected(token.error().describe());
  return std::move(*token);
}

LocalBuildFacts LocalEngineServices::local_build() {
  // Uses the process-wide path, which is none until an install has recorded one.
  const LocalBuild build = engine_binary_path(dirs_, installed_engine_path());
  LocalBuildFacts facts;
  facts.binary_build_id = build.build_id;
  // Without a pin the installed build id stays unset, even if the binary's own id is known.
  if (build.pin) facts.installed_build_id = build.pin->build_id;
  facts.app_build_number = build.app_build;
  facts.dev_family = build.dev;
  return facts;
}

namespace {

// Frames change nothing outside the client (no application to tell).
class LcQuietEffects final : public FrameEffects {
 public:
  void emit_frame(std::string_view, const protocol::ServerMsg&) override {}
  void turn_started(std::string_view) override {}
  void turn_ended(std::string_view) override {}
  void send_accepted(std::string_view, std::string_view, std::optional<std::string_view>) override {}
  void send_refused(const ClientPtr&, std::string_view, std::string_view, std::string_view) override {}
  // Unlike the empty handlers around it, this one still updates the client's own record of the
  // agent.
  void note_status(CorraldClient& client, std::string_view agent, std::string_view word) override {
    (void)note_agent_status(client, agent, word);
  }
  // Warnings are written even without an application, under the same "corrald." prefix as the
  // other lines.
  void warn(std::string_view text) override {
    enginelog::write_line(fmt::format("[vantory] {} WARN corrald.{}", enginelog::timestamp(), text));
  }
  void record_session(std::string_view, std::string_view) override {}
  void emit_session(std::string_view, std::string_view) override {}
  ThreadRoute thread_route(std::string_view) override { return ThreadRoute::unknown(); }
  void watch_take(const ClientPtr&, std::string_view) override {}
  void mod_spawned(std::string_view, bool) override {}
  void peer_idle(std::string_view) override {}
  void browser_call(const ClientPtr&, std::string_view, std::string_view, const json::Value&) override {}
  void browser_driver(std::string_view, std::string_view, bool) override {}
};

}  // namespace

std::unique_ptr<FrameEffects> LocalEngineServices::frame_effects(const ClientPtr& client,
                                                                 std::chrono::nanoseconds decode) {
  // The hook comes first, then the application's effects, then the quiet ones, so with no hook set
  // the caller still gets an object.
  if (make_effects) return make_effects(client, decode);
  if (effects_app_) return std::make_unique<AppFrameEffects>(effects_app_, decode);
  return std::make_unique<LcQuietEffects>();
}

void LocalEngineServices::tick(const ClientPtr& client) {
  // The test is needed because calling an empty std::function throws; the hooks below are guarded
  // for the same reason.
  if (housekeeping) housekeeping(client);
}

void LocalEngineServices::redecide_store() {
  if (store_redecision) store_redecision();
}

void LocalEngineServices::start_legacy_migration(const ClientPtr& legacy) {
  if (legacy_migration) legacy_migration(legacy);
}

CycleResult LocalEngineServices::run_cycle(const ClientPtr& client) {
  // Planning is for the local primary alone. A legacy client already has its port, and a remote
  // one has no local slots to plan, so both take the base class's cycle.
  if (!client->endpoint.is_local() || client->role != ClientRole::Primary) return EngineServices::run_cycle(client);
  return run_local_cycle(client, *this);
}

void LocalEngineServices::attach_or_spawn_peer(const ClientPtr& client) {
  // Reached from the planning cycle and from the peer-retry thread, so the hook must cope with
  // overlapping calls.
  if (peer_attach) peer_attach(client);
}

}  // namespace corrald_client
