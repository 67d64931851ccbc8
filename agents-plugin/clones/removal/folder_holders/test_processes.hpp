// Processes for the tests of folder scans: a child started in a chosen
// working directory, killed and reaped by pid when the handle goes, with
// whatever it started (a `sh -c 'sleep 600; true'` leaves its sleep behind,
// holding the test's output open).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace holders_test {

class Spawned {
 public:
  // Starts `argv` (looked up on PATH) in `dir` as a child of this process,
  // and returns once the child runs the program there (or has ended): a scan
  // right after sees it in `dir` under its own command line.
  Spawned(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string where = dir.string();
    int started[2] = {-1, -1};  // closed by the child's exec, or by its end
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(started[0]);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      if (::chdir(where.c_str()) != 0) ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(started[1]);
    char byte;
    if (pid_ > 0) {
      while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(started[0]);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ <= 0 || reaped_) return;
    std::vector<pid_t> below;
    descendants(pid_, below);
    ::kill(pid_, SIGKILL);
    for (const pid_t pid : below) ::kill(pid, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended; true once it is gone.
  bool ended() {
    if (reaped_) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  // The children of `pid` and theirs, from /proc's children lists.
  static void descendants(pid_t pid, std::vector<pid_t>& out) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child = 0;
      while (in >> child) {
        out.push_back(child);
        descendants(child, out);
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace holders_test
