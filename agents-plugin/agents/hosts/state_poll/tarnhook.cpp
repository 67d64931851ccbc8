/*
 * Turns each state poll into marker, pending and done-event files for remote agents. A tick copies
 * the agents and failing hosts out of the application state, compares them with the states
 * remembered from earlier ticks, and sorts the agents into lists of files to write, remove or
 * hold. Only then, with no lock held, does it check the directories and touch the files. Markers
 * go through a temporary file and a rename, while events are created directly under a fresh name.
 * File errors on single agents are logged and do not stop the rest. The sweep works separately,
 * recognising files by the marker prefix in their names.
 */
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "kit/private_dir.hpp"
#include "kit/utf8.hpp"

namespace tarnhook {

namespace fs = std::filesystem;
using state_poll::AgentPollState;

namespace {

// Both the layout and the sweep walk this list, so a directory added here is created, checked and
// swept. Names in a new one would be matched by leading prefix, as only "events" has its own rule.
constexpr std::string_view kSubdirs[] = {"markers", "pending", "events"};

// Gives concurrent writes in this process different temporary names, even for the same target.
std::atomic<std::uint64_t> g_temp_counter{0};

// Call it right after the failing call, since a later close or unlink may overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// The invalid-input error of a target without a usable file name.
class NoFileName final : public std::error_category {
 public:
  // The default condition maps the code to invalid_argument, so callers can compare it with
  // std::errc while the message stays specific.
  const char* name() const noexcept override { return "tarnhook"; }
  std::string message(int) const override { return "marker path has no file name"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::invalid_argument;
  }
};

// An error_code keeps a pointer to its category, hence the static object. The value is 1 because 0
// would read as success.
std::error_code no_file_name() {
  static const NoFileName category;
  return {1, category};
}

// "/" and paths ending in a slash have no file name and give nullopt, as does a name that is not
// UTF-8. The sweep leaves such files alone.
std::optional<std::string> utf8_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !kit::valid_utf8(name)) return std::nullopt;
  return name;
}

// The first session with the name decides, even if later ones differ. A session with an unknown or
// empty state is `other`, which is distinct from `absent`, where no session has the name.
AgentPollState state_of(const std::vector<tmux::SessionState>& sessions, const std::string& name) {
  for (const auto& s : sessions) {
    if (s.name != name) continue;
    if (s.state == "busy") return AgentPollState::busy;
    if (s.state == "attention") return AgentPollState::attention;
    if (s.state == "done") return AgentPollState::done;
    return AgentPollState::other;
  }
  return AgentPollState::absent;
}

std::string marker_id(std::string_view agent) { return std::string(kMarkerPrefix) + std::string(agent); }

// The directory at `path`, when it exists: an error text when someone else
// could write into it. Nothing for a missing one.
std::expected<bool, std::string> existing_private(const fs::path& path) {
  // lstat looks at a link itself rather than its target, so a dangling link counts as present and
  // goes on to the check. Only ENOENT means missing. The lookup comes first because private_dir_at
  // also creates directories, which a sweep must not do.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(fmt::format("refuse marker dir {}: cannot inspect it ({})", path.string(),
                                       last_errno().message()));
  }
  auto checked = kit::private_dir_at(path, "marker dir");
  if (!checked) return std::unexpected(checked.error().message);
  return true;
}

void remove_logged(const fs::path& path, std::string_view what, std::string_view sid) {
  if (auto r = remove_if_present(path); !r)
    applog::warn("tarnhook.apply", fmt::format("{} sid={} err={}", what, sid, r.error().message()));
}

void write_logged(const fs::path& root, const fs::path& path, std::string_view bytes, std::string_view what,
                  std::string_view sid) {
  if (auto r = write_atomic(root, path, bytes); !r)
    applog::warn("tarnhook.apply", fmt::format("{} sid={} err={}", what, sid, r.error().message()));
}

// The name ends in the time in hexadecimal nanoseconds. If that name is taken, the next nanosecond
// is tried: with 1f in use the event becomes 20. A clock before the epoch counts as 0, because the
// value is unsigned.
std::expected<void, std::string> done_event(const fs::path& events, std::string_view sid) {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t ns =
      wall.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
  for (std::uint64_t attempt = 0; attempt < 8; ++attempt) {
    const fs::path file = events / fmt::format("done.{}.{:x}", sid, ns + attempt);
    // O_EXCL makes the existence test and the creation one step, so two events can never share a
    // file. The empty file is itself the event, so nothing is written to it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    // Another name helps only against a collision. Any other error would come back on each
    // attempt.
    if (errno != EEXIST) return std::unexpected(last_errno().message());
  }
  return std::unexpected(fmt::format("no free event filename for sid {} after 8 attempts", sid));
}

}  // namespace

fs::path dir() {
  const char* value = std::getenv("VANTORY_TARNHOOK_DIR");
  if (value != nullptr && *value != '\0') return value;
  return "/tmp/tarnhook";
}

// Readers see the old content or the new, never a part, because rename replaces the target in one
// step. This needs `root` and `target` on one file system. The temporary lies directly in `root`,
// so a listing of the marker directories does not show it.
std::expected<void, std::error_code> write_atomic(const fs::path& root, const fs::path& target,
                                                  std::string_view bytes) {
  const auto name = utf8_name(target);
  if (!name) return std::unexpected(no_file_name());
  const fs::path temp = root / fmt::format(".tmp-{}.{}", *name, g_temp_counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_errno());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is repeated from the same offset. A short write advances `done`, and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close and unlink, which may change errno.
      const auto ec = last_errno();
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto ec = last_errno();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_errno());
}

// An existing root is checked before anything is created, so a refused one is left as found. Only
// the parents are made with create_directories; the root itself is left to private_dir_at, which
// also checks it.
std::expected<void, std::string> ensure_private_layout(const fs::path& root) {
  if (auto found = existing_private(root); !found) {
    return std::unexpected(found.error());
  } else if (!*found) {
    std::error_code ec;
    if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", root.parent_path().string(), ec.message()));
  }
  // Needed on both paths: it creates a missing root and checks it before the directories below are
  // made.
  if (auto made = kit::private_dir_at(root, "marker dir"); !made) return std::unexpected(made.error().message);
  for (auto sub : kSubdirs) {
    if (auto made = kit::private_dir_at(root / std::string(sub), "marker dir"); !made)
      return std::unexpected(made.error().message);
  }
  return {};
}

// The first error ends the sweep and leaves later directories untouched, but a file that cannot be
// removed is only logged.
std::expected<void, std::string> sweep(const fs::path& root) {
  const auto root_found = existing_private(root);
  if (!root_found) return std::unexpected(root_found.error());
  if (!*root_found) return {};
  const auto remove = [](const fs::path& path) {
    if (auto r = remove_if_present(path); !r)
      applog::warn("tarnhook.sweep", fmt::format("path={} err={}", path.string(), r.error().message()));
  };
  const auto each = [&](const fs::path& where, auto&& wanted) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    if (ec) return std::unexpected(fmt::format("read dir {}: {}", where.string(), ec.message()));
    // Names are collected first and removed afterwards, because it is unspecified whether an
    // iterator notices entries deleted during the walk.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      auto name = utf8_name(it->path());
      if (name && wanted(*name)) doomed.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and only `ec` tells the difference.
    if (ec) return std::unexpected(fmt::format("read dir {}: {}", where.string(), ec.message()));
    for (const auto& p : doomed) remove(p);
    return {};
  };
  for (auto sub : kSubdirs) {
    const fs::path where = root / std::string(sub);
    auto found = existing_private(where);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    // Event names carry the prefix after their first dot: "done.vantory-stable-a.1f" matches,
    // while "done.other-x.2" and "plain" stay.
    auto swept = sub == "events" ? each(where,
                                        [](const std::string& n) {
                                          const auto dot = n.find('.');
                                          return dot != std::string::npos &&
                                                 std::string_view(n).substr(dot + 1).starts_with(kMarkerPrefix);
                                        })
                                 : each(where, [](const std::string& n) { return n.starts_with(kMarkerPrefix); });
    if (!swept) return swept;
  }
  const std::string temp_prefix = ".tmp-" + std::string(kMarkerPrefix);
  return each(root, [&](const std::string& n) { return n.starts_with(temp_prefix); });
}

// The workspace, health and tarnhook locks are taken one after another and never nested, and all
// are released before the file work, so a slow disk does not block their other users.
bool tarnhook_tick(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                   state_poll::Clock::time_point poll_instant, const TickOptions& options) {
  const auto started = state_poll::Clock::now();
  struct Entry {
    std::string agent, host;
    AgentPollState seen;
  };
  std::vector<Entry> entries;
  {
    // Agents without a host are local and get no entry. The states are copied here so that the
    // workspace lock can be dropped early.
    auto ws = state.store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.host_id) entries.push_back({a.id, *a.host_id, state_of(sessions, workspace::session_name(p.id, a.id))});
  }
  std::set<std::string, std::less<>> failing;
  {
    std::lock_guard lock(state.poll.health_mutex);
    for (const auto& [host, health] : state.poll.poll_health)
      if (health.failures > 0) failing.insert(host);
  }

  std::vector<std::string> markers, pending, removes, dones, holds;
  {
    std::lock_guard lock(state.poll.tarnhook_mutex);
    auto& t = state.poll.tarnhook_state;
    // Only a strictly older poll is dropped; an equal instant is applied again.
    if (t.last_tick && poll_instant < *t.last_tick) return true;
    t.last_tick = poll_instant;
    // try_emplace keeps the instant of the first failing tick. The erase below forgets recovered
    // hosts, so their next failure starts counting from zero.
    for (const auto& host : failing) t.failing_since.try_emplace(host, poll_instant);
    std::erase_if(t.failing_since, [&](const auto& kv) { return !failing.contains(kv.first); });

    std::set<std::string, std::less<>> current;
    for (const auto& e : entries) {
      const std::string m = marker_id(e.agent);
      // Recorded before the hold check. Otherwise a held agent would look removed from the
      // workspace and lose its marker below.
      current.insert(e.agent);
      if (auto since = t.failing_since.find(e.host);
          since != t.failing_since.end() && poll_instant - since->second >= options.hold_after) {
        holds.push_back(m);
        // Skipping the rest also leaves agent_states alone. An agent held while busy is still
        // remembered as busy, so a `done` after the host recovers still counts as the end of a
        // turn.
        continue;
      }
      std::optional<AgentPollState> previous;
      if (auto it = t.agent_states.find(e.agent); it != t.agent_states.end()) previous = it->second;
      switch (e.seen) {
        case AgentPollState::busy:
          markers.push_back(m);
          break;
        case AgentPollState::attention:
          markers.push_back(m);
          pending.push_back(m);
          break;
        // Done, other and absent all clear the files on each tick, which costs nothing when they
        // are already gone. The done event needs a remembered busy, attention or other state: an
        // agent first seen done, still done, or back from absent gets none.
        default:
          removes.push_back(m);
          if (e.seen == AgentPollState::done && previous &&
              (*previous == AgentPollState::busy || *previous == AgentPollState::attention ||
               *previous == AgentPollState::other))
            dones.push_back(m);
      }
      t.agent_states[e.agent] = e.seen;
    }
    // Agents that left the workspace are forgotten. Only busy and attention leave a marker behind,
    // so only those need a removal.
    for (auto it = t.agent_states.begin(); it != t.agent_states.end();) {
      if (current.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second == AgentPollState::busy || it->second == AgentPollState::attention)
        removes.push_back(marker_id(it->first));
      it = t.agent_states.erase(it);
    }
  }

  // With no remote agents and nothing to clean up, the root is not even created.
  if (markers.empty() && removes.empty() && dones.empty() && holds.empty()) return false;
  const fs::path root = options.root.empty() ? dir() : options.root;
  // Checked on each tick that has work, because the directories may have changed since the last
  // one.
  if (auto ready = ensure_private_layout(root); !ready) {
    applog::warn("tarnhook.tick", "apply failed err=" + ready.error());
    return !markers.empty();
  }
  const fs::path marker_dir = root / "markers", pending_dir = root / "pending", events_dir = root / "events";
  const std::string pid = std::to_string(::getpid());
  const std::set<std::string, std::less<>> waiting(pending.begin(), pending.end());
  for (const auto& m : markers) {
    write_logged(root, marker_dir / m, pid + " nosleep", "marker", m);
    if (waiting.contains(m)) {
      write_logged(root, pending_dir / m, pid, "pending", m);
    } else {
      // An agent going from attention back to busy keeps its marker but must lose the pending
      // file.
      remove_logged(pending_dir / m, "pending-clear", m);
    }
  }
  for (const auto& m : removes) {
    remove_logged(marker_dir / m, "remove-marker", m);
    remove_logged(pending_dir / m, "remove-pending", m);
  }
  // Events come after the removals, so the finished agent's marker has already been dealt with
  // when its event appears.
  for (const auto& m : dones) {
    if (auto made = done_event(events_dir, m); !made)
      applog::warn("tarnhook.apply", fmt::format("done-event sid={} err={}", m, made.error()));
  }
  // A held agent loses only its pending file; its marker is neither rewritten nor removed.
  for (const auto& m : holds) remove_logged(pending_dir / m, "hold-pending", m);
  if (std::getenv("VANTORY_LOG_POLL") != nullptr)
    applog::info("tarnhook.tick",
                 fmt::format("agents={} markers={} events={} dur_ms={}", entries.size(), markers.size(), dones.size(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(state_poll::Clock::now() - started)
                                 .count()));
  return !markers.empty();
}

}  // namespace tarnhook
