// The launches in flight: every path that starts or attaches to an agent's
// session counts itself in while it works, so that a cleanup that looks at
// the same agent sees it as active and leaves its folder alone.
//
// The map's mutex is a leaf, held for one update or one copy only; guards may
// be taken and dropped on any thread, several of one agent at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace agents_plugin {
class AppState;
}

namespace cleanup {

// Agent id -> the number of live guards; an entry exists only while its
// count is above zero.
class LaunchesInFlight {
 public:
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;

  LaunchesInFlight() = default;
  LaunchesInFlight(const LaunchesInFlight&) = delete;
  LaunchesInFlight& operator=(const LaunchesInFlight&) = delete;

  void count_in(std::string_view key);
  // One count taken back; the entry goes when it was the last. A key that is
  // absent is left alone.
  void count_out(std::string_view key);
  // A copy of the whole map.
  Counts counts() const;
  // The key's count, 0 without an entry.
  std::uint64_t count(std::string_view key) const;
  // Drops every entry (tests: a guard whose entry vanished).
  void clear();

 private:
  mutable std::mutex mutex_;  // a leaf; guards counts_
  Counts counts_;
};

// One launch counted in for as long as the guard lives. The map must outlive
// the guard.
class LaunchInFlight {
 public:
  static LaunchInFlight enter(LaunchesInFlight& launches, std::string key);
  // The state's `launches` map; defined beside AppState.
  static LaunchInFlight enter(agents_plugin::AppState& state, std::string key);

  // A moved-from guard counts nothing out.
  LaunchInFlight(LaunchInFlight&& other) noexcept;
  LaunchInFlight(const LaunchInFlight&) = delete;
  LaunchInFlight& operator=(const LaunchInFlight&) = delete;
  LaunchInFlight& operator=(LaunchInFlight&&) = delete;
  ~LaunchInFlight();

  const std::string& key() const { return key_; }

 private:
  LaunchInFlight(LaunchesInFlight& launches, std::string key);

  LaunchesInFlight* launches_;  // not owned; null once moved from
  std::string key_;             // the agent id, our own copy
};

}  // namespace cleanup
