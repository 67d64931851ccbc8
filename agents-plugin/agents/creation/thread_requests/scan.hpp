// One pass over the thread-requests directory: first the stale claims (a
// claimer that died, or whose pid another process now has) are moved into
// failed/ as "interrupted"; then every request file, in name order, is
// claimed by renaming it to this process's hidden name, read, checked and
// opened: an agent added to the project it names, its session started, the
// prompt sent. An opened request's file is deleted; one that is not is moved
// into failed/ with one "thread_requests.failed" line saying why.
//
// Everything runs on the caller's thread (the watcher's) and blocks: git,
// ps, the agent's creation, its spawn, the wait for it to settle and the
// send. The workspace mutex is held only while the project snapshot is
// copied. A stop request ends the pass before its next file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/creation/thread_requests/origin.hpp"
#include "agents-plugin/agents/creation/thread_requests/request.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace thread_requests {

// What is done with a request that was read and checked (its prompt is not
// blank and it names a project by path or remote).
class Opener {
 public:
  virtual ~Opener() = default;
  // The new agent's id, or the reason the request failed.
  virtual std::expected<std::string, std::string> open(std::string_view request_name,
                                                       const ThreadRequest& request) = 0;
};

// One pass over `dir`; every outcome is logged. Listing errors end a phase
// silently, a claim that loses its rename skips the file.
void scan(const std::filesystem::path& dir, Opener& opener, std::stop_token stop = {});

// The target of `request` among `projects`: the first whose canonical folder
// equals the canonical `projectPath`, else the single one whose origin gives
// the remote key of `projectRemote`. Fails with "no matching project" or
// "ambiguous project remote".
std::expected<std::string, std::string> resolve_project(const std::vector<ProjectRef>& projects,
                                                        const ThreadRequest& request);

struct OpenLimits {
  std::chrono::milliseconds settle_wait{90000};  // the new session's settle, not looked at after
};

// The application's opener: the project snapshot, `agent_add_impl` with the
// trimmed title cut to 60 characters as label, "agents:workspace-changed",
// the session services' spawn, the settle latch's wait (cut short by `stop`)
// and `AppState::send_from_request` with the untrimmed prompt. The agent and
// its session stay when a later step fails. `app` and `state` must outlive it.
class AppOpener final : public Opener {
 public:
  AppOpener(api::App& app, agents_plugin::AppState& state, std::stop_token stop, OpenLimits limits = {})
      : app_(app), state_(state), stop_(std::move(stop)), limits_(limits) {}
  std::expected<std::string, std::string> open(std::string_view request_name, const ThreadRequest& request) override;

 private:
  api::App& app_;
  agents_plugin::AppState& state_;
  std::stop_token stop_;  // ends the settle wait
  OpenLimits limits_;
};

// `scan` with the application's opener.
void scan(api::App& app, agents_plugin::AppState& state, const std::filesystem::path& dir,
          std::stop_token stop = {}, OpenLimits limits = {});

}  // namespace thread_requests
