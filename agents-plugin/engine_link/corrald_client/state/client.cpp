// The engine client's record: construction, snapshots, the link swap, the
// small writers, the child bookkeeping and the life cycle.
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {

// Keeps one engine client's record, with each field behind its own mutex, and turns it into yes/no
// answers, copies and small edits. Absence carries meaning: writers erase an agent's entry instead
// of storing an empty one, and most snapshots ask only whether an entry is there. Gates connect
// threads: arm_release registers one, and resolve_release takes it out of its map and opens it
// after that map's mutex is free. set_link changes the link and its generation as one step, so a
// reader can tell which link a number belongs to. stop ends the legacy and peer clients before
// this one.
std::string_view role_word(ClientRole role) {
  switch (role) {
    case ClientRole::Primary:
      return "Primary";
    case ClientRole::Legacy:
      return "Legacy";
    case ClientRole::Peer:
      return "Peer";
  }
  return "Primary";
}

std::string_view authority_word(FrameAuthority a) {
  switch (a) {
    case FrameAuthority::Route:
      return "Route";
    case FrameAuthority::Observer:
      return "Observer";
    case FrameAuthority::Unrouted:
      return "Unrouted";
    case FrameAuthority::Foreign:
      return "Foreign";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unrouted";
}

bool is_spawn_refusal_code(std::string_view code) {
  return code == "spawnFailed" || code == "shuttingDown" || code == "capacity" || code == "pressure";
}

// ---- Gates -----------------------------------------------------------------

bool ReleaseGate::wait(std::chrono::milliseconds timeout) {
  // The deadline is fixed before the mutex is taken, so time spent getting the lock counts towards
  // the timeout and a spurious wake-up does not extend it.
  const Instant deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex);
  // The predicate is tested before sleeping, so an open() that came first is not missed. On a
  // timeout the result is the flag's value at that moment.
  return cv.wait_until(lock, deadline, [&] { return released; });
}

void ReleaseGate::open() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, find it false and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
}

// ---- Construction ----------------------------------------------------------

CorraldClient::CorraldClient(Endpoint endpoint_in, ClientRole role_in, std::shared_ptr<AppHandle> app)
    : ClientState(std::move(endpoint_in), role_in), app_(std::move(app)) {
  // Reads the member, because endpoint_in has already been moved from.
  port.set(endpoint.port());
}

ClientPtr CorraldClient::create(Endpoint endpoint_in, ClientRole role_in, std::shared_ptr<AppHandle> app) {
  // Shared ownership from the start is what lets shared_from_this work on the client.
  return std::make_shared<CorraldClient>(std::move(endpoint_in), role_in, std::move(app));
}

// ---- Snapshots -------------------------------------------------------------

namespace {

// An entry whose container is empty counts the same as no entry. The lookup uses find, so asking
// about an unknown agent does not insert one.
template <class M>
bool client_entry_non_empty(const M& field, std::string_view agent) {
  return field.with([&](const auto& map) {
    auto it = map.find(agent);
    return it != map.end() && !it->second.empty();
  });
}

bool client_in_set(const AgentSet& set, std::string_view agent) {
  return set.with([&](const IdSet& s) { return s.contains(agent); });
}

template <class M>
void client_erase(M& field, std::string_view agent) {
  field.with([&](auto& map) {
    auto it = map.find(agent);
    if (it != map.end()) map.erase(it);
  });
}

// Search and erase happen under one lock, so when two threads clear the same entry only one of
// them gets true.
template <class M>
bool client_erase_was(M& field, std::string_view agent) {
  return field.with([&](auto& map) {
    auto it = map.find(agent);
    if (it == map.end()) return false;
    map.erase(it);
    return true;
  });
}

}  // namespace

bool CorraldClient::is_ready() const {
  // current_link returns a copy and frees the link mutex before status is locked, so the two are
  // never held together. The link can go away right after a true answer, so a caller must still
  // handle a failed send.
  if (!current_link()) return false;
  return status.with([](const CorraldStatus& s) {
    return std::holds_alternative<CorraldStatus::Ready>(s.state) ||
           std::holds_alternative<CorraldStatus::StaleBinary>(s.state);
  });
}

std::optional<std::vector<std::string>> CorraldClient::ready_features() const {
  // None means not ready; an empty list means a ready engine with no features recorded.
  if (!is_ready()) return std::nullopt;
  return features.copy();
}

// Looks at the stored list whatever the connection state, unlike ready_features.
bool CorraldClient::has_feature(std::string_view feature) const {
  return features.with([&](const std::vector<std::string>& f) {
    return std::find(f.begin(), f.end(), feature) != f.end();
  });
}

// set_link raises the number under this same mutex, so the pair always matches. In a swap from
// link A at 4 to link B at 5, a reader gets (A, 4) or (B, 5), never (A, 5).
std::pair<std::shared_ptr<CorraldIo>, std::uint64_t> CorraldClient::current_link_and_generation() const {
  return link.with([&](const std::shared_ptr<CorraldIo>& l) {
    return std::pair{l, link_generation.load(std::memory_order_acquire)};
  });
}

std::vector<std::string> CorraldClient::live_child_ids() const {
  std::vector<std::string> ids = live_children.with([](const IdSet& s) {
    return std::vector<std::string>(s.begin(), s.end());
  });
  // The hash set has no order of its own; sorting the copy here keeps that work outside the lock.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string_view> CorraldClient::agent_status_word(std::string_view agent) const {
  return agent_status.with([&](const IdMap<std::string_view>& m) -> std::optional<std::string_view> {
    auto it = m.find(agent);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

bool CorraldClient::workflow_running(std::string_view agent) const { return client_entry_non_empty(workflows, agent); }
bool CorraldClient::task_running(std::string_view agent) const { return client_entry_non_empty(tasks, agent); }
bool CorraldClient::shell_running(std::string_view agent) const { return client_entry_non_empty(shells, agent); }
bool CorraldClient::awaiting_control_response(std::string_view agent) const {
  return client_entry_non_empty(control_requests, agent);
}
bool CorraldClient::auto_continue_pending(std::string_view agent) const { return client_in_set(auto_continue, agent); }
bool CorraldClient::is_quiet_switch(std::string_view agent) const { return client_in_set(quiet_switches, agent); }
bool CorraldClient::child_live_here(std::string_view agent) const { return client_in_set(live_children, agent); }
// Presence is enough, because detach_view erases the entry when the last view goes.
bool CorraldClient::has_attached_view(std::string_view agent) const {
  return attached_views.with([&](const IdMap<std::uint32_t>& m) { return m.contains(agent); });
}

std::vector<std::string> CorraldClient::running_workflows(std::string_view agent) const {
  // std::set keeps byte order already.
  return workflows.with([&](const IdMap<std::set<std::string>>& m) {
    auto it = m.find(agent);
    if (it == m.end()) return std::vector<std::string>{};
    return std::vector<std::string>(it->second.begin(), it->second.end());
  });
}

ClientPtr CorraldClient::legacy_holding_child(std::string_view agent) const {
  // Walks a copy of the list, so no mutex of this client is held while another client is asked.
  for (const ClientPtr& c : legacy_clients()) {
    if (c && c->child_live_here(agent)) return c;
  }
  return nullptr;
}

ClientPtr CorraldClient::peer_holding_child(std::string_view agent) const {
  for (const ClientPtr& c : peer_clients()) {
    if (c && c->child_live_here(agent)) return c;
  }
  return nullptr;
}

std::optional<std::uint32_t> CorraldClient::ready_child_pid(std::string_view agent) const {
  return ready_doc.with([&](const std::optional<json::Value>& doc) -> std::optional<std::uint32_t> {
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* children = doc->as_object().if_contains("children");
    if (!children || !children->is_array()) return std::nullopt;
    for (const json::Value& child : children->as_array()) {
      if (!child.is_object()) continue;
      const json::Value* id = child.as_object().if_contains("agentId");
      // Malformed or foreign entries are skipped, but the first entry with this id decides: if its
      // pid is missing or unusable the answer is none, and later entries are not tried.
      if (!id || !id->is_string() || id->as_string() != agent) continue;
      const json::Value* pid = child.as_object().if_contains("pid");
      if (!pid) return std::nullopt;
      // A pid may be held as an unsigned or a signed integer, so both are accepted: a signed 4242
      // gives 4242, a signed -1 gives none.
      if (pid->is_uint64()) return static_cast<std::uint32_t>(pid->as_uint64());
      if (pid->is_int64() && pid->as_int64() >= 0) return static_cast<std::uint32_t>(pid->as_int64());
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// ---- Link swap -------------------------------------------------------------

void CorraldClient::set_link(std::shared_ptr<CorraldIo> new_link) {
  // Declared outside the lambda so that the old link outlives the locked section.
  std::shared_ptr<CorraldIo> old;
  link.with([&](std::shared_ptr<CorraldIo>& l) {
    old = std::exchange(l, std::move(new_link));
    // Raised on every call, also when the link is only cleared, so a generation number is not
    // reused for a later link.
    link_generation.fetch_add(1, std::memory_order_acq_rel);
  });
  old.reset();  // the last reference may join the link's thread: never under the mutex
  send_barriers->with([](std::deque<SendBarrier>& q) { q.clear(); });
}

// ---- Small writers ---------------------------------------------------------

bool CorraldClient::set_retire_reason(std::optional<std::string_view> reason) {
  return retire_reason.with([&](std::optional<std::string_view>& r) {
    // Compares the text, not the address, and two absent reasons count as equal. The stored view
    // does not own its text, so the caller must pass a static word.
    if (r == reason) return false;
    r = reason;
    return true;
  });
}

void CorraldClient::set_shells(std::string_view agent, std::set<std::string> ids) {
  shells.with([&](IdMap<std::set<std::string>>& m) {
    // An empty set removes the entry. If it were stored, clear_shells would report that the agent
    // had shells when it had none.
    if (ids.empty()) {
      auto it = m.find(agent);
      if (it != m.end()) m.erase(it);
    } else {
      upsert(m, agent, std::move(ids));
    }
  });
}

void CorraldClient::clear_pending_spawn(std::string_view agent) { client_erase(pending_spawns, agent); }

bool CorraldClient::clear_auto_continue(std::string_view agent) { return client_erase_was(auto_continue, agent); }

void CorraldClient::forget_workflows(std::string_view agent) { client_erase(workflows, agent); }

void CorraldClient::inherit_subscriptions(const CorraldClient& primary, const IdMap<std::uint32_t>& views) {
  // Copied first, so the primary's set and this client's set are not locked at the same time.
  const IdSet ids = primary.subscribed.copy();
  subscribed.with([&](IdSet& s) { s.insert(ids.begin(), ids.end()); });
  attached_views.with([&](IdMap<std::uint32_t>& m) {
    // Subscriptions are merged, but view counts are overwritten: with 1 here and 3 in `views` the
    // result is 3, not 4. The counts arrive as a parameter because the caller already holds the
    // primary's attached_views, and locking it again here would deadlock.
    for (const auto& [id, n] : views) m.insert_or_assign(id, n);
  });
}

bool CorraldClient::drop_subscription(std::string_view agent) {
  // The subscribe_sent entry goes while `subscribed` is still held. claim_subscribe requires that
  // lock too, so it cannot run between the two erases.
  const bool was = subscribed.with([&](IdSet& s) {
    auto it = s.find(agent);
    if (it == s.end()) return false;
    s.erase(it);
    // A later subscribe sends again, on this link too.
    client_erase(subscribe_sent, agent);
    return true;
  });
  // The view count goes even when the agent was not subscribed; the result speaks of the
  // subscription only.
  client_erase(attached_views, agent);
  return was;
}

void CorraldClient::attach_view(std::string_view agent) {
  attached_views.with([&](IdMap<std::uint32_t>& m) {
    auto [it, inserted] = m.try_emplace(std::string(agent), 0);
    (void)inserted;
    // A new entry starts at 0, so the first view makes it 1. At the maximum the count stays put,
    // since wrapping to 0 would lose the attached views.
    if (it->second < UINT32_MAX) ++it->second;
  });
}

void CorraldClient::detach_view(std::string_view agent) {
  attached_views.with([&](IdMap<std::uint32_t>& m) {
    auto it = m.find(agent);
    if (it == m.end()) return;
    // Two views become one, and the last one removes the entry, so no zero count is left behind. A
    // detach without an entry does nothing.
    if (it->second <= 1) {
      m.erase(it);
    } else {
      --it->second;
    }
  });
}

void CorraldClient::clear_agent_tasks(std::string_view agent) { client_erase(tasks, agent); }
void CorraldClient::clear_control_requests(std::string_view agent) { client_erase(control_requests, agent); }
void CorraldClient::clear_turn(std::string_view agent) { client_erase(turns, agent); }

bool CorraldClient::clear_shells(std::string_view agent) {
  // The awaited record goes as well, but it does not affect the result, which tells only whether
  // running shells were recorded.
  client_erase(awaited_shells, agent);
  return client_erase_was(shells, agent);
}

void CorraldClient::note_spawn_outcome(std::string_view agent, bool reused, std::optional<bool> reported) {
  // The pending byte is taken out whatever the outcome, so it cannot be applied to a later spawn.
  const std::optional<std::uint8_t> pending =
      pending_spawns.with([&](IdMap<std::uint8_t>& m) -> std::optional<std::uint8_t> {
        auto it = m.find(agent);
        if (it == m.end()) return std::nullopt;
        const std::uint8_t v = it->second;
        m.erase(it);
        return v;
      });
  std::optional<std::uint8_t> value;
  // The engine's report wins. A reused child without a report becomes unreported, because the
  // pending byte described a launch that did not happen. Only a fresh child without a report takes
  // the pending byte. With pending 1: reported false stores 0, reused without a report stores 2,
  // fresh without a report stores 1. With nothing pending either, the old entry is erased.
  if (reported || reused) {
    value = bypass_byte(reported);
  } else {
    value = pending;
  }
  bypass_launch.with([&](IdMap<std::uint8_t>& m) {
    if (value) {
      upsert(m, agent, *value);
    } else {
      auto it = m.find(agent);
      if (it != m.end()) m.erase(it);
    }
  });
}

void CorraldClient::record_child_pid(std::string_view agent, std::uint32_t pid) {
  child_pids.with([&](IdMap<std::uint32_t>& m) { upsert(m, agent, pid); });
}

// ---- Child bookkeeping -----------------------------------------------------

void CorraldClient::note_child_live(std::string_view agent) {
  live_children.with([&](IdSet& s) { insert_id(s, agent); });
  touch_output(agent);
}

void CorraldClient::touch_output(std::string_view agent) {
  const Instant now = Clock::now();
  last_output.with([&](IdMap<Instant>& m) { upsert(m, agent, now); });
}

// The four records are erased under separate locks, so a reader in between may still find a pid
// for a child no longer listed as live. last_output is left as it is.
void CorraldClient::forget_child(std::string_view agent) {
  client_erase(live_children, agent);
  client_erase(child_pids, agent);
  client_erase(bypass_launch, agent);
  client_erase(effort_live, agent);
}

bool CorraldClient::pid_changed(std::string_view agent, std::optional<std::uint32_t> pid) const {
  if (!pid) return false;
  return child_pids.with([&](const IdMap<std::uint32_t>& m) {
    auto it = m.find(agent);
    return it != m.end() && it->second != *pid;
  });
}

void CorraldClient::resolve_release(std::string_view agent) {
  std::shared_ptr<ReleaseGate> gate =
      release_gates.with([&](IdMap<std::shared_ptr<ReleaseGate>>& m) -> std::shared_ptr<ReleaseGate> {
        auto it = m.find(agent);
        if (it == m.end()) return nullptr;
        // The gate leaves the map before it is opened, so a later arm_release creates a closed one
        // instead of finding this one already open. Waiters keep their own reference from
        // arm_release, so the erase does not destroy it under them.
        auto g = std::move(it->second);
        m.erase(it);
        return g;
      });
  if (gate) gate->open();
}

// Callers for the same agent share one gate, and a single resolve wakes them all. Arm it before
// asking for the release: resolve_release does nothing when no gate is registered, so an early
// answer would be lost.
std::shared_ptr<ReleaseGate> CorraldClient::arm_release(std::string_view agent) {
  return release_gates.with([&](IdMap<std::shared_ptr<ReleaseGate>>& m) {
    auto [it, inserted] = m.try_emplace(std::string(agent));
    if (inserted || !it->second) it->second = std::make_shared<ReleaseGate>();
    return it->second;
  });
}

void CorraldClient::note_spawn_effort(std::string_view agent, bool reused,
                                      const std::map<std::string, std::string>* env) {
  (void)reused;
  // absent entry: nullopt; present without a value: optional holding nullopt.
  const std::optional<std::optional<std::string>> taken =
      spawn_effort.with([&](IdMap<std::optional<std::string>>& m) -> std::optional<std::optional<std::string>> {
        auto it = m.find(agent);
        if (it == m.end()) return std::nullopt;
        std::optional<std::string> v = std::move(it->second);
        m.erase(it);
        return v;
      });
  bool live = false;
  // A non-empty reported environment decides alone, even when it lacks the variable; the recorded
  // effort serves only when the environment is null or empty. Either way the variable must be
  // present with an empty value: "" makes the agent live, "high" or a missing variable does not.
  // The recorded entry has been consumed by now in both cases.
  if (env && !env->empty()) {
    auto it = env->find("CLAUDE_CODE_EFFORT_LEVEL");
    live = it != env->end() && it->second.empty();
  } else {
    live = taken && *taken && (*taken)->empty();
  }
  effort_live.with([&](IdSet& s) {
    if (live) {
      insert_id(s, agent);
    } else {
      auto it = s.find(agent);
      if (it != s.end()) s.erase(it);
    }
  });
}

bool CorraldClient::answer_take(std::string_view agent, TakeOutcome outcome) {
  std::shared_ptr<TakeGate> gate =
      take_gates.with([&](IdMap<std::shared_ptr<TakeGate>>& m) -> std::shared_ptr<TakeGate> {
        auto it = m.find(agent);
        if (it == m.end()) return nullptr;
        auto g = std::move(it->second);
        m.erase(it);
        return g;
      });
  if (!gate) return false;
  // Filled after the map's mutex is released. Since the entry is already gone, a second answer
  // finds no gate and returns false.
  gate->fill(std::move(outcome));
  return true;
}

void CorraldClient::note_agent_migrated(std::string_view agent, std::string_view via) {
  if (role != ClientRole::Legacy || !migration_started.load(std::memory_order_acquire)) return;
  applog::stamped(applog::Level::info, "corrald.agent_migrated",
                  fmt::format("agent={} via={}", enginelog::value(agent), enginelog::value(via)));
}

// ---- Life cycle --------------------------------------------------------------

void CorraldClient::stop() {
  // The list is a copy, so this client holds no mutex while the others stop.
  for (const ClientPtr& c : legacy_clients()) {
    if (c) c->stop();
  }
  for (const ClientPtr& c : peer_clients()) {
    if (c) c->stop();
  }
  // Set before the notification, so that a woken reconnect wait can see it; from here on
  // wake_reconnect refuses.
  stopped.store(true, std::memory_order_release);
  reconnect.cv.notify_all();
  // Closed while it is still the recorded link; set_link then drops that reference outside the
  // link mutex. A repeated stop finds nothing to close but still raises the generation.
  if (std::shared_ptr<CorraldIo> l = current_link()) l->close();
  set_link(nullptr);
}

bool CorraldClient::wake_reconnect(std::string_view reason) {
  if (stopped.load(std::memory_order_acquire)) return false;
  {
    std::lock_guard lock(reconnect.mutex);
    // Check and set share one lock, so of several callers during one wait only the first wakes it
    // and writes the log line; the rest get false.
    if (!reconnect.waiting || reconnect.woken) return false;
    reconnect.woken = true;
  }
  reconnect.cv.notify_all();
  applog::stamped(applog::Level::info, "corrald.reconnect_woken",
                  fmt::format("endpoint={} reason={}", enginelog::value(endpoint.label()), enginelog::value(reason)));
  return true;
}

}  // namespace corrald_client
