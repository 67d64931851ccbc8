// Watching processes from tests: whether one still runs, waiting for a
// condition with a deadline instead of sleeping a fixed time, and ending
// every process a test left below it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// The text of a /proc file; empty when it cannot be read. Read with read(2):
// a process that ends while its file is read fails the read (ESRCH), which
// std::filebuf reports by throwing.
inline std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// /proc shows the process and it has not ended (a zombie has).
inline bool running(std::uint32_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Every thread of `pid` is stopped (state T or t); false once it has none.
inline bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  bool all = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string stat = proc_text(tasks + "/" + entry->d_name + "/stat");
    // the state follows the command's name, which ends at the last ')'
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() ||
        (stat[close + 2] != 'T' && stat[close + 2] != 't')) {
      all = false;
      break;
    }
    any = true;
  }
  ::closedir(dir);
  return any && all;
}

// SIGSTOP to `pid`, then waits until every thread of it has stopped: kill
// returns before they have, and a thread on another core (or woken by a
// request meanwhile) may still serve that request. False when the signal
// could not be sent or the threads did not stop within `limit`.
inline bool stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_threads_stopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A pid no process has now: that of a child already reaped.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Polls `condition` until it holds (true) or `limit` has passed (false):
// every 5 ms for the first 200 ms, then every 20 ms (many conditions read a
// log or start a process, and a long wait's looks added up).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto since = std::chrono::steady_clock::now();
  const auto deadline = since + limit;
  while (!condition()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(now - since < std::chrono::milliseconds(200) ? 5 : 20));
  }
  return true;
}

// The children of process `pid` (of each of its threads), zombies included.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(base.c_str());
  if (tasks == nullptr) return out;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream list(proc_text(base + "/" + task->d_name + "/children"));
    for (pid_t child = 0; list >> child;) out.push_back(child);
  }
  ::closedir(tasks);
  return out;
}

// The children of this process.
inline std::vector<pid_t> own_children() { return children_of(::getpid()); }

// A process below this one (a child, a child's child, ...) whose name (the
// comm of /proc, at most 15 bytes) starts with `prefix` has not ended.
inline bool named_below(std::string_view prefix) {
  std::vector<pid_t> todo = own_children();
  std::set<pid_t> seen;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    if (!running(static_cast<std::uint32_t>(pid))) continue;
    if (proc_text("/proc/" + std::to_string(pid) + "/comm").starts_with(prefix)) return true;
    const std::vector<pid_t> more = children_of(pid);
    todo.insert(todo.end(), more.begin(), more.end());
  }
  return false;
}

// `pid` has ended and waits to be reaped (its state in /proc is Z).
inline bool is_zombie(pid_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The parent of `pid` as /proc tells it; -1 once the process is gone.
inline pid_t parent_of(pid_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The start time of `pid` (field 22 of /proc/<pid>/stat, in clock ticks
// since boot); empty once it has gone. With the pid it names one process: a
// pid the system hands on after its process ended starts at another time.
inline std::string start_time(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::size_t at = close + 2;  // field 3
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return stat.substr(at, stat.find(' ', at) - at);
}

// Sends `sig` to `pid` only while it is still the process that started at
// `started` (start_time, taken while the test knew it was its process): a
// test keeping a pid past that process's end, or one that is not its child,
// must not hit whatever process has the pid now. The signal goes through a
// pidfd taken before the start time is compared, so the pid cannot change
// hands between the check and the signal. False when nothing was sent.
inline bool signal_if_same(pid_t pid, const std::string& started, int sig) {
  if (pid <= 0 || started.empty()) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  const bool sent =
      start_time(pid) == started && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

namespace process_detail {
struct KeptChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};
// never destroyed: a static display ends after it, at the program's exit
inline KeptChildren& kept_children() {
  static KeptChildren* kept = new KeptChildren;
  return *kept;
}
}  // namespace process_detail

// Marks `pid`, a child the test program keeps for its whole run (the shared
// display's server and bus) or until it ends it itself (a window's driver), as
// one that end_children leaves running whoever calls it: a fixture's reaper in
// the middle of the program must not take the display the next test opens its
// windows on, nor a window that outlives the fixture. Unmarked by
// `release_program_child` before the child is ended.
inline void keep_for_program(pid_t pid) {
  auto& kept = process_detail::kept_children();
  std::lock_guard lock(kept.mutex);
  kept.pids.insert(pid);
}
inline void release_program_child(pid_t pid) {
  auto& kept = process_detail::kept_children();
  std::lock_guard lock(kept.mutex);
  kept.pids.erase(pid);
}
inline bool kept_for_program(pid_t pid) {
  auto& kept = process_detail::kept_children();
  std::lock_guard lock(kept.mutex);
  return kept.pids.contains(pid);
}

// Kills every process still below this one and reaps it, round after round as
// the children of the killed ones come up here (in a child subreaper), for at
// most `limit`; gives how many it had to kill (one that was already exiting is
// only reaped). Each is signalled through a
// pidfd taken before the check that it is still this process's child, so a pid
// that another thread reaped meanwhile (and the system handed on) is never hit.
// Run it only once nothing else of the test reaps children any more. The
// children in `spare`, and those kept for the program (keep_for_program), are
// left running.
inline std::size_t end_children(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                const std::vector<pid_t>& spare = {}) {
  std::set<pid_t> killed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> children = own_children();
    std::erase_if(children, [&](pid_t pid) {
      return std::find(spare.begin(), spare.end(), pid) != spare.end() || kept_for_program(pid);
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (const pid_t pid : children) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped now, or not ours any more
      // Already exiting (its leader a zombie while other threads still end):
      // nothing was left running, it is reaped in a later round.
      if (!running(static_cast<std::uint32_t>(pid))) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      if (parent_of(pid) == ::getpid() && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        killed.insert(pid);
      ::close(pidfd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return killed.size();
}

// For a test that starts processes: makes this process a child subreaper, so
// that what the test's process trees abandon becomes its child rather than
// init's, and ends every process still below it when the object goes
// (end_children). Declare it before whatever reaps children while the test
// runs (the io_context of the exit watchers, a test server), so that it goes
// after them.
class ChildReaper {
 public:
  ChildReaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper() { end_children(); }

  // The process is a child subreaper now.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The argv of a process that carries `word` in its command line from its
// start to its end and never forks: `sleep 600` under the name `word`. A
// stand-in for another engine's marked process in a count of the machine's
// marked processes; `sh -c 'sleep 600; true' word` counted twice while its
// fork had not yet run sleep.
inline std::vector<std::string> marked_sleeper(const std::string& word) {
  return {"bash", "-c", "exec -a \"$0\" sleep 600", word};
}

// Whether the marked sleeper `pid` runs as `sleep` under its word: its bash
// names the word too, but a scan that reads the process while bash execs
// finds no command line at all.
inline bool marked_sleeper_running(pid_t pid, const std::string& word) {
  return proc_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with(word);
}

// `argv` running in `cwd` in a process group of its own (a stand-in for a
// process that works in a clone); the group is killed and its leader reaped
// when the object goes.
class GroupChild {
 public:
  GroupChild(const std::filesystem::path& cwd, std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: the destructor may come first
  }
  pid_t pid() const { return pid_; }  // also the process group's id
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace testing_support
