// What the tests that run the plug-in's start-up share: a home, a tmux server
// and a PATH of their own, short waits, and a network namespace for the
// engine's fixed ports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/env_guard.hpp"
#include "testing/keeper_home.hpp"
#include "testing/netns.hpp"

namespace startup_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

// A home and a tmux server of the test's own, PATH reduced to the programs
// the start-up runs (no provider program on it), no reap loop armed.
struct World : testing_support::KeeperHome {
  World() : KeeperHome(VANTORY_CORRALD) {
    fs::create_directories(bin);
    for (const char* tool : {"git", "sh", "tmux"}) {
      for (const char* dir : {"/usr/bin", "/bin"}) {
        if (fs::exists(fs::path(dir) / tool)) {
          fs::create_symlink(fs::path(dir) / tool, bin / tool);
          break;
        }
      }
    }
  }
  fs::path data_dir() const { return home.path() / ".config" / "vantory"; }
  fs::path workspace_file() const { return data_dir() / "apps" / "agents" / "agents.json"; }
  fs::path engine_dir() const { return data_dir() / "engines" / "channels"; }

  void write_workspace(const workspace::Workspace& ws, int schema = 1) const {
    auto text = workspace_codec::encode(ws);
    ASSERT_TRUE(text) << text.error();
    if (schema != 1) {
      const auto at = text->find("\"schemaVersion\": 1");
      ASSERT_NE(at, std::string::npos);
      text->replace(at, 18, "\"schemaVersion\": " + std::to_string(schema));
    }
    fs::create_directories(workspace_file().parent_path());
    std::ofstream(workspace_file()) << *text;
  }

  fs::path bin = home.path() / "bin";
  EnvGuard path{EnvGuard::Unprefixed{}, "PATH", bin.string()};
  EnvGuard no_reap{"REAP_SWEEP_SECS", std::nullopt};
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Short waits, and an engine start that finds no engine to ship (it retries
// in the background until the state goes).
inline agents_plugin::PluginOptions quick_options() {
  agents_plugin::PluginOptions o;
  o.timings.engine_ready_wait = 200ms;
  o.timings.cleanup_engine_wait = 300ms;
  o.hooks.configure_engine = [](corrald_client::LocalEngineServices& s) {
    s.options.shipped_engine = fs::path("/nonexistent/vantory-engine");
    s.options.start.resolve_probes = [] {};
  };
  return o;
}

// A WSL forward of host `host_id` in the process's registry: `cat` reading
// the held descriptor, so it ends once that closes. Gives its pid.
inline pid_t register_cat_forward(const std::string& host_id) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::execlp("cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  wsl_forwards::Forward fwd;
  fwd.pid = pid;
  fwd.held_fd = in[1];
  wsl_forwards::registry().put(host_id, fwd);
  return pid;
}

// The body runs in a network namespace of its own (the engine's fixed ports);
// skipped where none can be made.
#define IN_NETNS(body)                                                 \
  do {                                                                 \
    const auto refused = testing_support::in_own_netns([&] { body; }); \
    if (refused) GTEST_SKIP() << *refused;                             \
  } while (0)

}  // namespace startup_support
