// What the past-session search and reopen keep for the whole run: each
// source's last answered sessions, the reopens under way, and the branches
// reopened remote agents are to check out. Each mutex is a leaf.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/server_msg.hpp"

namespace history {

// Host id (none: this computer) -> the sessions of that source's last
// successful answer, whatever its query was. In memory only.
struct HistoryCache {
  std::mutex mutex;
  std::map<std::optional<std::string>, std::vector<protocol::HistorySession>> by_host;
};

}  // namespace history

namespace history_reopen {

struct ReopenState {
  std::mutex branches_mutex;
  // agent id -> the branch its remote launch checks out; forget_reopened_branch drops one
  std::map<std::string, std::string, std::less<>> branches;
  std::mutex in_flight_mutex;
  std::set<std::pair<std::optional<std::string>, std::string>> in_flight;  // (host id, session id)
};

}  // namespace history_reopen
