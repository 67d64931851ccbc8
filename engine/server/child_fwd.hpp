// The agent child as the session server's shared state sees it, until the
// child module exists: the few fields the agent table, the counts and the
// /ready report read. The child module replaces this definition with the real
// handle (same name, same fields), and the server code keeps compiling.
//
// Contract: a handle is shared (std::shared_ptr) between the agent table and
// the child's tasks; the atomics may be read from any thread; the plain fields
// are fixed once the handle is published.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace child {

struct ChildHandle {
  std::string agent_id{};                      // fixed at spawn
  std::string cwd{};                           // the spawn's working directory, fixed at spawn
  std::uint32_t pid = 0;                       // fixed at spawn
  bool bypass_launch = false;                  // what the child's `spawned` message carried
  std::optional<std::string> cli_version{};    // fixed once learned (before publication here)
  std::atomic<bool> alive{true};               // cleared by the exit watcher
  std::atomic<bool> releasing{false};          // set when a release of the child begins
  std::atomic<bool> turn_open{false};          // the turn slot holds a turn in flight
  std::atomic<std::uint64_t> last_output_ms{0};  // wall-clock ms of the last output record
};

// Whether the child blocks retirement. Until the child module tracks workflows,
// tasks and pending requests, an open turn is the only thing that counts.
inline bool is_busy(const ChildHandle& child) { return child.turn_open.load(); }

// The feature names every engine announces, in the order they are sent.
inline constexpr std::array<std::string_view, 12> kBaseFeatures = {
    "retireNow", "releaseIfIdle", "releaseConfirmsExit", "childrenByPath", "setEffort",      "mcp",
    "museMsp",   "museWorkflowControl", "codexAppServer", "codexConfig",    "autoResume", "browserRelay"};

}  // namespace child
