// Turns a past provider session into a new Claude Code agent of a project
// that continues it: on the session's host, with its own clone (on this
// computer), the session's transcript prepared by that host's engine for the
// agent's folder, and the session id set as the agent's provider session.
// Refuses a session an agent holds or another reopen is turning into one;
// undoes its own agent record, clone and transcript folder when a later step
// fails.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/app_state/history_state.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/history_and_disk/history/sources.hpp"
#include "agents-plugin/history_and_disk/history_reopen/steps.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace history_reopen {

namespace code {
inline constexpr std::string_view kProjectRemoved = "historyProjectRemoved";
inline constexpr std::string_view kAlreadyOpen = "historyAlreadyOpen";
inline constexpr std::string_view kHostOffline = "historyHostOffline";
inline constexpr std::string_view kUnsupported = "historyUnsupported";
inline constexpr std::string_view kNotFound = "historyNotFound";
inline constexpr std::string_view kIo = "historyIo";
}  // namespace code

using Change = std::function<std::expected<void, std::string>(workspace::Workspace&)>;

// The user's workspace as the reopen reads and changes it.
class ReopenStore {
 public:
  virtual ~ReopenStore() = default;
  // A full copy of the record.
  virtual std::expected<workspace::Workspace, std::string> snapshot() = 0;
  // Runs `change` on the record under the write lock and saves; a change
  // that fails saves nothing.
  virtual std::expected<void, std::string> update(const Change& change) = 0;
};

// Holds one (host, session) pair in the set of reopens under way; gone with it.
class Flight {
 public:
  // None when the pair is already held.
  static std::optional<Flight> take(ReopenState& state, std::optional<std::string> host_id, std::string session_id);
  Flight(Flight&& other) noexcept : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)) {}
  Flight& operator=(Flight&&) = delete;
  ~Flight();

 private:
  Flight(ReopenState* state, std::pair<std::optional<std::string>, std::string> key)
      : state_(state), key_(std::move(key)) {}
  ReopenState* state_;
  std::pair<std::optional<std::string>, std::string> key_;
};

struct ReopenContext {
  std::vector<history::HostSource> sources;
  std::chrono::milliseconds query_timeout{3000};
  std::chrono::milliseconds prepare_timeout{30000};
  ReopenStore* store = nullptr;
  history::HistoryCache* cache = nullptr;
  // The clone folder of a new agent of the project.
  std::function<std::expected<std::filesystem::path, std::string>(const workspace::Project&, const workspace::Agent&)>
      clone_dir;
  // The agent's clone guard.
  std::function<std::shared_ptr<std::mutex>(std::string_view)> clone_guard;
  ReopenState* state = nullptr;
  std::optional<std::filesystem::path> local_clones_root;  // ~/.vantory/projects
  std::optional<std::filesystem::path> claude_projects;    // ~/.claude/projects
  thread_gate::CleanupAdmission* admission = nullptr;      // null admits every new agent
};

std::expected<workspace::Agent, std::string> reopen(const ReopenContext& ctx, const std::string& session_id,
                                                    const std::optional<std::string>& host_id,
                                                    const std::string& project_id);

}  // namespace history_reopen
