// What the terminal command tests share: the plug-in's state on a recording
// application, calls through the dispatcher, a tmux server of the test's own
// whose invocations through PATH are logged, and sessions spawned for real
// and registered the way the attach registers them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/hosts_and_terminals/pty/session.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/keeper_home.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace pty_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::eventually;

inline void write_script(const fs::path& path, const std::string& body) {
  testing_support::spill(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

struct World {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  testing_support::TempDir dir{"vantory-ptycmds"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard no_nudge{"THEME_NUDGE", "0"};
  std::optional<testing_support::PathGuard> path;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  World() {
    app.manage(state);
    state->tmux_conf_reload.started = true;  // no reload of a running server here
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "tmux", "echo \"$*\" >>'" + (dir.path() / "tmux-calls").string() +
                                   "'\nexec /usr/bin/tmux \"$@\"\n");
    path.emplace(testing_support::path_with_first(bin.string()));
  }
  ~World() {
    {
      std::lock_guard lock(state->sessions_mutex);
      for (auto& [key, session] : state->sessions)
        if (session && *session) (*session)->retire();
    }
    tmux({"kill-server"});
  }

  // The answer as "error: <text>" or the JSON text.
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(30s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }

  // The payloads emitted under `event`.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted())
      if (e.event == event) out.push_back(e.payload.value_or(""));
    return out;
  }
  bool shows(std::string_view event, std::string_view needle, std::chrono::milliseconds limit = 10s) const {
    return eventually(
        [&] {
          for (const std::string& p : payloads(event))
            if (p.find(needle) != std::string::npos) return true;
          return false;
        },
        limit);
  }

  // The tmux runs through PATH so far, one line each.
  std::vector<std::string> tmux_calls() const {
    const fs::path log = dir.path() / "tmux-calls";
    if (!fs::exists(log)) return {};
    return tmux::non_empty_lines(testing_support::slurp(log));
  }

  // tmux on the test's server (logged like any run through PATH).
  static std::optional<std::string> tmux(const std::vector<std::string>& args) {
    return testing_support::own_tmux(args);
  }

  void put(const std::string& key, std::shared_ptr<pty::PtySession> session) {
    std::lock_guard lock(state->sessions_mutex);
    state->sessions[key] = std::move(session);
  }

  // Agent `id`'s session "vantory-<id>" on the test's server running
  // `script` in its left pane, registered under `id`.
  std::shared_ptr<pty::PtySession> agent(const std::string& id, const std::string& script, std::uint16_t rows = 30,
                                         std::uint16_t cols = 100) {
    pty::SpawnRequest r;
    r.agent_id = id;
    r.project_id = "p1";
    r.session = "vantory-" + id;
    r.cwd = dir.path();
    r.argv = {"/bin/sh", "-c", script};
    r.port_base = 4100;
    r.rows = rows;
    r.cols = cols;
    r.mode = pty::SessionMode::Fresh;
    auto session = pty::spawn_session(pty_app::session_host(state), r);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    if (!session) return nullptr;
    put(id, *session);
    return *session;
  }

  // `sh -c script` in a raw session registered under `key`.
  std::shared_ptr<pty::PtySession> raw(const std::string& key, const std::string& script, std::uint16_t rows = 24,
                                       std::uint16_t cols = 80) {
    auto command = spawn_gate::command("sh");
    command.args({"-c", script});
    auto session = pty::spawn_raw_session(pty_app::session_host(state), key, std::move(command), rows, cols);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    if (!session) return nullptr;
    put(key, *session);
    return *session;
  }
};

}  // namespace pty_commands_test
