// What the tests of the local engine start through the tmux keeper share: a
// home and a tmux server of the test's own with a shipped engine in it, the
// test's tmux commands, and a listener of another user that poses as an
// engine of ours.
//
// Contract: one KeeperHome at a time in a process (it sets TMUX_TMPDIR and
// VANTORY_TARNHOOK_DIR, a marker root below the home that is not made, and
// clears the XDG and product variables the keeper reads); its destructor
// ends the tmux server it used. The impostor needs root (it runs as uid
// 65534); the caller kills and reaps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/capture.hpp"
#include "kit/dirs.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

// tmux of the test's own "vantory" server: its standard output, or none when
// it did not exit 0 within 10 s.
inline std::optional<std::string> own_tmux(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-L", "vantory"};
  full.insert(full.end(), args.begin(), args.end());
  auto command = spawn_gate::command("tmux");
  command.args(full);
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(10);
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run || !run->status.success()) return std::nullopt;
  return run->stdout_bytes;
}

// A home, a tmux server and a shipped engine (`corrald` linked as the
// bundle's vantory-engine) of the test's own.
struct KeeperHome {
  ChildReaper reaper;
  OwnHome home;
  TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  // The plug-in's sweeps of marker files stay off the machine's own root.
  EnvGuard tarnhook_dir{"TARNHOOK_DIR", (home.path() / "tarnhook").string()};
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard no_cache_home{EnvGuard::Unprefixed{}, "XDG_CACHE_HOME", std::nullopt};
  EnvGuard no_port_base{"PORT_BASE", std::nullopt};
  EnvGuard no_keeper{"ENGINE_KEEPER", std::nullopt};
  kit::AppHandle app;
  std::filesystem::path bundle_engine = home.path() / "Vantory.app" / "Contents" / "MacOS" / "vantory-engine";

  explicit KeeperHome(const std::filesystem::path& corrald) {
    std::filesystem::create_directories(bundle_engine.parent_path());
    std::filesystem::create_symlink(corrald, bundle_engine);
  }
  KeeperHome(const KeeperHome&) = delete;
  KeeperHome& operator=(const KeeperHome&) = delete;
  ~KeeperHome() { (void)own_tmux({"kill-server"}); }
};

// An HTTP listener on 127.0.0.1:`port`, run as uid 65534, that answers every
// GET like a ready engine of the channels family with a build newer than any.
inline kit::IoResult<spawn_gate::Spawned> start_impostor_listener(std::uint16_t port) {
  const std::string script = R"py(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"flavor": "channels", "buildNumber": 99999999999, "status": "ready",
                           "liveAgents": 0, "children": []}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)py";
  auto command = spawn_gate::command("setpriv");
  command
      .args({"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script,
             std::to_string(port)})
      .stdin_to(spawn_gate::Stdio::Null);
  return spawn_gate::start(command);
}

}  // namespace testing_support
