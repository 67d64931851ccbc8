// Test helpers of the session server's tests: a capture of the engine log,
// a scoped environment variable, and a fresh shared state.
#pragma once

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/server/shared.hpp"
#include "names/names.hpp"

namespace server_test {

// Installs a capturing engine log for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(enginelog::install(sink_)) {}
  ~LogCapture() { enginelog::install(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line from its level on ("INFO corrald.x a=b"), the prefix and time stamp cut off.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::lock_guard lock(sink_->mutex);
    for (const std::string& line : sink_->lines) {
      const std::size_t ts = line.find(' ');
      const std::size_t level = ts == std::string::npos ? ts : line.find(' ', ts + 1);
      out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    }
    return out;
  }
  std::vector<std::string> raw_lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink : enginelog::LineSink {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool write_line(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      return true;
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<enginelog::LineSink> previous_;
};

// Sets (or, with none, unsets) VANTORY_<name> for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, std::optional<std::string> value)
      : full_(std::string(vantory_names::kPrefix) + std::string(name)) {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* old = ::getenv(full_.c_str())) previous_ = old;
    if (value) {
      ::setenv(full_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(full_.c_str());
    }
  }
  ~ScopedEnv() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (previous_) {
      ::setenv(full_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(full_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string full_;
  std::optional<std::string> previous_;
};

inline std::shared_ptr<server::Shared> make_shared_state(std::optional<std::string> role = std::nullopt,
                                                         server::MemSource mem = {},
                                                         std::optional<std::string> launcher = std::nullopt) {
  return std::make_shared<server::Shared>("tok", std::move(launcher), std::move(role), std::move(mem),
                                          server::Limits{});
}

inline identity::EngineIdentity make_identity(std::string engine_id, std::string generation) {
  identity::EngineIdentity id;
  id.engine_id = std::move(engine_id);
  id.generation = std::move(generation);
  return id;
}

inline std::shared_ptr<child::ChildHandle> make_child(std::string agent_id, bool alive, bool turn_open) {
  auto child = std::make_shared<child::ChildHandle>();
  child->agent_id = std::move(agent_id);
  child->alive = alive;
  child->turn_open = turn_open;
  return child;
}

}  // namespace server_test
