// Resuming interrupted cleanups, and the liveness of a declared instance.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "engine/enginelog/escape.hpp"

namespace cleanup {
namespace {

// A "preflight" marker of `host` whose owner is another instance that no
// longer runs: it stands for nothing deleted, only for checks that died.
bool abandoned_preflight(CleanupEnv& env, const CleanupMarker& m, std::string_view host,
                         const std::optional<std::string>& self) {
  // The field checks come first, so liveness is asked just for another instance's "preflight"
  // marker on this host.
  if (m.phase != Phase::preflight || m.footprint.host != host) return false;
  if (self && m.owner_instance == *self) return false;
  // An owner whose liveness is unknown keeps its marker: only a definite not_live counts as
  // abandoned.
  return env.instance_live(m.owner_instance) == Liveness::not_live;
}

// Removes, under the write lock, the host's abandoned "preflight" markers
// (the lock only when the snapshot shows one). Without it they would refuse
// every new thread of their project until an overlapping cleanup came by.
void clear_abandoned_preflights(CleanupEnv& env, store::Backend& store, std::string_view host,
                                const Settings& snapshot) {
  const auto self = env.instance_id();
  bool any = false;
  // Once one abandoned marker is found, the short circuit asks no further owner for its liveness.
  for (const KeyedMarker& m : read_markers(snapshot)) any = any || abandoned_preflight(env, m.marker, host, self);
  if (!any) return;
  auto guard = store.lock_for_write();
  if (!guard) {
    applog::warn("cleanup.stale_clear_failed",
                 "host_id=" + enginelog::value(host) + " err=" + enginelog::value(guard.error().text()));
    return;
  }
  // The edit is made on a copy, so a failed save leaves the guard's workspace as it was; the copy
  // is moved in only after the save succeeds.
  workspace::Workspace edited = guard->workspace();
  std::vector<std::string> stale;
  // Judged afresh under the lock, since markers may have changed after the snapshot was taken.
  // Keys are gathered first and removed afterwards, so removal never depends on the list being
  // walked.
  for (const KeyedMarker& m : read_markers(edited.settings.extra)) {
    if (abandoned_preflight(env, m.marker, host, self)) stale.push_back(m.key);
  }
  if (stale.empty()) return;
  for (const std::string& key : stale) remove_marker(edited.settings.extra, key);
  if (auto saved = store::save_copy(*guard, edited); !saved) {
    applog::warn("cleanup.stale_clear_failed",
                 "host_id=" + enginelog::value(host) + " err=" + enginelog::value(saved.error().text()));
    return;
  }
  guard->workspace() = std::move(edited);
  applog::info("cleanup.stale_cleared", "host_id=" + enginelog::value(host) + " markers=" + std::to_string(stale.size()));
}

}  // namespace

// Works from one snapshot: the host's "deleting" footprints are collected first, then each goes
// through begin and run in marker order. The snapshot predates the clearing and may still list
// cleared markers, but those are "preflight" ones, which the phase test passes over.
void resume(CleanupEnv& env, store::Backend& store, std::string_view host_id) {
  std::vector<Footprint> interrupted;
  {
    const workspace::Workspace snapshot = store.read_through();
    clear_abandoned_preflights(env, store, host_id, snapshot.settings.extra);
    for (KeyedMarker& m : read_markers(snapshot.settings.extra)) {
      if (m.marker.phase == Phase::deleting && m.marker.footprint.host == host_id) {
        interrupted.push_back(std::move(m.marker.footprint));
      }
    }
  }
  const std::string host = "host_id=" + enginelog::value(host_id);
  for (Footprint& footprint : interrupted) {
    // A refused begin or a failed run is logged and the loop goes on, so one stuck cleanup does
    // not hold up the host's others.
    auto op = begin(env, store, std::move(footprint));
    if (!op) {
      applog::info("cleanup.resume_deferred", host + " reason=" + std::string(op.error().code()));
      continue;
    }
    if (auto ran = std::move(*op).run(); !ran) {
      applog::warn("cleanup.resume_failed", host + " reason=" + std::string(ran.error().code()));
    }
  }
}

// Looks at the host alone and not at the phase, because resume has work for both: it clears
// abandoned "preflight" markers and reruns "deleting" ones.
bool has_marker_to_resume(const Settings& settings, std::string_view host_id) {
  for (const KeyedMarker& m : read_markers(settings)) {
    if (m.marker.footprint.host == host_id) return true;
  }
  return false;
}

// Probes the lock on the instance's declaration file instead of trusting that the file exists, as
// a file can outlast its process while a flock cannot.
Liveness instance_live_in(const std::filesystem::path& instances_dir, std::string_view instance_id) {
  // Keeps the id a plain file name inside instances_dir: "../abc" is answered not_live before any
  // file is opened.
  if (instance_id.empty() || instance_id.find_first_of("./\\") != std::string_view::npos) return Liveness::not_live;
  const std::filesystem::path file = instances_dir / (std::string(instance_id) + ".json");
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  // A missing file or folder means no such instance; another failure, such as denied permission,
  // proves nothing and stays unknown.
  if (fd < 0) return errno == ENOENT ? Liveness::not_live : Liveness::unknown;
  Liveness answer = Liveness::unknown;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its owner to
  // exit. Other flock errors leave the answer unknown.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);
    answer = Liveness::not_live;
  } else if (errno == EWOULDBLOCK) {
    answer = Liveness::live;
  }
  ::close(fd);
  return answer;
}

}  // namespace cleanup
