// The watcher tests' fixture: a HOME and configuration directory of the
// test's own (so the status directory is <tmp>/cfg/vantory/mod-status), a
// recording emitter, a log capture, and the watcher on a thread of its own
// that the fixture stops when it goes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/providers/shared/mod_status/watch.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace mod_status::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingEmitter final : public workspace_lock::Emitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.value_or("<none>"));
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    if (fail_next_ > 0) {
      --fail_next_;
      return std::unexpected(std::string("the shell no longer runs"));
    }
    return {};
  }
  // Waits until `n` events were emitted; false when `within` passes first.
  bool wait_for(std::size_t n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return events_.size() >= n; });
  }
  // Waits until `payload` was emitted; false when `within` passes first.
  bool wait_for_payload(const std::string& payload, std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.second == payload; });
    });
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      EXPECT_EQ(event, "agents:mod-status");
      out.push_back(payload);
    }
    return out;
  }
  std::chrono::steady_clock::time_point time_of(std::size_t i) {
    std::lock_guard lock(mutex_);
    return times_.at(i);
  }
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }

 private:
  std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  int fail_next_ = 0;
};

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The compact record the watcher emits for a file holding `status`.
inline std::string record(std::string_view agent, std::string_view plugin, std::string_view at,
                          std::string_view state = "ready") {
  return fmt::format(R"({{"agentId":"{}","plugin":"{}","state":"{}","event":null,"message":null,)"
                     R"("sessionId":null,"at":"{}"}})",
                     agent, plugin, state, at);
}

// Waits until the log holds a line with `needle`.
inline bool wait_for_line(const testing_support::LogCapture& log, std::string_view needle,
                          std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (log.matching(needle).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WatchFixture : public ::testing::Test {
 protected:
  void start(WatchOptions options = WatchOptions{kit::BurstTiming{20ms, 300ms}}) {
    thread_ = std::jthread([this, options](std::stop_token stop) { spawn(app_, emitter_, stop, options); });
    ASSERT_TRUE(wait_for_line(log_, "INFO mod_status.watch started dir=" + dir_.string()));
  }
  // Writes a marker status and waits for its event: every change made
  // before it has been flushed by then.
  void settle() {
    const std::string marker = record("zz-marker", "m", std::to_string(++markers_));
    write_file(dir_ / "zz-marker.m.json", marker);
    ASSERT_TRUE(emitter_.wait_for_payload(marker));
  }
  // The payloads that are not markers.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (std::string& p : emitter_.payloads())
      if (p.find("zz-marker") == std::string::npos) out.push_back(std::move(p));
    return out;
  }

  testing_support::TempDir tmp_;
  testing_support::EnvGuard home_{testing_support::EnvGuard::Unprefixed{}, "HOME", tmp_.path().string()};
  testing_support::EnvGuard config_{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME",
                                    (tmp_.path() / "cfg").string()};
  fs::path dir_ = tmp_.path() / "cfg" / "vantory" / "mod-status";
  kit::AppHandle app_;
  RecordingEmitter emitter_;
  testing_support::LogCapture log_;
  int markers_ = 0;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace mod_status::test
