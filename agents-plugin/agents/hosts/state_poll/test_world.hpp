// The world of the state poll's tests: the plug-in's state over a workspace
// file in a HOME of the test's own, the dedicated tmux server under a
// TMUX_TMPDIR of its own, and an `ssh` on PATH that logs every run and
// answers per host from files: "<alias>.out" is the host's listing,
// "<alias>.mode" one of "fail" (exit 255), "degraded" (adds the mux fallback
// line), "slow" (a second before answering), "meet" (waits up to 5 s for a
// second host's run to have begun too, and leaves "<alias>.met" when it had:
// runs that overlap) or "down" (no tmux server).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/state_poll/poll.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace state_poll_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using namespace state_poll;

inline workspace::Agent agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.host_id = std::move(host);
  return a;
}

inline workspace::Host host(std::string id, std::string alias) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = std::move(alias);
  return h;
}

// A workspace of one project "p1" with these agents and hosts.
inline workspace::Workspace one_project(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts = {}) {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "app";
  p.path = "/nonexistent/app";
  p.agents = std::move(agents);
  ws.projects = {std::move(p)};
  ws.hosts = std::move(hosts);
  return ws;
}

// One listing line of kSessionStateFormat.
inline std::string listing_line(const std::string& name, const std::string& state, std::int64_t activity,
                                const std::string& session_id = "") {
  return name + " " + state + " 0 " + std::to_string(activity) + " 0 0 " + session_id + "\n";
}

struct PollWorld {
  testing_support::ChildReaper reaper;
  store_testing::Home home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  testing_support::TempDir bin{"fake-ssh"};
  EnvGuard path{EnvGuard::Unprefixed{}, "PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))};
  EnvGuard ssh_dir{EnvGuard::Unprefixed{}, "FAKE_SSH_DIR", bin.path().string()};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  testing_support::LogCapture logs;
  // The poll's clock: a fixed start plus what the test advanced.
  Clock::time_point start = Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> advanced_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  PollOptions options;

  explicit PollWorld(const workspace::Workspace& ws) {
    app.manage(state);
    store_testing::write_workspace(home, ws);
    (void)store::read_through(state->store(), *state);
    write_file(bin.path() / "ssh",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$FAKE_SSH_DIR/runs.log\"\n"
               "for a in \"$@\"; do [ -f \"$FAKE_SSH_DIR/$a.known\" ] && host=$a; done\n"
               "mode=$(cat \"$FAKE_SSH_DIR/$host.mode\" 2>/dev/null)\n"
               "case \"$mode\" in fail) exit 255;; slow) sleep 1;; down) exit 1;;\n"
               "  meet) touch \"$FAKE_SSH_DIR/$host.started\"; i=0\n"
               "    while [ $i -lt 100 ] && [ $(ls \"$FAKE_SSH_DIR\" | grep -c '\\.started$') -lt 2 ]; do\n"
               "      sleep 0.05; i=$((i + 1)); done\n"
               "    [ $(ls \"$FAKE_SSH_DIR\" | grep -c '\\.started$') -ge 2 ] && touch \"$FAKE_SSH_DIR/$host.met\";;\n"
               "esac\n"
               "[ \"$mode\" = degraded ] && echo 'mux_client_request_session: session request failed' >&2\n"
               "cat \"$FAKE_SSH_DIR/$host.out\" 2>/dev/null\n"
               "exit 0\n");
    fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
    for (const auto& h : ws.hosts) write_file(bin.path() / (h.alias + ".known"), "");
    const auto start_at = start;
    options.now = [start_at, advanced = advanced_ms] { return start_at + std::chrono::milliseconds(advanced->load()); };
    options.budget.deadline = 3s;
  }
  ~PollWorld() { tmux_test::StateWorld::tmux({"kill-server"}); }

  static void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  void answer(const std::string& alias, const std::string& listing) { write_file(bin.path() / (alias + ".out"), listing); }
  void mode(const std::string& alias, const std::string& m) { write_file(bin.path() / (alias + ".mode"), m); }
  void advance(std::chrono::milliseconds d) { *advanced_ms += d.count(); }
  Clock::time_point now() const { return options.now(); }
  // The ssh runs whose arguments hold `needle`.
  std::size_t ssh_runs(const std::string& needle = "") const {
    std::ifstream in(bin.path() / "runs.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::expected<std::vector<tmux::SessionState>, std::string> poll() { return poll_states(*state, options); }
  std::optional<PollHealth> health(const std::string& id) {
    std::lock_guard lock(state->poll.health_mutex);
    auto it = state->poll.poll_health.find(id);
    return it == state->poll.poll_health.end() ? std::nullopt : std::optional(it->second);
  }
};

// The agent's Claude Code session id as agents.json holds it.
inline std::optional<std::string> stored_session(const PollWorld& w, std::string_view id) {
  for (const auto& p : store_testing::read_workspace(w.home).projects)
    for (const auto& a : p.agents)
      if (a.id == id) return a.claude_session_id;
  return std::nullopt;
}

inline std::vector<std::string> names(const std::vector<tmux::SessionState>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.name);
  return out;
}

}  // namespace state_poll_test
