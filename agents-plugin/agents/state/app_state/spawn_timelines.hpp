// The spawn timelines the plug-in's state holds: for each agent on its way
// from creation (or a reopen) to its first session, the instant it started,
// the phases the attach and terminal code note on the way, and whether it
// runs on a host. Plain records under one leaf mutex; the functions that
// begin and take them are in spawn_timeline/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace spawn_timeline {

using Clock = std::chrono::steady_clock;

struct Timeline {
  std::optional<Clock::time_point> start;
  // Filled by the attach and terminal code during the first launch.
  std::optional<Clock::time_point> prepared;         // the clone and port preparation ended
  std::optional<Clock::time_point> session_spawned;  // the terminal session started
  std::optional<Clock::time_point> first_output;     // the session's first output arrived
  std::optional<std::chrono::milliseconds> prepare_dur;
  std::optional<std::chrono::milliseconds> spawn_dur;
  std::string agent_id;
  bool remote = false;    // the agent runs on a remote host
  bool attached = false;  // set by the attach
  // The marks of the spawn_timeline line the terminal's first output logs.
  std::optional<Clock::time_point> attach_begin;  // the attach started
  std::optional<Clock::time_point> spawn_start;   // the clone and port were ready, the spawn began
  std::optional<std::uint64_t> remote_io_ms;
  std::optional<std::string> plan;
  std::optional<std::uint64_t> plan_ms;
  std::optional<std::string> transport;  // "wsl", "ssh" or "mosh"
  std::optional<std::string> via;
  bool first_launch = false;
};

struct Timelines {
  std::mutex mutex;  // a leaf; held for one insert or removal
  std::unordered_map<std::string, Timeline, thread_gate::KeyHash, std::equal_to<>> entries;  // agent id
};

}  // namespace spawn_timeline
