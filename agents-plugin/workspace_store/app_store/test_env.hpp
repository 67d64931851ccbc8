// Test support of the workspace store tests: a HOME of the test's own with the
// kit's directories inside it, a recording emitter, file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "kit/posix_file.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"

namespace store_testing {

namespace fs = std::filesystem;

// Every event emitted, in order, as "event" or "event payload".
class RecordingEmitter final : public workspace_lock::Emitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string> payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + (payload ? " " + *payload : ""));
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;  // a leaf
  std::vector<std::string> events_;
};

// One application instance in a HOME of the test's own: its state (with a
// last-seen cell of its own), handle and emitter.
struct Instance {
  store::AppState state;
  workspace_lock::LastSeen last_seen;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<store::SystemApp> app;

  Instance() {
    state.last_seen = &last_seen;
    app = store::SystemApp::make(kit::AppHandle{}, &state, emitter);
  }
};

class Home {
 public:
  Home() = default;
  const fs::path& path() const { return home_.path(); }
  fs::path agents_dir() const { return path() / ".config" / "vantory" / "apps" / "agents"; }
  fs::path primary() const { return agents_dir() / "agents.json"; }
  fs::path backup() const { return path() / ".vantory" / "workspace-backup.json"; }

 private:
  testing_support::OwnHome home_;
  testing_support::EnvGuard xdg_{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
};

// The whole of a regular file; none for anything else (a FIFO is not waited on).
inline std::optional<std::string> slurp(const fs::path& p) {
  auto read = kit::read_regular_file(p);
  if (!read) return std::nullopt;
  return std::move(*read);
}

inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A workspace of `projects` projects named p0.. with one agent each.
inline workspace::Workspace sample(int projects, const std::string& tag = "x") {
  workspace::Workspace ws;
  for (int i = 0; i < projects; ++i) {
    workspace::Project p;
    p.id = "p" + std::to_string(i);
    p.name = tag + std::to_string(i);
    p.path = "/nonexistent/" + tag + std::to_string(i);
    workspace::Agent a;
    a.id = "a" + std::to_string(i);
    a.label = "agent";
    p.agents.push_back(std::move(a));
    ws.projects.push_back(std::move(p));
  }
  return ws;
}

inline std::string text_of(const workspace::Workspace& ws) {
  auto t = workspace_codec::encode(ws);
  return t ? *t : std::string();
}

// The file's text with "schemaVersion" replaced (none: left out).
inline std::string with_version(const workspace::Workspace& ws, std::optional<int> version) {
  std::string t = text_of(ws);
  const std::string key = "\"schemaVersion\": 1";
  const auto at = t.find(key);
  if (at == std::string::npos) return t;
  if (version) {
    t.replace(at, key.size(), "\"schemaVersion\": " + std::to_string(*version));
  } else {
    const auto end = t.find(',', at);
    t.erase(at, end + 1 - at);
  }
  return t;
}

inline std::vector<std::string> names_in(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace store_testing
