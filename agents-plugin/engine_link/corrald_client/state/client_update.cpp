// The engine status and the engine update state: comparing, storing, logging
// and publishing them, and deciding the update state from the client's own
// sets, its engine's /ready document, its legacy engine and every other
// engine the application holds; the live/busy recount before it, which tells
// the interface about a peer's agents that went idle without a frame.
#include <algorithm>
#include <fmt/format.h>

#include <iterator>
#include <set>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/routines.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"

namespace corrald_client {

using corrald_update::CorraldUpdateBlocker;
using corrald_update::UpdateProgress;
using Blockers = std::vector<CorraldUpdateBlocker>;

std::string_view status_kind(const CorraldStatus& status) {
  // The names are looked up by variant index, so they must stand in the order of the alternatives
  // of CorraldStatus::state. A new alternative needs its name at the same position; one added at
  // the end without a name would read past the array.
  static constexpr std::string_view kKinds[] = {"idle",        "connecting",  "ready",
                                                "versionSkew", "staleBinary", "unavailable"};
  return kKinds[status.state.index()];
}

bool same_status(const CorraldStatus& a, const CorraldStatus& b) {
  // This check must come first: the std::get<T> below throws when b holds another alternative than
  // a.
  if (a.state.index() != b.state.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.state);
        if constexpr (std::is_same_v<T, CorraldStatus::Ready>) {
          return x.daemon_version == y.daemon_version;
        } else if constexpr (std::is_same_v<T, CorraldStatus::VersionSkew>) {
          return x.daemon_protocol == y.daemon_protocol && x.app_protocol == y.app_protocol;
        } else if constexpr (std::is_same_v<T, CorraldStatus::StaleBinary>) {
          // A change of auto_swap alone counts as a new status, because upd_decide_own answers
          // gave_up without it and waiting with it.
          return x.daemon_build == y.daemon_build && x.app_build == y.app_build && x.auto_swap == y.auto_swap;
        } else if constexpr (std::is_same_v<T, CorraldStatus::Unavailable>) {
          return x.reason == y.reason;
        } else {
          return true;
        }
      },
      a.state);
}

std::string_view update_kind(const UpdateProgress& update) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, UpdateProgress::Current>) return "current";
        if constexpr (std::is_same_v<T, UpdateProgress::Unknown>) return "unknown";
        if constexpr (std::is_same_v<T, UpdateProgress::Waiting>) return "waiting";
        if constexpr (std::is_same_v<T, UpdateProgress::Manual>) return "manual";
        if constexpr (std::is_same_v<T, UpdateProgress::Stopping>) return "stopping";
        if constexpr (std::is_same_v<T, UpdateProgress::Updated>) return "updated";
        // Reached only for an alternative that has no line above; the ones listed have returned by
        // now.
        return "unknown";
      },
      update.state);
}

namespace {

bool upd_same_blockers(const Blockers& a, const Blockers& b) {
  // The four-iterator form makes lists of different length unequal. Order counts too: the same
  // agents in another order are a change and would be published again, which is why
  // parse_ready_blockers sorts its result.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.agent_id == y.agent_id && x.work == y.work;
  });
}

}  // namespace

bool same_update(const UpdateProgress& a, const UpdateProgress& b) {
  if (a.state.index() != b.state.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.state);
        if constexpr (std::is_same_v<T, UpdateProgress::Current> || std::is_same_v<T, UpdateProgress::Updated>) {
          return x.commit == y.commit;
        } else if constexpr (std::is_same_v<T, UpdateProgress::Unknown>) {
          return x.reason == y.reason;
        } else if constexpr (std::is_same_v<T, UpdateProgress::Waiting>) {
          return upd_same_blockers(x.blockers, y.blockers) && x.moved == y.moved && x.total == y.total &&
                 x.can_stop == y.can_stop;
        } else if constexpr (std::is_same_v<T, UpdateProgress::Manual>) {
          return x.reason == y.reason && upd_same_blockers(x.blockers, y.blockers);
        } else {
          // Stopping is what is left for this branch. Another alternative without a `remaining`
          // member would fail to compile here, which forces a decision on how to compare it.
          return x.remaining == y.remaining;
        }
      },
      a.state);
}

namespace {

// A document that parses to an empty list is an answer and is returned as such. The client's own
// sets are used only when there is no document or when it lacks the features or children array.
Blockers upd_ready_or_own(const std::optional<json::Value>& doc, const CorraldClient& c) {
  if (doc) {
    if (auto parsed = corrald_update::parse_ready_blockers(*doc)) return std::move(*parsed);
  }
  return c.blockers_of();
}

UpdateProgress upd_waiting(Blockers blockers, std::optional<std::uint32_t> moved, std::optional<std::uint32_t> total) {
  return UpdateProgress{UpdateProgress::Waiting{std::move(blockers), moved, total, true}};
}

UpdateProgress upd_manual(corrald_update::ManualReason reason, Blockers blockers) {
  return UpdateProgress{UpdateProgress::Manual{reason, std::move(blockers)}};
}

UpdateProgress upd_unknown(corrald_update::UnknownReason reason) {
  return UpdateProgress{UpdateProgress::Unknown{reason}};
}

// The client's own state.
UpdateProgress upd_decide_own(CorraldClient& c) {
  using corrald_update::ManualReason;
  using corrald_update::UnknownReason;
  // The values are copied once up front, so the whole decision works on the same ones even if
  // another thread sets new ones meanwhile. Whoever changes one of them asks for a refresh
  // afterwards to have it seen.
  const CorraldStatus status = c.status.copy();
  const std::optional<json::Value> doc = c.ready_doc.copy();
  const std::optional<std::string> commit = c.engine_commit.copy();
  const StopProgress stop = c.stop_progress.copy();

  // Stopping goes before every other check, so an engine that is both foreign and stopping still
  // reports its remaining count.
  if (stop.stopping) return UpdateProgress{UpdateProgress::Stopping{stop.remaining}};
  if (c.foreign_engine.load(std::memory_order_acquire)) return upd_unknown(UnknownReason::foreign_daemon);

  const std::vector<ClientPtr> legacy = c.legacy_clients();
  // While a legacy engine is attached, it alone decides: every path in this block returns, and
  // this client's own status and document are not used. Only the first entry is looked at, and a
  // null one counts as no legacy engine.
  if (!legacy.empty() && legacy.front()) {
    const CorraldClient& l = *legacy.front();
    const CorraldStatus l_status = l.status.copy();
    const std::optional<json::Value> l_doc = l.ready_doc.copy();
    const std::optional<std::uint32_t> total = l.migration_total.copy();
    if (std::holds_alternative<CorraldStatus::VersionSkew>(l_status.state)) {
      return upd_manual(ManualReason::version_skew, l.blockers_of());
    }
    // Without a document there is no live count to subtract, so moved stays unset while total, if
    // known, is still reported.
    if (!l_doc) return upd_waiting(l.blockers_of(), std::nullopt, total);
    if (!ready_busy_known(*l_doc)) return upd_manual(ManualReason::legacy_daemon, l.blockers_of());
    std::optional<std::uint32_t> moved;
    if (const auto live = json::count_member(*l_doc, "liveAgents"); live && total) {
      // Moved is the starting total less the children still alive: 5 at the start and 3 live gives
      // 2. With 7 live the unsigned subtraction would wrap round, so it is held at 0. If either
      // number is missing, moved stays unset.
      moved = (*live > *total) ? 0u : static_cast<std::uint32_t>(*total - *live);
    }
    return upd_waiting(upd_ready_or_own(l_doc, l), moved, total);
  }

  const bool pending = c.update_pending.load(std::memory_order_acquire);
  return std::visit(
      [&](const auto& s) -> UpdateProgress {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, CorraldStatus::Idle> || std::is_same_v<T, CorraldStatus::Connecting>) {
          return upd_unknown(UnknownReason::connecting);
        } else if constexpr (std::is_same_v<T, CorraldStatus::Unavailable>) {
          return upd_unknown(UnknownReason::unavailable);
        } else if constexpr (std::is_same_v<T, CorraldStatus::VersionSkew>) {
          return upd_manual(ManualReason::version_skew, c.blockers_of());
        } else {
          // Only Ready and StaleBinary reach this branch.
          const bool stale = std::is_same_v<T, CorraldStatus::StaleBinary>;
          bool auto_swap = false;
          // The read needs `if constexpr` because this branch is also compiled for Ready, which
          // does not have to carry auto_swap.
          if constexpr (std::is_same_v<T, CorraldStatus::StaleBinary>) auto_swap = s.auto_swap;
          if (stale && !auto_swap) return upd_manual(ManualReason::gave_up, upd_ready_or_own(doc, c));
          if (stale || pending) {
            // A document without a usable busy count means manual. Having no document at all is
            // different: that falls through to waiting, with the blockers taken from the client's
            // own sets.
            if (doc && !ready_busy_known(*doc)) return upd_manual(ManualReason::legacy_daemon, c.blockers_of());
            return upd_waiting(upd_ready_or_own(doc, c), std::nullopt, std::nullopt);
          }
          // Checked after the pending update, so an unverified engine with an update pending
          // reports waiting, not cannot_verify.
          if (c.unverified_engine.load(std::memory_order_acquire)) return upd_unknown(UnknownReason::cannot_verify);
          // Only the presence of the time is tested. Its age is dealt with in refresh_update_once,
          // which clears it before calling this function.
          if (c.updated_at.copy()) return UpdateProgress{UpdateProgress::Updated{commit}};
          return UpdateProgress{UpdateProgress::Current{commit}};
        }
      },
      status.state);
}

// The local state with every other engine's folded in.
UpdateProgress upd_fold(UpdateProgress own, const std::vector<UpdateProgress>& others) {
  // One stopping engine among the others outranks whatever the local one reports. The counts are
  // added up: 2 remaining elsewhere and 3 here give 5, and a local engine in another state adds
  // nothing.
  std::uint32_t stopping_sum = 0;
  bool any_stopping = false;
  for (const UpdateProgress& o : others) {
    if (auto* s = std::get_if<UpdateProgress::Stopping>(&o.state)) {
      any_stopping = true;
      stopping_sum += s->remaining;
    }
  }
  if (any_stopping) {
    if (auto* s = std::get_if<UpdateProgress::Stopping>(&own.state)) stopping_sum += s->remaining;
    return UpdateProgress{UpdateProgress::Stopping{stopping_sum}};
  }
  Blockers others_blockers;
  for (const UpdateProgress& o : others) {
    // update_blockers returns a fresh vector, so moving out of its elements leaves the states in
    // `others` whole for the checks further down.
    for (CorraldUpdateBlocker& b : update_blockers(o)) others_blockers.push_back(std::move(b));
  }
  // A waiting local engine keeps its own blockers first and its own moved and total; the others
  // only add to the list.
  if (auto* w = std::get_if<UpdateProgress::Waiting>(&own.state)) {
    for (auto& b : others_blockers) w->blockers.push_back(std::move(b));
    return own;
  }
  if (auto* m = std::get_if<UpdateProgress::Manual>(&own.state)) {
    for (auto& b : others_blockers) m->blockers.push_back(std::move(b));
    return own;
  }
  // An unknown local state is not covered up by what other engines report, so the blockers
  // gathered above are dropped here.
  if (std::holds_alternative<UpdateProgress::Unknown>(own.state)) return own;
  // K occurs in no parameter and cannot be deduced, hence the explicit operator()<K>() at the
  // calls.
  const auto any_of_kind = [&]<class K>() {
    return std::any_of(others.begin(), others.end(), [](const UpdateProgress& o) {
      return std::holds_alternative<K>(o.state);
    });
  };
  // Waiting is tested before manual, so with one engine of each kind the result is waiting. Its
  // list then also holds the manual engine's blockers, since both kinds were gathered. Moved and
  // total are left unset, as they describe a single engine's migration.
  if (any_of_kind.template operator()<UpdateProgress::Waiting>()) {
    return upd_waiting(std::move(others_blockers), std::nullopt, std::nullopt);
  }
  // With several manual engines the first one in the list gives the reason, while the blockers of
  // all of them are kept.
  for (const UpdateProgress& o : others) {
    if (auto* m = std::get_if<UpdateProgress::Manual>(&o.state)) {
      return upd_manual(m->reason, std::move(others_blockers));
    }
  }
  // An update finished on another engine turns a current local state into updated, but the commit
  // shown stays the local engine's.
  if (auto* cur = std::get_if<UpdateProgress::Current>(&own.state)) {
    if (any_of_kind.template operator()<UpdateProgress::Updated>()) {
      return UpdateProgress{UpdateProgress::Updated{cur->commit}};
    }
  }
  return own;
}

std::string upd_opt(std::optional<std::uint32_t> v) { return v ? std::to_string(*v) : std::string("-"); }

bool upd_local_primary(const CorraldClient& c) { return c.role == ClientRole::Primary && c.endpoint.is_local(); }

}  // namespace

// The list is a copy that the caller may move from. Kinds that carry no blockers give an empty
// one.
Blockers update_blockers(const UpdateProgress& p) {
  if (auto* w = std::get_if<UpdateProgress::Waiting>(&p.state)) return w->blockers;
  if (auto* m = std::get_if<UpdateProgress::Manual>(&p.state)) return m->blockers;
  return {};
}

// A count of 0 is known. A missing member, a negative number or a string is not, and leads to the
// legacy_daemon reason.
bool ready_busy_known(const json::Value& doc) { return json::count_member(doc, "busyAgents").has_value(); }

namespace {

// The agents of `c`'s live children with a turn, a background task or a
// workflow running; every live child is added to `live`.
void upd_count_busy(const CorraldClient& c, std::set<std::string>& live, std::set<std::string>& busy) {
  const IdSet turns = c.turns.copy();
  for (std::string& id : c.live_child_ids()) {
    // The busy test has to come before the insertion into `live`, which moves the id away.
    if (turns.contains(id) || c.task_running(id) || c.workflow_running(id)) busy.insert(id);
    live.insert(std::move(id));
  }
}

}  // namespace

void CorraldClient::recount_live_busy() {
  // Sets count an agent held by both the primary and its legacy engine once. They also yield the
  // ids in sorted order, which the set_difference below and the binary search in
  // note_peer_idle_told depend on.
  std::set<std::string> live, busy;
  upd_count_busy(*this, live, busy);
  if (role == ClientRole::Primary) {
    for (const ClientPtr& l : legacy_clients()) {
      if (l) upd_count_busy(*l, live, busy);
    }
  }
  std::vector<std::string> now(busy.begin(), busy.end());
  const auto count = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  };
  // The counts and the list change in one with() call, so they are stored together. The exchange
  // hands back the previous list for the comparison below; `now` is copied, not moved, because
  // that comparison needs it as well.
  std::vector<std::string> before = live_busy.with([&](LiveBusy& lb) {
    lb.live = count(live.size());
    lb.busy = count(now.size());
    return std::exchange(lb.busy_agents, now);
  });
  if (role != ClientRole::Peer) return;
  std::vector<std::string> idle;
  // What was busy and no longer is: before {a, b, c} and now {b} gives a and c. An agent whose
  // child is gone counts as idle too, because only live children enter the busy set.
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(idle));
  for (const std::string& agent : idle) emit_gui_peer_idle(app_.get(), agent);
}

// Called once the interface has been told that this agent is idle. Taking it out of the stored
// list keeps the next recount from finding it in `before` and telling the interface again. The
// erase leaves the list sorted; the busy count is not touched until that recount.
void CorraldClient::note_peer_idle_told(std::string_view agent) {
  live_busy.with([&](LiveBusy& lb) {
    const auto it = std::lower_bound(lb.busy_agents.begin(), lb.busy_agents.end(), agent);
    if (it != lb.busy_agents.end() && *it == agent) lb.busy_agents.erase(it);
  });
}

// One thread at a time runs the passes for a client. A call that arrives meanwhile leaves a note
// and returns at once, so its caller cannot rely on the new state being published yet; the running
// thread makes another pass for it. A call from within a pass is taken up the same way instead of
// recursing.
void CorraldClient::refresh_update() {
  {
    std::lock_guard lock(refresh_mutex_);
    if (refresh_running_) {
      refresh_again_ = true;
      return;
    }
    refresh_running_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(refresh_mutex_);
      // Cleared before the pass, not after it: a request made while the pass is running may
      // concern values it has already read, and must survive until the check below.
      refresh_again_ = false;
    }
    try {
      // The pass runs without refresh_mutex_, so that other callers can leave their request and a
      // nested call does not lock it twice.
      refresh_update_once();
    } catch (...) {
      std::lock_guard lock(refresh_mutex_);
      // Without this reset an exception would leave the flag set, and every later call would
      // return early without refreshing anything.
      refresh_running_ = false;
      throw;
    }
    // Testing for a request and giving up the running flag happen under one lock. Otherwise a call
    // could slip in between, see a pass running, leave its note and never be served.
    std::lock_guard lock(refresh_mutex_);
    if (!refresh_again_) {
      refresh_running_ = false;
      return;
    }
  }
}

void CorraldClient::refresh_update_once() {
  // Done before the role check because a peer needs the recount, and the idle messages it sends,
  // although it has no update state.
  recount_live_busy();
  if (role == ClientRole::Peer) return;
  if (role == ClientRole::Legacy) {
    // A legacy client publishes nothing itself; the primary reads its values in upd_decide_own.
    // The checks on identity and role keep this from calling back into itself or bouncing between
    // legacy clients.
    ClientPtr primary = app_ ? app_->local_primary() : nullptr;
    if (primary && primary.get() != this && primary->role == ClientRole::Primary) primary->refresh_update();
    return;
  }
  // The updated state ends at exactly 10 s or later, but only when a refresh passes here; until
  // then the last published state stays.
  updated_at.with([](std::optional<Instant>& at) {
    if (at && Clock::now() - *at >= std::chrono::seconds(10)) at.reset();
  });
  UpdateProgress own = upd_decide_own(*this);
  if (!endpoint.is_local()) {
    // The host's state must be stored before the local primary refreshes, because that refresh
    // reads it through all_clients(). The call does not loop: upd_local_primary lets through only
    // a client with a local endpoint, which does not enter this branch.
    publish_update(std::move(own));
    ClientPtr primary = app_ ? app_->local_primary() : nullptr;
    if (primary && primary.get() != this && upd_local_primary(*primary)) primary->refresh_update();
    return;
  }
  std::vector<UpdateProgress> others;
  if (app_) {
    for (const ClientPtr& c : app_->all_clients()) {
      // This client is left out because its stored state is an earlier fold. Folding that in again
      // would keep another engine's blockers or stopping count alive after they ended.
      if (c && c.get() != this) others.push_back(c->update.copy());
    }
  }
  publish_update(upd_fold(std::move(own), others));
}

void CorraldClient::publish_update(UpdateProgress progress) {
  // Comparing and storing in one call means that, of two equal updates, one alone is seen as a
  // change, so each state is logged and emitted once.
  const bool changed = update.with([&](UpdateProgress& stored) {
    if (same_update(stored, progress)) return false;
    stored = progress;
    return true;
  });
  if (!changed) return;
  std::size_t count = 0;
  std::optional<std::uint32_t> moved, total;
  if (auto* w = std::get_if<UpdateProgress::Waiting>(&progress.state)) {
    count = w->blockers.size();
    moved = w->moved;
    total = w->total;
  } else if (auto* m = std::get_if<UpdateProgress::Manual>(&progress.state)) {
    count = m->blockers.size();
  } else if (auto* s = std::get_if<UpdateProgress::Stopping>(&progress.state)) {
    // For a stopping engine the `blockers` field of the log line carries the remaining count:
    // remaining 2 is logged as blockers=2.
    count = s->remaining;
  }
  const std::string_view kind = update_kind(progress);
  applog::stamped(applog::Level::info, "corrald.update_state",
                  fmt::format("endpoint={} kind={} blockers={} moved={} total={}", enginelog::value(endpoint.label()),
                              kind, count, upd_opt(moved), upd_opt(total)));
  // Other engines are logged only. Their state reaches the interface through the local primary's
  // fold.
  if (!upd_local_primary(*this) || !app_) return;
  std::string payload;
  progress.to_json(payload);
  // A failed emit is logged and not repeated: the state is already stored, so an equal one later
  // counts as unchanged.
  if (auto r = app_->emit("corrald:update", payload); !r) {
    applog::stamped(applog::Level::warn, "corrald.update_emit_failed",
                    fmt::format("kind={} err={}", kind, enginelog::value(r.error())));
  }
}

std::string host_status_json(std::string_view host_id, const CorraldStatus& status) {
  std::string out;
  {
    // The inner scope ends the writer and its sink before `out` is edited as a plain string below.
    json::StringSink sink(out);
    json::Writer w(sink);
    w.begin_object();
    w.key("hostId");
    ui_state::write_text(w, host_id);
    w.end_object();
  }
  std::string rest;
  status.to_json(rest);
  // {"hostId":"…"} and {"kind":…} joined into one object
  out.pop_back();
  out += ',';
  // Copying from position 1 skips the opening brace. For host h2, {"hostId":"h2"} loses its last
  // brace, gains a comma and takes on "kind":"ready",… with the closing brace. This relies on
  // to_json writing an object with at least one member.
  out.append(rest, 1);
  return out;
}

void CorraldClient::set_status(CorraldStatus next) {
  const bool changed = status.with([&](CorraldStatus& stored) {
    if (same_status(stored, next)) return false;
    stored = next;
    return true;
  });
  // Setting an equal status ends here, so it causes no log line, no event and no refresh.
  if (!changed) return;
  const std::string_view kind = status_kind(next);
  auto port_text = [&] {
    const std::optional<std::uint16_t> p = port.copy();
    return p ? std::to_string(*p) : std::string("-");
  };
  if (role == ClientRole::Peer) {
    applog::stamped(applog::Level::info, "corrald.peer_status", fmt::format("port={} kind={}", port_text(), kind));
  } else if (role == ClientRole::Legacy) {
    // The role is tested before the endpoint, so a legacy client on a remote host is logged as
    // legacy and emits no host status.
    applog::stamped(applog::Level::info, "corrald.legacy_status", fmt::format("port={} kind={}", port_text(), kind));
  } else if (const auto* remote = std::get_if<Endpoint::Remote>(&endpoint.where)) {
    applog::stamped(applog::Level::info, "corrald.remote_status",
                    fmt::format("host_id={} kind={}", enginelog::value(remote->host_id), kind));
    if (app_) {
      const std::string payload = host_status_json(remote->host_id, next);
      if (auto r = app_->emit(kHostStatusEvent, payload); !r) {
        applog::stamped(applog::Level::warn, "corrald.status_emit_failed",
                        fmt::format("kind={} err={}", kind, enginelog::value(r.error())));
      }
    }
  } else if (app_) {
    std::string payload;
    next.to_json(payload);
    if (auto r = app_->emit("corrald:status", payload); !r) {
      applog::stamped(applog::Level::warn, "corrald.status_emit_failed",
                      fmt::format("kind={} err={}", kind, enginelog::value(r.error())));
    }
  }
  // Comes last, because the decision reads the status stored above. The interface therefore gets
  // the status event before any update event that follows from it.
  refresh_update();
}

}  // namespace corrald_client

namespace corrald_update {

// nullopt means the document cannot tell and the caller should use its own sets; an empty list
// means nothing is busy. The features array only has to be there, its contents are not read.
std::optional<std::vector<CorraldUpdateBlocker>> parse_ready_blockers(const json::Value& doc) {
  if (!doc.is_object()) return std::nullopt;
  const json::Object& o = doc.as_object();
  const json::Value* features = o.if_contains("features");
  const json::Value* children = o.if_contains("children");
  if (!features || !features->is_array() || !children || !children->is_array()) return std::nullopt;
  std::vector<CorraldUpdateBlocker> out;
  for (const json::Value& child : children->as_array()) {
    // Children that give no busy agent are skipped, so one malformed entry does not void the rest.
    if (auto blocker = corrald_client::ready_busy_agent(child)) out.push_back(std::move(*blocker));
  }
  // A fixed order keeps a document that lists the same children differently from looking like a
  // change to same_update. Entries with equal ids stay in document order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.agent_id < b.agent_id; });
  return out;
}

}  // namespace corrald_update
