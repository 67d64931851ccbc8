// The thread-request watcher: the body of the plug-in's (unnamed) thread
// that owns the thread-requests directory and its file watch. It scans the
// directory once, 15 s after the watch starts (requests left from before and
// those of the first seconds), then after every burst of activity in it,
// once 300 ms pass without a further event; the scans' own claims are such
// activity and cause one more scan.
//
// The directory is <data dir>/thread-requests. Without a usable data
// directory it is kit::private_fallback_dir("vantory-thread-requests"),
// never an entry of the shared temporary directory that another account
// made or linked elsewhere: when that is refused the thread logs
// "thread_requests.watch start_failed" and reads nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "agents-plugin/agents/creation/thread_requests/scan.hpp"
#include "app/api/app.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {
class AppState;
}

namespace thread_requests {

struct WatchOptions {
  std::chrono::milliseconds first_scan{15000};  // from the watch's start to the first scan
  std::chrono::milliseconds quiet{300};         // a burst ends after this long without an event
  OpenLimits open;
};

// The directory, made (0777 less the umask) when it is the data directory's.
kit::DirResult<std::filesystem::path> request_dir(const kit::AppHandle& app);

// Watches `dir` (a failed resolution: "start_failed" and nothing more) and
// calls `scan` as above until `stop` is requested; a stop ends every wait
// at once.
void watch(const kit::DirResult<std::filesystem::path>& dir, std::stop_token stop, const WatchOptions& options,
           const std::function<void(const std::filesystem::path&)>& scan);

// The watch the application runs: the defaults, the first scan's delay taken
// from VANTORY_THREAD_REQUESTS_FIRST_SCAN_MS when that holds a whole number of
// milliseconds from 1 to a day (tests shorten it), read now.
WatchOptions app_watch_options();

// The plug-in's thread body: the state's directory, its scans with the
// application's opener. `app` and `state` must outlive it.
void spawn(api::App& app, agents_plugin::AppState& state, std::stop_token stop,
           const WatchOptions& options = app_watch_options());

}  // namespace thread_requests
