// One run of a program (the real one or the shell over test pages) under the
// window tests' display, with a HOME, XDG directories and a tmux server of
// its own, in a process group of its own; its log is read from the file setup
// sends standard error to. The run's end also ends the tmux server the
// program's engine keeper started (it outlives the program by design).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace shell_window_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One run of a program with its own HOME; its standard error (before the log
// file takes over) goes to a file beside it.
class AppRun {
 public:
  // `prepare` fills the new HOME before the program starts. With
  // `own_netns` the program runs in a network namespace of its own (the real
  // program starts its engine on fixed ports); none can be made: it does not
  // run (pid -1).
  AppRun(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env = {},
      std::vector<std::string> prefix = {}, const std::function<void(const fs::path& home)>& prepare = {},
      bool own_netns = false) {
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    if (prepare) prepare(home_);
    stderr_path_ = dir_.path() / "stderr.txt";
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["HOME"] = home_.string();
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) vars.erase(xdg);
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
    vars["XDG_RUNTIME_DIR"] = (dir_.path() / "runtime").string();
    vars["GDK_BACKEND"] = "x11";
    vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    vars["LSAN_OPTIONS"] = "suppressions=" + std::string(VANTORY_TESTING_DIR) + "/lsan_gtk.supp:print_suppressions=0";
    vars["SHELL"] = "/bin/sh";  // a quick login shell for the PATH step
    vars["NO_AT_BRIDGE"] = "1";
    fs::create_directories(tmux_dir());
    vars["TMUX_TMPDIR"] = tmux_dir().string();  // a tmux server of its own
    // temporary files of its own: the program's, its engine's, their children's
    fs::create_directories(dir_.path() / "tmp");
    vars["TMPDIR"] = (dir_.path() / "tmp").string();
    // a marker root of its own (absent): its sweeps leave the machine's markers alone
    vars["VANTORY_TARNHOOK_DIR"] = (dir_.path() / "tarnhook").string();
    for (auto& [k, v] : env) {
      if (v == "<unset>") vars.erase(k);
      else vars[k] = v;
    }
    std::vector<std::string> env_text;
    for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    for (auto& a : args) argv.push_back(a);
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = 0;
    const auto spawn = [&] { rc = ::posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()); };
    if (own_netns) {
      if (testing_support::in_own_netns(spawn)) rc = -1;
    } else {
      spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;
  ~AppRun() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      wait(5s);
    }
    end_keeper();
  }

  pid_t pid() const { return pid_; }
  // The application's log (standard error is redirected there at setup).
  std::string log() const { return read(home_ / ".config/com.vantory/logs/vantory.log"); }
  std::string early_stderr() const { return read(stderr_path_); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool await_log(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return testing_support::eventually([&] { return log_has(text); }, limit);
  }
  // The exit status, once the program has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  const fs::path& home() const { return home_; }
  // The folder of the run's tmux sockets (its TMUX_TMPDIR).
  fs::path tmux_dir() const { return dir_.path() / "tmux"; }

  // The pids of the keeper's tmux server and of the programs in its panes
  // and their children (the engine); none while no server runs.
  std::vector<pid_t> keeper_pids() const {
    std::vector<pid_t> pids;
    for (const char* format : {"#{pid}", "#{pane_pid}"}) {
      std::istringstream words(tmux_out("list-panes -a -F '" + std::string(format) + "'"));
      for (pid_t pid = 0; words >> pid;) {
        if (pid > 0) pids.push_back(pid);
      }
    }
    for (std::size_t i = 0, n = pids.size(); i < n; ++i) {
      std::istringstream children(testing_support::proc_text("/proc/" + std::to_string(pids[i]) + "/task/" +
                                                             std::to_string(pids[i]) + "/children"));
      for (pid_t child = 0; children >> child;) pids.push_back(child);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
  }

  // Ends the keeper's tmux server (kill-server) and waits up to `limit` for it
  // and what ran in its panes to go; whatever still runs then is killed.
  void end_keeper(std::chrono::milliseconds limit = 10s) const {
    const std::vector<pid_t> pids = keeper_pids();
    if (pids.empty()) return;
    // None of them is this process's child: a pid that ended while the test
    // waited may be another process's by the end, so each is signalled only
    // while it is still the process read here.
    std::vector<std::string> started;
    for (const pid_t pid : pids) started.push_back(testing_support::start_time(pid));
    (void)tmux_out("kill-server");
    const auto gone = [&] {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (testing_support::running(static_cast<std::uint32_t>(pids[i])) &&
            testing_support::start_time(pids[i]) == started[i])
          return false;
      }
      return true;
    };
    if (testing_support::eventually(gone, limit)) return;
    for (std::size_t i = 0; i < pids.size(); ++i) (void)testing_support::signal_if_same(pids[i], started[i], SIGKILL);
  }

 private:
  // The standard output of `tmux -L vantory <args>` against the run's own server.
  std::string tmux_out(const std::string& args) const {
    std::string text;
    const std::string command = "TMUX_TMPDIR='" + tmux_dir().string() + "' tmux -L vantory " + args + " 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
      ::pclose(pipe);
    }
    return text;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing_support::TempDir dir_;
  fs::path home_;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace shell_window_test
