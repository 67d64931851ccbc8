/*
 * Turns file activity in one directory into calls of a scan function, all on the calling thread.
 * The directory arrives in watch as a result, so a failed resolution is logged there in the same
 * way as a failed watch. File events go into a channel that the loop empties burst by burst, and a
 * stop closes that channel to wake the loop.
 */
#include "agents-plugin/agents/creation/thread_requests/watch.hpp"

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/env_millis.hpp"
#include "kit/file_watch.hpp"
#include "kit/posix_file.hpp"
#include "kit/private_dir.hpp"

namespace thread_requests {

namespace fs = std::filesystem;

namespace {

void start_failed(std::string_view err) {
  applog::warn("thread_requests.watch", "start_failed err=" + enginelog::escaped(err));
}

}  // namespace

kit::DirResult<fs::path> request_dir(const kit::AppHandle& app) {
  auto data = kit::data_dir(app);
  if (!data) return kit::private_fallback_dir("vantory-thread-requests");
  fs::path dir = *data / "thread-requests";
  // A failure here is returned as it is: the private fallback stands in only for a missing data
  // directory.
  if (auto made = kit::make_dirs(dir, 0777); !made)
    return std::unexpected(kit::DirError{"create thread requests dir", made.error()});
  return dir;
}

void watch(const kit::DirResult<fs::path>& dir, std::stop_token stop, const WatchOptions& options,
           const std::function<void(const fs::path&)>& scan) {
  if (!dir) {
    start_failed(dir.error().describe());
    return;
  }
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  if (!watcher) {
    start_failed(kit::describe(watcher.error()));
    return;
  }
  // Watching begins before the first scan, so a request written between the two is not missed.
  if (auto watched = (*watcher)->watch(*dir); !watched) {
    start_failed(kit::describe(watched.error()));
    return;
  }
  // Declared after the channel and so destroyed before it: the callback cannot close a channel
  // that is gone. If the stop was already requested, it runs right here.
  const std::stop_callback on_stop(stop, [&channel] { channel.close(); });
  applog::info("thread_requests.watch", "started dir=" + enginelog::value(dir->string()));

  if (!stop_wait::wait_or_stop(stop, options.first_scan)) return;
  scan(*dir);
  for (;;) {
    if (!channel.recv() || stop.stop_requested()) return;
    // Watcher errors count as events: either may mean a new request.
    const bool open = kit::drain_quiet(channel, options.quiet);
    if (stop.stop_requested()) return;
    scan(*dir);
    // A channel that closed without a stop still gets the scan above, then the loop ends.
    if (!open) return;
  }
}

WatchOptions app_watch_options() {
  WatchOptions options;
  options.first_scan = kit::millis_from_env("THREAD_REQUESTS_FIRST_SCAN_MS", options.first_scan);
  return options;
}

void spawn(api::App& app, agents_plugin::AppState& state, std::stop_token stop, const WatchOptions& options) {
  watch(request_dir(state.dirs()), stop, options,
        [&](const fs::path& dir) { scan(app, state, dir, stop, options.open); });
}

}  // namespace thread_requests
