/*
 * Builds the engine-wide record and supplies the functions through which the rest of the engine
 * fills, reads and changes it. build_shared comes first; the one-time slots are filled afterwards,
 * and set_identity has to precede enable_store, which needs the engine id. Readers take copies or
 * counts under a lock, or read a filled slot without one, so no caller is left holding a lock.
 * Each connection is represented by a movable guard whose end removes its registry entry. The idle
 * clock combines the open-connection counter, the last close and the start time.
 */
#include "engine/server/lifecycle/shared.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/history/opening.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "engine/store/handle.hpp"

namespace server {

namespace {

// A clock set before 1970 gives a negative count, which is raised to 0.
std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<std::uint8_t> mem_free_pct_from(std::string_view meminfo) { return fleet::mem_free_pct_from(meminfo); }

std::optional<std::uint8_t> mem_free_pct() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reads to the end of the stream, because files under /proc report a size of 0 and cannot be
  // read by size.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return mem_free_pct_from(text.str());
}

// The lambda reads the file anew at each call, so a spawn decision sees current memory and not the
// value at start-up.
MemSource live_mem_source() { return [] { return mem_free_pct(); }; }

Shared::Shared(std::string token_in, std::optional<std::string> launcher_in, std::optional<std::string> role_in,
               MemSource mem_source_in, Limits limits_in)
    : mem_source(std::move(mem_source_in)),
      token(std::move(token_in)),
      launcher(std::move(launcher_in)),
      role(std::move(role_in)),
      started(std::chrono::steady_clock::now()),
      limits(limits_in) {}

// ---- Start-up wiring --------------------------------------------------------

std::shared_ptr<Shared> build_shared(std::string token, std::optional<std::string> launcher) {
  std::optional<std::string> role = engine::role_from_env();
  const Limits limits = engine::limits_from_env();
  auto shared =
      std::make_shared<Shared>(std::move(token), std::move(launcher), std::move(role), live_mem_source(), limits);
  // Without a mark from the environment the field stays absent, and claude_mark() falls back to
  // fleet::kAgentMark.
  if (std::optional<std::string> mark = engine::claude_mark_from_env()) {
    shared->settings.with([&](Settings& s) { s.claude_mark = std::move(mark); });
  }
  return shared;
}

void set_identity(Shared& shared, identity::EngineIdentity identity) { shared.identity.fill(std::move(identity)); }

void set_owner_claims(Shared& shared, owners::Claims claims) { shared.owner_claims.fill(std::move(claims)); }

void set_keeper(Shared& shared, keeper::Keeper keeper) { shared.keeper.fill(std::move(keeper)); }

void set_transport(Shared& shared, bool unix_socket) {
  shared.transport.fill(unix_socket ? std::string_view("unix") : std::string_view("loopback"));
}

bool enable_store(Shared& shared, const std::filesystem::path& engine_dir) {
  // Skips opening a second handle when the slot is already filled; the fill below still decides
  // between callers that both get past this test.
  if (shared.store.filled()) return true;
  const identity::EngineIdentity* identity = shared.identity.get();
  if (identity == nullptr) return false;
  std::shared_ptr<store::Handle> handle = store::open_handle(engine_dir, identity->engine_id);
  // The path text is copied now because the handle is moved into the slot before the log line is
  // written.
  const std::string dir = handle->store_dir().string();
  // Two racing callers: the first handle stays, the other is dropped unannounced.
  if (!shared.store.fill(std::move(handle))) return true;
  enginelog::info("store_enabled", fmt::format("dir={}", dir));
  return true;
}

bool start_history(Shared& shared, const std::filesystem::path& cache_dir) {
  if (shared.history.filled()) return true;
  // Works on a copy, so the settings lock is not held during the file system work below.
  const Settings settings = settings_snapshot(shared);
  history::IndexConfig config;
  if (settings.transcripts_root) {
    config.projects_root = *settings.transcripts_root;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as missing; joined as it is, it would give the relative path
    // .claude/projects, which depends on the working directory.
    if (home == nullptr || *home == '\0') {
      enginelog::warn("history_disabled", "reason=noHome");
      return false;
    }
    config.projects_root = std::filesystem::path(home) / ".claude" / "projects";
  }
  if (settings.history_budget) config.byte_cap = *settings.history_budget;
  kit::IoResult<std::shared_ptr<history::HistoryIndex>> opened = history::open_history(cache_dir, std::move(config));
  if (!opened) {
    enginelog::warn("history_disabled",
                    fmt::format("reason=cacheUnwritable err={}", kit::kind_description(opened.error().kind)));
    // The slot stays empty here, so history_index() returns null and features() leaves out
    // "history".
    return false;
  }
  std::shared_ptr<history::HistoryIndex> index = *opened;
  // Two racing openings: the first index stays, the other is dropped unannounced.
  if (!shared.history.fill(index)) return true;
  // Started only after winning the fill, so a losing caller never starts an indexer for an index
  // that is dropped. A failed start is logged but still returns true: the opened index remains in
  // the slot.
  if (kit::IoResult<> started = history::start_indexer(index); !started) {
    enginelog::warn("history_indexer_start", fmt::format("err={}", kit::kind_description(started.error().kind)));
  }
  enginelog::info("history_enabled", "");
  return true;
}

// Two levels of null collapse into one: an unfilled slot gives no pointer to dereference. The
// returned copy shares ownership with the slot.
std::shared_ptr<history::HistoryIndex> history_index(const Shared& shared) {
  const auto* slot = shared.history.get();
  return slot ? *slot : nullptr;
}

std::shared_ptr<store::Handle> store_handle(const Shared& shared) {
  const auto* slot = shared.store.get();
  return slot ? *slot : nullptr;
}

// The pointer refers into the record, so the caller must keep the record alive while using it.
const keeper::Keeper* keeper_entry(const Shared& shared) { return shared.keeper.get(); }

// ---- Accessors --------------------------------------------------------------

std::size_t live_agent_count(const Shared& shared) {
  return shared.agents.with([](const auto& agents) {
    std::size_t n = 0;
    for (const auto& [id, child] : agents) {
      // With three entries, one null, one whose alive flag is false and one alive, the count is 1.
      if (child && child->alive->load()) ++n;
    }
    return n;
  });
}

std::size_t busy_agent_count(const Shared& shared) {
  return shared.agents.with([](const auto& agents) {
    std::size_t n = 0;
    for (const auto& [id, child] : agents) {
      // The order matters: null and dead children are ruled out before is_busy dereferences the
      // handle. is_busy runs under the agents lock, so it must not take that lock again.
      if (child && child->alive->load() && child::is_busy(*child)) ++n;
    }
    return n;
  });
}

// The result shares ownership, so the child handle stays valid even if its table entry is removed
// right after the lock is released.
ChildPtr lookup_agent(const Shared& shared, std::string_view agent_id) {
  return shared.agents.with([&](const auto& agents) -> ChildPtr {
    const auto it = agents.find(std::string(agent_id));
    return it == agents.end() ? nullptr : it->second;
  });
}

// Copies the pointers so callers can loop without the agents lock. Unlike the counts above it
// filters nothing: null entries and dead children are included.
std::vector<ChildPtr> children_snapshot(const Shared& shared) {
  return shared.agents.with([](const auto& agents) {
    std::vector<ChildPtr> out;
    out.reserve(agents.size());
    for (const auto& [id, child] : agents) out.push_back(child);
    return out;
  });
}

std::vector<ChildPtr> releasing_snapshot(const Shared& shared) { return shared.unconfirmed_releases.copy(); }

Settings settings_snapshot(const Shared& shared) { return shared.settings.copy(); }

Limits limits(const Shared& shared) { return shared.limits.copy(); }

// Only an absent mark falls back; a mark that is present but empty is returned as it is.
std::string claude_mark(const Shared& shared) {
  return shared.settings.with(
      [](const Settings& s) { return s.claude_mark.value_or(std::string(fleet::kAgentMark)); });
}

// With the store filled and history not, the result is 13 names ending in "engineStore". Slots are
// never emptied, so a name once listed appears in every later list.
std::vector<std::string> features(const Shared& shared) {
  std::vector<std::string> out(kBaseFeatures.begin(), kBaseFeatures.end());
  if (shared.history.filled()) out.emplace_back("history");
  if (shared.store.filled()) out.emplace_back("engineStore");
  return out;
}

runtime::BroadcastReceiver<std::string> subscribe_respawns(const Shared& shared) { return shared.respawns.subscribe(); }

// ---- Shutdown wake-up -------------------------------------------------------

void raise_shutdown(Shared& shared) { shared.wake.set(true); }

bool shutdown_raised(const Shared& shared) { return shared.wake.get(); }

// ---- Client registry --------------------------------------------------------

ClientRegistration& ClientRegistration::operator=(ClientRegistration&& other) noexcept {
  // Without this test a self-move would release the guard's own entry and leave it empty.
  if (this != &other) {
    // The entry held so far must go first; once conn_id_ is overwritten nothing would remove it.
    // Moving shared_ then leaves the other guard null, so its destructor removes nothing.
    release();
    shared_ = std::move(other.shared_);
    conn_id_ = other.conn_id_;
  }
  return *this;
}

void ClientRegistration::release() {
  // Makes a second release, or one on a moved-from guard, do nothing.
  if (!shared_) return;
  const std::uint64_t id = conn_id_;
  // The entry is destroyed outside the lock; it may hold the last reference of nothing but texts.
  std::optional<ClientInfo> gone = shared_->clients.with([id](auto& clients) -> std::optional<ClientInfo> {
    const auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map node.
    ClientInfo info = std::move(it->second);
    clients.erase(it);
    return info;
  });
  // Comes last because this may be the final reference to the record, and the clients lock used
  // above lives inside it.
  shared_.reset();
}

// The connection must not be null, as its id is read here. Ids must be unique among open
// connections: a repeated id replaces the entry, and guards erase by id alone.
ClientRegistration register_client(std::shared_ptr<Shared> shared, const std::shared_ptr<Connection>& connection) {
  ClientInfo info;
  info.connection = connection;
  info.conn_id = connection->id();
  info.connected_at = now_unix_ms();
  // Copied out because the info is moved into the map in the call that also needs the key.
  const std::uint64_t id = info.conn_id;
  shared->clients.with([&](auto& clients) { clients.insert_or_assign(id, std::move(info)); });
  return ClientRegistration(std::move(shared), id);
}

// ---- Event log lines ------------------------------------------------------------

void log_info(const Shared& shared, std::string_view event) {
  (void)shared;
  enginelog::write(enginelog::Level::info, event, {});
}

void log_warn(const Shared& shared, std::string_view event) {
  (void)shared;
  enginelog::write(enginelog::Level::warn, event, {});
}

// ---- Idle clock ---------------------------------------------------------------

void clear_idle(Shared& shared) { shared.idle_since.set(std::nullopt); }

void mark_idle_if_last(Shared& shared, bool others_remain) {
  // While others remain, the stored instant is left untouched.
  if (others_remain) return;
  shared.idle_since.set(std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::duration> idle_for(const Shared& shared) {
  return idle_for(shared, std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::duration> idle_for(const Shared& shared,
                                                             std::chrono::steady_clock::time_point now) {
  // The counter outranks the stored instant: a nonzero count gives none even if idle_since is set.
  if (shared.connections.load() != 0) return std::nullopt;
  // Started at 100 s with no close yet, a call at 130 s gives 30 s; after a close at 120 s the
  // same call gives 10 s.
  const auto since = shared.idle_since.copy().value_or(shared.started);
  // The overload above samples the clock before idle_since is read, so a close in between can
  // leave the stored instant later than now.
  if (now < since) return std::chrono::steady_clock::duration::zero();
  return now - since;
}

}  // namespace server
