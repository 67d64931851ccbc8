// Test support: captures every engine log line written while the object lives.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/enginelog/enginelog.hpp"

namespace testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(enginelog::install(sink_)) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { enginelog::install(previous_); }

  // Every line so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // Each line from its level on ("INFO corrald.x a=b"), the tag and time stamp cut off.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      const std::size_t ts = line.find(' ');
      const std::size_t level = ts == std::string::npos ? ts : line.find(' ', ts + 1);
      out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    }
    return out;
  }
  // The lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (std::string& line : lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  // When each line holding `needle` was written, in order.
  std::vector<std::chrono::steady_clock::time_point> times_of(std::string_view needle) const {
    std::lock_guard lock(sink_->mutex);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
      if (sink_->lines[i].find(needle) != std::string::npos) out.push_back(sink_->times[i]);
    }
    return out;
  }
  // The lines since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(sink_->mutex);
    sink_->times.clear();
    return std::exchange(sink_->lines, {});
  }

 private:
  struct Sink : enginelog::LineSink {
    std::mutex mutex;  // guards lines; lines come from any thread
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> times;  // when each line was written
    bool write_line(std::string_view line) override {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      times.push_back(now);
      return true;
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<enginelog::LineSink> previous_;
};

}  // namespace testing_support
