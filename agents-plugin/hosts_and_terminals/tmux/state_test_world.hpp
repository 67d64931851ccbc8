// The dedicated tmux server of a test, under a TMUX_TMPDIR of its own, and a
// process held stopped for the length of a scope.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/decimal.hpp"
#include "kit/utf8.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace tmux_test {

using testing_support::EnvGuard;

// The dedicated server under a TMUX_TMPDIR of the test's own.
struct StateWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  ~StateWorld() { tmux({"kill-server"}); }

  static std::optional<std::string> tmux(const std::vector<std::string>& args) {
    auto box = transport::Transport::local();
    std::vector<std::string> full{"-L", "vantory"};
    full.insert(full.end(), args.begin(), args.end());
    auto command = box.tmux_command(full);
    auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
    if (!r || !r->status.success()) return std::nullopt;
    return r->stdout_bytes;
  }
  static void session(const std::string& name) { ASSERT_TRUE(tmux({"new-session", "-d", "-s", name, "sleep 120"})); }
  static void option(const std::string& name, const std::string& key, const std::string& value) {
    ASSERT_TRUE(tmux({"set-option", "-w", "-t", "=" + name + ":", key, value}));
  }
  static pid_t server_pid() {
    const auto out = tmux({"display-message", "-p", "#{pid}"});
    const auto pid = out ? kit::parse_unsigned(kit::trim_white_space(*out), 1u << 30) : std::nullopt;
    return pid ? static_cast<pid_t>(*pid) : 0;
  }
};

// A stopped process, continued when the guard goes.
struct Stopped {
  pid_t pid;
  explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Stopped() { ::kill(pid, SIGCONT); }
};

}  // namespace tmux_test
