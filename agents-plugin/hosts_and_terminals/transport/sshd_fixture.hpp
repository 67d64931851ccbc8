// A loopback SSH host for tests: the test listens on a kernel-chosen port of
// 127.0.0.1 itself (sshd refuses Port 0) and hands each connection to
// `/usr/sbin/sshd -i -e -f <config>` with a host key and authorized_keys of
// its own, StrictModes off and HOME and TMUX_TMPDIR of the session set to a
// directory of the test, TMPDIR to another. An `ssh` wrapper put first on
// PATH adds `-F` with the test's own client configuration (ssh ignores $HOME
// for ~/.ssh).
//
// Two destinations: "box", and "box-nolock", whose sessions find neither
// flock nor perl on their PATH. The object makes this process a child
// subreaper; its destruction ends the control masters (`ssh -O exit`), the
// remote tmux server and its panes (by pid), every sshd it started, and
// reaps them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace remote_test {

class LoopbackSshd {
 public:
  // The sessions' HOME is the folder `home_name` in the fixture's own
  // temporary folder (a name with blanks or of a chosen length makes an odd
  // home).
  explicit LoopbackSshd(std::string home_name = "home");
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // Empty when the host could be set up; else why not (the test skips).
  const std::string& unavailable() const { return unavailable_; }

  // The transport of a destination ("box" or "box-nolock").
  transport::Transport transport(const std::string& alias = "box") const;
  // The sessions' HOME (and TMUX_TMPDIR).
  const std::filesystem::path& home() const { return home_; }
  // A scratch directory of the test on this computer.
  std::filesystem::path scratch() const { return root_.path() / "scratch"; }
  const std::filesystem::path& control_dir() const { return control_dir_; }
  // The client configuration that names the destinations (ssh -F).
  const std::filesystem::path& ssh_config() const { return ssh_config_; }
  // The fixture's own temporary folder (the home lies in it).
  const std::filesystem::path& root() const { return root_.path(); }

  // Pid of the remote tmux server "vantory", if one runs; its pane pids.
  std::optional<pid_t> tmux_server_pid() const;
  std::vector<pid_t> tmux_pane_pids() const;
  // Ends the remote tmux server and its panes by pid and waits for them.
  void kill_remote_tmux();
  // The host cut off: every sshd and its sessions killed (SIGKILL, the
  // remote tmux server spared), and new connections closed at once until
  // `restore`.
  void cut();
  void restore();

 private:
  struct Listener;
  std::string setup(const std::string& home_name);
  void accept_loop(Listener& l);
  void reap_finished();

  testing_support::ChildReaper reaper_;  // declared first: it goes last
  testing_support::TempDir root_{"vantory-sshd"};
  std::filesystem::path home_;
  std::filesystem::path control_dir_;
  std::filesystem::path ssh_config_;
  std::string unavailable_;
  std::unique_ptr<testing_support::PathGuard> path_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex pids_mutex_;  // guards sshd_pids_; a leaf lock
  std::vector<pid_t> sshd_pids_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
};

// Runs `argv` (argv[0] looked up on PATH) with `env` additions and answers
// its exit code and its standard output; -1 when it could not run.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};
Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The ports listening on 127.0.0.1, as `ss -Hltn` run in the calling
// thread's network namespace lists them.
std::set<unsigned> loopback_listeners();

// Makes `home` (the host's HOME) a box without node, mosh, curl, sudo and
// ssh-keyscan: links to the other programs of /usr/bin in home/sysbin, and a
// .bash_profile and .bashrc whose PATH is home/standins (the test's stand-ins),
// home/.local/bin, home/sysbin.
void bare_box_path(const std::filesystem::path& home);

// A home folder name for LoopbackSshd that makes its home exactly `bytes`
// long, starting with `stem` (the stem alone when that is longer already).
std::string home_name_of_length(std::string_view stem, std::size_t bytes);

// Makes the login shell of `home`'s account print a banner on standard output
// for every ssh command, as a .bashrc with an `echo` does (Debian's bash reads
// ~/.bashrc when sshd starts it): the line goes after what home/.bashrc and
// home/.bash_profile already hold.
void chatty_login(const std::filesystem::path& home);

}  // namespace remote_test
