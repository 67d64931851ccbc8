#include "agents-plugin/workspace_store/project_watch/thread.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/project_watch/heal.hpp"
#include "engine/enginelog/escape.hpp"

namespace project_watch {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A directory as the kernel names it.
struct DirKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const DirKey&, const DirKey&) = default;
};

std::optional<DirKey> key_of(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the folder can be reached (links followed), as the heal decides it.
bool folder_exists(const std::string& path) { return key_of(path).has_value(); }

struct Watching {
  const store::AppHandle& app;
  store::AppState& state;
  workspace_lock::Emitter& emitter;
  const ThreadOptions& options;
  kit::FileWatcher& watcher;
  WatchedSet& shared;
  LostWatches& lost;
  std::map<fs::path, DirKey> watched;  // this thread's watches, with the directory each was added on

  void reconcile() {
    project_live_reconcile(app, state, emitter);
    if (options.on_reconcile) options.on_reconcile();
  }

  // Brings the watches in line with the projects' parents; true when a watch was added.
  bool sync() {
    std::set<fs::path> wanted;
    {
      auto ws = state.workspace.lock();
      for (const workspace::Project& p : ws->projects) {
        if (p.path.find('\0') != std::string::npos) continue;
        if (auto parent = parent_of(fs::path(p.path))) wanted.insert(std::move(*parent));
      }
    }
    for (const fs::path& dir : lost.take()) {
      // The kernel ended its watch: forgotten, as if never watched, so it is
      // watched again below whatever its device and inode are now.
      const auto it = watched.find(dir);
      if (it == watched.end()) continue;
      applog::info("project.watch", "watch_lost dir=" + enginelog::value(dir.string()));
      (void)watcher.unwatch(dir);  // in case it was watched again meanwhile
      watched.erase(it);
    }
    for (auto it = watched.begin(); it != watched.end();) {
      // A parent no longer wanted, or no longer the directory that was
      // watched (re-created, mounted over, unmounted): its watch goes.
      const bool keep = wanted.contains(it->first) && key_of(it->first.native()) == it->second;
      if (keep) {
        ++it;
        continue;
      }
      (void)watcher.unwatch(it->first);
      it = watched.erase(it);
    }
    bool added = false;
    for (const fs::path& dir : wanted) {
      if (watched.contains(dir)) continue;
      // Looked at before and after the watch is added: when the two differ,
      // the path changed meanwhile (a mount came or went, the folder was
      // replaced) and the watch may be on either directory, so the key kept
      // could name another one than the watch and hide a dead watch for good.
      const auto before = key_of(dir.native());
      if (auto ok = watcher.watch(dir); !ok) {
        applog::debug("project.watch", "watch_skipped err=" + enginelog::value(kit::describe(ok.error())));
        continue;
      }
      const auto key = key_of(dir.native());
      if (!key || key != before) {  // gone or changed meanwhile: try again at the next sync
        (void)watcher.unwatch(dir);
        continue;
      }
      watched.emplace(dir, *key);
      added = true;
    }
    std::set<fs::path> copy;
    for (const auto& entry : watched) copy.insert(entry.first);
    shared.replace(std::move(copy));
    return added;
  }

  // True when some project's folder exists where its flag says it does not, or the reverse.
  bool availability_differs() {
    std::vector<std::pair<std::string, bool>> seen;
    {
      auto ws = state.workspace.lock();
      seen.reserve(ws->projects.size());
      for (const workspace::Project& p : ws->projects) seen.emplace_back(p.path, p.available);
    }
    for (const auto& [path, available] : seen) {
      if (folder_exists(path) != available) return true;
    }
    return false;
  }

  void sync_and_reconcile_on_new_watch() {
    if (sync()) reconcile();
  }
};

}  // namespace

kit::FileWatcher::Handler watch_handler(std::shared_ptr<const WatchedSet> watched, std::shared_ptr<Signals> signals,
                                        std::shared_ptr<LostWatches> lost) {
  return [watched = std::move(watched), signals = std::move(signals), lost = std::move(lost)](kit::WatchItem item) {
    if (const auto* error = std::get_if<kit::WatchError>(&item)) {
      handle_event(Event(std::unexpect, kit::describe(*error)), *watched, *signals);
      return;
    }
    auto& event = std::get<kit::WatchEvent>(item);
    if (event.rescan) {
      (void)signals->send();
      return;
    }
    if (event.watch_lost) {
      // Nothing more comes from that parent until it is watched again; the
      // notice brings the sync that does it (and the reconcile after it).
      for (fs::path& dir : event.paths) lost->add(std::move(dir));
      (void)signals->send();
      return;
    }
    handle_event(Event(std::move(event.paths)), *watched, *signals);
  };
}

void spawn(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter,
           std::stop_token stop, const ThreadOptions& options) {
  auto signals = std::make_shared<Signals>();
  auto shared = std::make_shared<WatchedSet>();
  auto lost = std::make_shared<LostWatches>();
  auto watcher = kit::FileWatcher::create(watch_handler(shared, signals, lost));
  if (!watcher) {
    applog::warn("project.watch", "start_failed err=" + enginelog::value(kit::describe(watcher.error())));
    return;
  }
  const std::stop_callback on_stop(stop, [&signals] { signals->close(); });

  Watching w{app, state, emitter, options, **watcher, *shared, *lost, {}};
  w.sync();
  applog::info("project.watch", "started parents=" + std::to_string(w.watched.size()));

  for (;;) {
    const Signals::Wait first = signals->wait_until(Clock::now() + options.check_every);
    if (first == Signals::Wait::closed) {
      applog::warn("project.watch", "channel_closed \u2014 live sync is off");
      return;
    }
    if (first == Signals::Wait::timeout) {
      if (w.availability_differs()) w.reconcile();
      w.sync_and_reconcile_on_new_watch();
      continue;
    }
    // A burst: it ends when a quiet window passes without a notice, or once
    // the cap has passed since its first notice, so a parent where some file
    // changes all the time (a home folder) is still reconciled. Notices left
    // then start the next burst.
    const Clock::time_point cap = Clock::now() + options.burst_cap;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= cap) break;
      if (signals->wait_until(std::min(now + options.quiet, cap)) != Signals::Wait::signal) break;
    }
    w.reconcile();
    w.sync_and_reconcile_on_new_watch();
  }
}

void spawn(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter) {
  spawn(app, state, emitter, {}, ThreadOptions{});
}

}  // namespace project_watch
