#include "testing/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/process.hpp"

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReportWithin = std::chrono::seconds(20);
constexpr auto kEndWithin = std::chrono::seconds(5);

using display_detail::Started;

// A bus that starts nothing on its own: no service directories, any client
// may own any name and send to any other.
std::string bus_config(std::string_view type, const std::string& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>" +
         std::string(type) + "</type><listen>unix:dir=" +
         dir +
         "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// The last line with text in the file at `path`, at most 300 bytes of it.
std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  if (last.size() > 300) last.resize(300);
  return last;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by signal ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

// Waits at most `limit` for the process behind `pidfd` to end.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  if (pidfd < 0) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}


// A new temporary folder "vantory-<what>-XXXXXX"; empty with `error` set when none could be made.
std::string make_temp_dir(const std::string& what, std::string& error) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("vantory-" + what + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "no temporary folder for the " + what + ": " + std::strerror(errno);
    return {};
  }
  return pattern;
}

void end(Started& started) {
  if (started.pid <= 0) return;
  int status = 0;
  // still ours and not reaped, so the group's number is still its own
  if (::waitpid(started.pid, &status, WNOHANG) == 0) {
    ::kill(-started.pid, SIGTERM);
    if (!ended_within(started.pidfd, kEndWithin)) ::kill(-started.pid, SIGKILL);
    ::waitpid(started.pid, &status, 0);
  }
  if (started.pidfd >= 0) ::close(started.pidfd);
  started = Started{};
}


// Starts `argv` with "<fd>" (alone or after "=") replaced by a descriptor it
// writes its first line to, and answers that line; on failure sets `error` to
// `what` and the reason, and answers an empty text.
std::string start_reading(const std::string& what, std::vector<std::string> argv, const std::string& log,
                          Started& started, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = what + " did not start: pipe: " + std::strerror(errno);
    return {};
  }
  // dup2 onto the same number would keep close-on-exec set
  if (fds[1] == 3) {
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
    ::close(fds[1]);
    fds[1] = moved;
  }
  for (auto& arg : argv) {
    if (arg == "<fd>") arg = "3";
    else if (arg.ends_with("=<fd>")) arg.replace(arg.size() - 4, 4, "3");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // a group of its own, so its end takes its helpers (Xvfb's xkbcomp) along
  // and a terminal's signals reach it only through us; signals as a fresh program has them
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error = what + " did not start: " + std::strerror(rc);
    return {};
  }
  started.pid = pid;
  started.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  std::string text;
  bool closed = false;
  const auto deadline = Clock::now() + kReportWithin;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  const auto nl = text.find('\n');
  if (nl != std::string::npos && nl > 0) return text.substr(0, nl);

  std::string why;
  if (closed && ended_within(started.pidfd, kEndWithin)) {
    int status = 0;
    why = ::waitpid(started.pid, &status, 0) == started.pid ? describe_status(status) : "ended";
    started.pid = -1;
    ::close(started.pidfd);
    started.pidfd = -1;
    why += " before it reported where it listens";
  } else {
    why = closed ? "closed its report descriptor without a line"
                 : "reported nothing within " + std::to_string(kReportWithin.count()) + " s";
    end(started);
  }
  error = what + " did not start: " + why;
  if (const std::string said = last_line(log); !said.empty()) error += " (it said: " + said + ")";
  return {};
}

}  // namespace

TestBus::TestBus(std::string_view type) {
  dir_ = make_temp_dir("bus", error_);
  if (dir_.empty()) return;
  const std::string config = dir_ + "/bus.conf";
  if (!(std::ofstream(config) << bus_config(type, dir_))) {
    error_ = "could not write " + config;
    return;
  }
  address_ = start_reading("dbus-daemon", {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=<fd>"},
                           dir_ + "/bus.log", bus_, error_);
}

TestBus::~TestBus() {
  end(bus_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

// Whether an X server answers at `path` (a socket file, or an abstract name
// when it starts with '@').
bool answers_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;  // the file name's NUL
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return answered;
}

// Whether display `n` is some other server's: its lock file names a live
// process, or a server answers at its socket file or its abstract name.
bool display_taken(int n) {
  const std::string number = std::to_string(n);
  std::ifstream lock("/tmp/.X" + number + "-lock");
  long pid = 0;
  if (lock >> pid && pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) return true;
  const std::string socket = "/tmp/.X11-unix/X" + number;
  return answers_at(socket) || answers_at("@" + socket);
}

// The lowest display number of [kFirstDisplay, kFirstDisplay + kDisplays) that
// no server holds, whose claim file this process could lock and whose
// abstract name it could bind, and the two descriptors; -1 for none. Numbers
// below kFirstDisplay are left to the machine's own servers.
constexpr int kFirstDisplay = 100;
constexpr int kDisplays = 900;

int claim_display(int& fd, int& name_fd) {
  for (int n = kFirstDisplay; n < kFirstDisplay + kDisplays; ++n) {
    const std::string path = "/tmp/.vantory-display-" + std::to_string(n) + ".lock";
    const int claim = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (claim < 0) continue;
    if (::flock(claim, LOCK_EX | LOCK_NB) == 0) {
      const int name = display_detail::claim_display_name(n);
      if (name >= 0 && !display_taken(n)) {
        fd = claim;
        name_fd = name;
        return n;
      }
      if (name >= 0) ::close(name);
    }
    ::close(claim);
  }
  return -1;
}

}  // namespace

namespace display_detail {

// An abstract socket bound to a name of display `n`'s, or -1 when another
// process holds the name. Abstract names belong to the network namespace, not
// to a folder, so this claim holds between test runs that each have a /tmp
// of their own (scripts/run-tests --private-tmp), where the claim files in
// /tmp do not meet; the kernel lets the name go with the process.
int claim_display_name(int n) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = "vantory-display-" + std::to_string(n);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = '\0': abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace display_detail

TestDisplay::TestDisplay(int width, int height) {
  dir_ = make_temp_dir("display", error_);
  if (dir_.empty()) return;

  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const int n = claim_display(claim_, claim_name_);
  if (n < 0) {
    error_ = "Xvfb did not start: no free display number from :" + std::to_string(kFirstDisplay);
    return;
  }
  const std::string number = start_reading(
      "Xvfb",
      {"Xvfb", ":" + std::to_string(n), "-displayfd", "<fd>", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      dir_ + "/xvfb.log", xvfb_, error_);
  if (!ok()) return;
  display_ = ":" + number;

  bus_ = std::make_unique<TestBus>("session");
  if (!bus_->ok()) error_ = bus_->error();
}

TestDisplay::~TestDisplay() {
  for (const pid_t pid : pids()) release_program_child(pid);
  bus_.reset();
  end(xvfb_);
  if (claim_ >= 0) ::close(claim_);  // the number is free once its server is gone
  if (claim_name_ >= 0) ::close(claim_name_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

const std::string& TestDisplay::bus_address() const {
  static const std::string none;
  return bus_ ? bus_->address() : none;
}

std::vector<pid_t> TestDisplay::pids() const {
  std::vector<pid_t> out;
  if (xvfb_.pid > 0) out.push_back(xvfb_.pid);
  if (bus_ && bus_->pid() > 0) out.push_back(bus_->pid());
  return out;
}

void TestDisplay::export_to_environment() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
}

TestDisplay& TestDisplay::shared(int width, int height) {
  // a reaper of some test's children (end_children) leaves these running
  static TestDisplay& display = [&]() -> TestDisplay& {
    static TestDisplay made(width, height);
    for (const pid_t pid : made.pids()) keep_for_program(pid);
    return made;
  }();
  return display;
}

}  // namespace testing_support
