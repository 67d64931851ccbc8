/*
 * Turns bursts of file events in one directory into emitted status records. spawn prepares the
 * directory, channel and watcher, then loops: take_item gathers the names or the rescan flag of a
 * burst, and flush reads those files, compares each text with the cache and emits what changed.
 * The cache is kept from burst to burst, while names and flag start empty each time.
 */
#include "agents-plugin/providers/shared/mod_status/watch.hpp"

#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/providers/shared/mod_status/listings.hpp"

namespace mod_status {

namespace fs = std::filesystem;

namespace {

// The thread's own state between bursts.
struct WatchState {
  fs::path dir;
  std::map<std::string, std::string, std::less<>> cache;  // file name -> text last read
  std::set<std::string, std::less<>> pending;             // names events touched in this burst
  bool rescan = false;                                     // events were lost: list the directory
};

// Tells wait_burst whether the item matters. Watcher errors are only logged, and events without a
// status file name leave the state untouched.
bool take_item(WatchState& state, const kit::WatchItem& item) {
  if (const auto* error = std::get_if<kit::WatchError>(&item)) {
    applog::warn("mod_status.watch", "event_error err=" + log_value(kit::describe(*error)));
    return false;
  }
  const auto& event = std::get<kit::WatchEvent>(item);
  if (event.rescan) {
    state.rescan = true;
    return true;
  }
  bool added = false;
  for (const fs::path& path : event.paths) {
    std::string name = path.filename().string();
    if (!is_status_file_name(name)) continue;
    // The set folds repeated events for one file into a single read.
    state.pending.insert(std::move(name));
    added = true;
  }
  return added;
}

std::vector<std::string> listed_status_files(const fs::path& dir) {
  std::vector<std::string> names;
  JsonFileNames listed = json_file_names(dir);
  while (auto name = listed.next()) names.push_back(std::move(*name));
  // Gives a rescan the same name order that the pending set gives an ordinary burst.
  std::sort(names.begin(), names.end());
  return names;
}

void flush(WatchState& state, workspace_lock::Emitter& emitter) {
  std::vector<std::string> names;
  if (state.rescan) {
    names = listed_status_files(state.dir);
    const std::set<std::string, std::less<>> listed(names.begin(), names.end());
    // A removal may be among the lost events. Dropping entries that are no longer listed lets a
    // file that returns with its old text be reported again; listed files keep theirs, so
    // unchanged ones stay quiet.
    std::erase_if(state.cache, [&listed](const auto& entry) { return !listed.contains(entry.first); });
  } else {
    names.assign(state.pending.begin(), state.pending.end());
  }
  state.pending.clear();
  state.rescan = false;

  std::vector<ModStatus> changes;
  for (const std::string& name : names) {
    CappedRead read = read_capped(state.dir / name);
    if (std::holds_alternative<TooLarge>(read)) {
      // Forgetting the old text makes the file count as changed once it fits again, even if it
      // then holds what it held before.
      state.cache.erase(name);
      applog::warn("mod_status.oversize", "file=" + log_value(name));
      continue;
    }
    if (std::holds_alternative<Missing>(read)) {
      state.cache.erase(name);
      continue;
    }
    std::string* text = std::get_if<std::string>(&read);
    if (text == nullptr) continue;  // unreadable: the cache stays as it was
    auto cached = state.cache.find(name);
    if (cached != state.cache.end() && cached->second == *text) continue;
    json::Result<ModStatus> status = read_status_file(*text);
    // Stored after parsing, since the move empties the text, but before the result is checked, so
    // a malformed file is logged once and not again for a rewrite with the same bytes.
    state.cache.insert_or_assign(name, std::move(*text));
    if (!status) {
      applog::warn("mod_status.unreadable", "file=" + log_value(name));
      continue;
    }
    if (status->state == ModState::error) {
      applog::warn("mod_status.error", fmt::format("agent={} plugin={} event={}", log_value(status->agent_id),
                                                   log_value(status->plugin),
                                                   status->event ? log_value(*status->event) : std::string("-")));
    }
    changes.push_back(std::move(*status));
  }
  // Runs after all files are read. A failed emit is logged and the remaining records still go out.
  for (const ModStatus& status : changes) {
    std::string payload;
    status.to_json(payload);
    if (auto sent = emitter.emit("agents:mod-status", std::move(payload)); !sent) {
      applog::warn("mod_status.emit_failed", "err=" + log_value(sent.error()));
    }
  }
}

}  // namespace

void spawn(const kit::AppHandle& app, workspace_lock::Emitter& emitter, std::stop_token stop,
           const WatchOptions& options) {
  const kit::DirResult<fs::path> dir = ensure_status_dir(app);
  if (!dir) {
    applog::warn("mod_status.watch", "start_failed err=" + log_value(dir.error().describe()));
    return;
  }
  // Declared before the watcher and the stop callback, so it is destroyed after both.
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  if (!watcher) {
    applog::warn("mod_status.watch", "start_failed err=" + log_value(kit::describe(watcher.error())));
    return;
  }
  if (auto watched = (*watcher)->watch(*dir); !watched) {
    applog::warn("mod_status.watch", "start_failed err=" + log_value(kit::describe(watched.error())));
    return;
  }
  // Closing the channel is what wakes the loop below. If stop was already requested, the callback
  // runs right here.
  const std::stop_callback on_stop(stop, [&channel] { channel.close(); });
  applog::info("mod_status.watch", "started dir=" + log_value(dir->string()));

  WatchState state;
  state.dir = *dir;
  const auto relevant = [&state](const kit::WatchItem& item) { return take_item(state, item); };
  for (;;) {
    state.pending.clear();
    state.rescan = false;
    // A close returns before flush, so names gathered in an unfinished burst are not read.
    if (kit::wait_burst(channel, relevant, options.burst) == kit::BurstEnd::closed) {
      applog::warn("mod_status.watch", "channel_closed \u2014 mod notices are off");
      return;
    }
    flush(state, emitter);
  }
}

// An empty stop token can never request a stop, so here only the channel's closing ends the loop.
void spawn(const kit::AppHandle& app, workspace_lock::Emitter& emitter) { spawn(app, emitter, {}, WatchOptions{}); }

}  // namespace mod_status
