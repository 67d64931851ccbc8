// `corrald store` without the rest of the engine: the crash tests of the
// command run it hundreds of times and kill it mid-run.
//
//   store_cli_crash_child <store args...>   runs the command once
//   store_cli_crash_child --serve           starts runs on request
//
// Serving, it reads requests from standard input, one a line, fields split by
// tabs:
//   run <leaks> <stdout file> <stderr file> <arg>...
//                                              forks a run of the command,
//                                              answers "pid <pid>"; with
//                                              <leaks> "0" its exit skips the
//                                              sanitizer's leak check
//   reap                                       waits for that run to end,
//                                              answers "status <wait status>"
// A run is a fork of this small, idle process, so each one starts with a fresh
// heap but skips the loader and sanitizer start-up of a new program; it is
// reaped only when asked, so its pid cannot be reused while the test may
// still kill it. The end of standard input ends the server (and a run it
// still holds).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store_cli/store_cli.hpp"

namespace {

// Set in a run that skips the leak check at its exit. The crash tests kill
// most runs before they end; only the runs left to end need the check, and a
// run killed while it scans for leaks shows nothing a kill just before its
// exit would not.
int crash_child_skip_leak_check = 0;

// Every token file counts as readable: the kills are about the store's files.
int run_store_command(const std::vector<std::string>& args) {
  return store_command::run(args, [](const std::filesystem::path&) { return true; });
}

bool crash_child_reply(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::string> crash_child_fields(std::string_view line) {
  std::vector<std::string> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// Gives the line read from standard input without its newline; false at the end.
bool crash_child_read_line(std::string& line) {
  line.clear();
  char c = 0;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

int serve() {
  pid_t running = -1;
  std::string line;
  while (crash_child_read_line(line)) {
    const std::vector<std::string> fields = crash_child_fields(line);
    if (fields[0] == "run" && fields.size() >= 4 && running < 0) {
      const std::vector<std::string> args(fields.begin() + 4, fields.end());
      const pid_t pid = ::fork();
      if (pid == 0) {
        crash_child_skip_leak_check = fields[1] == "0" ? 1 : 0;
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(fields[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(fields[3].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0) {
          ::_exit(125);
        }
        const int code = run_store_command(args);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(code);
      }
      if (pid < 0) {
        if (!crash_child_reply("pid -1\n")) return 1;
        continue;
      }
      running = pid;
      if (!crash_child_reply("pid " + std::to_string(pid) + "\n")) break;
    } else if (fields[0] == "reap" && running > 0) {
      int status = 0;
      while (::waitpid(running, &status, 0) < 0 && errno == EINTR) {
      }
      running = -1;
      if (!crash_child_reply("status " + std::to_string(status) + "\n")) break;
    } else {
      if (!crash_child_reply("bad request\n")) break;
    }
  }
  if (running > 0) {
    ::kill(running, SIGKILL);
    while (::waitpid(running, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

// Asked by the leak sanitizer at exit (where it is linked in); non-zero skips its check.
extern "C" int __lsan_is_turned_off() { return crash_child_skip_leak_check; }

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--serve") return serve();
  return run_store_command(args);
}
