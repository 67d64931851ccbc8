/*
 * Brings the thread records kept for a host into step between the local engine and the host's
 * engine. hand_off makes one pass over a snapshot of each side, and ho_finish turns its counts
 * into the outcome and the log lines. HostSync::start runs the first pass on a detached thread,
 * registers the host with the backend and subscribes, so that later notifications run resync. Both
 * callers of hand_off hold the backend's lock for that host during the pass. A stop flag shared
 * with the HostSync destructor tells the thread to withdraw its registration.
 */
#include "agents-plugin/workspace_store/app_store/handoff.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/store_op.hpp"
#include "engine/store_core/codec.hpp"

namespace store::handoff {

namespace {

namespace op = protocol::store_op;
using engine_backend::ApplyError;
using engine_backend::EngineLink;

// An absent id leaves its key out instead of writing null. Three shapes are used below: "cached"
// with engine and host, "pendingHandoff" with the host only, "owned" with the engine only.
json::Value ho_owner(std::string_view state, const std::optional<std::string>& engine_id,
                     const std::optional<std::string>& host_id) {
  json::Object o;
  o.emplace("state", state);
  if (engine_id) o.emplace("engineId", *engine_id);
  if (host_id) o.emplace("hostId", *host_id);
  return o;
}

std::string ho_reason(const ApplyError& e) {
  switch (e.kind) {
    case ApplyError::Kind::conflict: return "conflict";
    case ApplyError::Kind::op_invalid: return "opInvalid:" + e.text;
    case ApplyError::Kind::other: return e.text;
  }
  return e.text;
}

// Equal sizes plus each host key found locally with an equal value prove equality without a second
// loop, because keys are unique. The order of the keys does not matter.
bool ho_same_record(const json::Object& host, const json::Object& local) {
  if (host.size() != local.size()) return false;
  for (const auto& m : host) {
    const json::Value* v = local.if_contains(m.key());
    if (v == nullptr || *v != m.value()) return false;
  }
  return true;
}

std::string_view ho_outcome_word(HandoffReport::Outcome o) {
  switch (o) {
    case HandoffReport::Outcome::ok: return "ok";
    case HandoffReport::Outcome::partial: return "partial";
    case HandoffReport::Outcome::failed: return "failed";
  }
  return "ok";
}

std::string ho_line(std::string_view level, std::string_view event, std::string_view fields) {
  return fmt::format("[vantory] {} {} {}", level, event, fields);
}

// Each return of hand_off passes through here. Without a reason the outcome is ok, even when all
// counts are 0; with one, a single finished step is enough for partial, so refreshed=1 and
// threads=0 gives partial, not failed.
HandoffReport ho_finish(HandoffReport report, const std::string& host_id, std::optional<std::string> reason,
                        const LogSink& sink) {
  std::string tail;
  if (reason) {
    const bool none = report.threads == 0 && report.refreshed == 0 && report.pending == 0 && report.strays == 0;
    report.outcome = none ? HandoffReport::Outcome::failed : HandoffReport::Outcome::partial;
    tail = " reason=" + engine_backend::first_word(*reason, "-");
  } else {
    report.outcome = HandoffReport::Outcome::ok;
  }
  sink(ho_line("INFO", "store.handoff", fmt::format("host={} threads={} outcome={}{}", host_id, report.threads,
                                                    ho_outcome_word(report.outcome), tail)));
  sink(ho_line("INFO", "store.remote_cache", fmt::format("host={} refreshed={}", host_id, report.refreshed)));
  return report;
}

}  // namespace

// The precision bounds the print, since a string_view need not end in a null character.
void stderr_sink(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

// Takes no lock itself. Changes are applied one call at a time and the first error ends the pass,
// leaving earlier changes in place; the owner states stored so far let the next pass carry on.
HandoffReport hand_off(EngineLink& local, EngineLink& host, const std::string& host_id, const LogSink& sink) {
  HandoffReport report;
  auto host_doc = host.snapshot();
  if (!host_doc) {
    const std::string reason = host_doc.error() == "engineWithoutStore" ? "hostWithoutStore" : host_doc.error();
    return ho_finish(report, host_id, reason, sink);
  }
  const std::string host_engine = host_doc->engine_id;
  // Set before the local snapshot is taken, so the caller can tell a host that answered from one
  // that did not, even when a later step fails.
  report.engine_id = host_engine;
  auto local_doc = local.snapshot();
  if (!local_doc) return ho_finish(report, host_id, "localUnavailable:" + local_doc.error(), sink);

  // Host copies of threads the local engine owns itself.
  if (!host_doc->threads.empty() && !local_doc->threads.empty()) {
    // A stray is a thread that both engines record as owned by themselves. The local owner wins
    // and the host's copy is deleted. The loop further down leaves such threads alone, as it acts
    // only on "cached" and "pendingHandoff".
    for (const auto& [id, t] : host_doc->threads) {
      if (t.owner.state != "owned" || t.owner.engine_id != host_engine) continue;
      const auto it = local_doc->threads.find(id);
      if (it == local_doc->threads.end() || it->second.owner.state != "owned" ||
          it->second.owner.engine_id != local_doc->engine_id)
        continue;
      if (auto applied = host.apply(std::nullopt, {protocol::StoreOp::to_wire(op::ThreadDelete{id})}); !applied)
        return ho_finish(report, host_id, ho_reason(applied.error()), sink);
      sink(ho_line("INFO", "store.handoff", fmt::format("host={} thread={} reason=strayHostCopy", host_id, id)));
      ++report.strays;
    }
  }

  const auto cached_owner = ho_owner("cached", host_engine, host_id);
  for (const auto& [id, t] : local_doc->threads) {
    if (t.owner.host_id != host_id) continue;
    const auto on_host = host_doc->threads.find(id);
    const bool host_has = on_host != host_doc->threads.end();
    bool waiting = t.owner.state == "pendingHandoff";
    if (t.owner.state == "cached") {
      if (t.owner.engine_id == host_engine && host_has) {
        // Equal records cost no write and are not counted as refreshed.
        if (ho_same_record(on_host->second.record, t.record)) continue;
        auto applied = local.apply(std::nullopt, {protocol::StoreOp::to_wire(
                                                     op::ThreadUpsert{json::Value(on_host->second.record), t.project_id})});
        if (!applied) return ho_finish(report, host_id, ho_reason(applied.error()), sink);
        ++report.refreshed;
        continue;
      }
      // The cached owner no longer holds: say it names engine A and the host now reports B. The
      // thread is first stored as pending, then handed over in this same pass, so it counts in
      // both pending and threads. If the pass stops in between, the next one finds it pending.
      const std::string_view why = t.owner.engine_id == host_engine ? "hostLacksRecord" : "hostEngineChanged";
      auto marked = local.apply(std::nullopt, {protocol::StoreOp::to_wire(
                                                  op::OwnerSet{id, ho_owner("pendingHandoff", std::nullopt, host_id)})});
      if (!marked) return ho_finish(report, host_id, ho_reason(marked.error()), sink);
      sink(ho_line("INFO", "store.handoff", fmt::format("host={} thread={} reason={}", host_id, id, why)));
      ++report.pending;
      waiting = true;
    }
    if (!waiting) continue;
    if (!host_has) {
      // The host must accept the record and its ownership before the local side becomes "cached".
      // Should the local step fail, the thread stays pending here, and the next pass finds it on
      // the host and adopts it instead of sending it again.
      auto given = host.apply(std::nullopt,
                              {protocol::StoreOp::to_wire(op::ThreadUpsert{json::Value(t.record), t.project_id}),
                               protocol::StoreOp::to_wire(op::OwnerSet{id, ho_owner("owned", host_engine, std::nullopt)})});
      if (!given) return ho_finish(report, host_id, ho_reason(given.error()), sink);
      auto cached = local.apply(std::nullopt, {protocol::StoreOp::to_wire(op::OwnerSet{id, cached_owner})});
      if (!cached) return ho_finish(report, host_id, ho_reason(cached.error()), sink);
    } else {
      // The host already has this thread, so its record replaces the local one, while the local
      // project id is kept.
      auto adopted = local.apply(
          std::nullopt, {protocol::StoreOp::to_wire(op::ThreadUpsert{json::Value(on_host->second.record), t.project_id}),
                         protocol::StoreOp::to_wire(op::OwnerSet{id, cached_owner})});
      if (!adopted) return ho_finish(report, host_id, ho_reason(adopted.error()), sink);
    }
    ++report.threads;
  }
  return ho_finish(report, host_id, std::nullopt, sink);
}

std::optional<HandoffReport> resync(engine_backend::EngineStoreBackend& backend, const std::string& host_id,
                                    const LogSink& sink) {
  // The pointer is declared before the guard, so the mutex is still held alive when the guard
  // unlocks it. The host is looked up only under the lock, so one forgotten during the wait gives
  // nullopt.
  auto lock_ptr = backend.host_sync_lock(host_id);
  std::lock_guard lock(*lock_ptr);
  auto entry = backend.host_engine(host_id);
  if (!entry) return std::nullopt;
  auto report = hand_off(*backend.link(), *entry->link, host_id, sink);
  // A failed host snapshot leaves engine_id empty and the registration as it was.
  if (report.engine_id && report.engine_id != entry->engine_id)
    backend.register_host_engine(host_id, entry->link, *report.engine_id);
  return report;
}

void after_target_locked(const std::shared_ptr<engine_backend::EngineStoreBackend>& selected,
                         store::WorkspaceCell& workspace, std::string_view agent_id) {
  if (!selected) return;
  std::optional<std::string> host;
  {
    // The inner scope releases the workspace before the backend is asked and a thread is started.
    auto memory = workspace.lock();
    for (const auto& p : memory->projects) {
      const auto it = std::find_if(p.agents.begin(), p.agents.end(), [&](const auto& a) { return a.id == agent_id; });
      if (it == p.agents.end()) continue;
      host = it->host_id;
      break;
    }
  }
  if (!host || !selected->host_engine(*host)) return;
  (void)start_resync(selected, *host);
}

// True means only that the thread was started; the result of the resync is dropped. The closure's
// shared pointer keeps the backend alive until it ends.
bool start_resync(std::shared_ptr<engine_backend::EngineStoreBackend> backend, std::string host_id) {
  try {
    std::thread([backend = std::move(backend), host = std::move(host_id)] {
      ::pthread_setname_np(::pthread_self(), "store-handoff");
      (void)resync(*backend, host);
    }).detach();
  } catch (const std::system_error& e) {
    applog::warn("store.handoff", "spawn_failed err=" + enginelog::value(e.what()));
    return false;
  }
  return true;
}

HostSync HostSync::start(Store store, std::shared_ptr<HostClient> client, std::optional<std::string> host_id,
                         HostSyncLimits limits) {
  HostSync sync;
  // Copied, because the parameter is moved into the thread below and the destructor still needs
  // `selected`.
  sync.store_ = store;
  sync.host_id_ = host_id;
  // Without a host there is no thread and no stop flag, so the destructor does nothing.
  if (!host_id) return sync;
  sync.stop_ = std::make_shared<engine_backend::FollowStop>();
  auto stop = sync.stop_;
  const std::string host = *host_id;
  try {
    std::thread([store = std::move(store), client = std::move(client), host, stop, limits] {
      ::pthread_setname_np(::pthread_self(), "store-handoff");
      if (store.wait_settled) (void)store.wait_settled(limits.decision);
      auto backend = store.selected ? store.selected() : nullptr;
      if (!backend) return;
      // The time limit starts after the wait for the decision, and running out of it ends the
      // thread without a log line.
      const auto deadline = std::chrono::steady_clock::now() + limits.ready;
      while (!client->is_ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (stop->stop.load(std::memory_order_acquire)) return;
      const auto features = client->features();
      if (!engine_backend::offers_engine_store(features)) {
        applog::info("store.handoff", "host=" + enginelog::value(host) + " threads=0 outcome=failed reason=hostWithoutStore");
        return;
      }
      auto link = engine_backend::WsLink::for_host(client->endpoint(), limits.link);
      HandoffReport report;
      {
        // The pass and the registration share one hold of the lock, so no resync of this host runs
        // between them. A partial or failed pass still registers the host if it gave an engine id.
        auto lock_ptr = backend->host_sync_lock(host);
        std::lock_guard lock(*lock_ptr);
        report = hand_off(*backend->link(), *link, host, stderr_sink);
        if (!report.engine_id)
          (void)backend->forget_host_engine(host);
        else
          backend->register_host_engine(host, link, *report.engine_id);
      }
      // The destructor may have run its forget before the registration above. It raises the flag
      // first and forgets second, while this thread registers first and checks second, so the
      // entry is removed in either order. Whoever removed it logs the offline line.
      if (stop->stop.load(std::memory_order_acquire)) {
        if (backend->forget_host_engine(host))
          applog::info("store.host_engine", "host=" + enginelog::value(host) + " state=offline");
        return;
      }
      if (!report.engine_id) return;
      auto follower = engine_backend::WsLink::for_host(client->endpoint(), limits.link);
      // A weak pointer keeps the subscription from prolonging the backend's life; once that is
      // gone, notifications do nothing.
      std::weak_ptr<engine_backend::EngineStoreBackend> weak = backend;
      auto started = engine_backend::WsLink::subscribe(follower, stop, [weak, host](std::uint64_t) {
        if (auto b = weak.lock()) (void)resync(*b, host);
      });
      // After a failed subscription the host stays registered, so start_resync can still reach it.
      if (!started)
        applog::warn("store.handoff", "host=" + enginelog::value(host) + " subscribe_failed err=" +
                                          enginelog::value(started.error().what()));
      else
        started->detach();
    }).detach();
  } catch (const std::system_error& e) {
    applog::warn("store.handoff", "spawn_failed err=" + enginelog::value(e.what()));
  }
  return sync;
}

// Does not wait for the detached thread, which may still be in its pass.
HostSync::~HostSync() {
  if (!stop_ || !host_id_) return;
  stop_->request_stop();
  auto backend = store_.selected ? store_.selected() : nullptr;
  if (backend && backend->forget_host_engine(*host_id_))
    applog::info("store.host_engine", "host=" + enginelog::value(*host_id_) + " state=offline");
}

}  // namespace store::handoff
