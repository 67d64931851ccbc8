// The GTK shell end to end: the test shell (testing/platform_test_shell.cpp)
// on its test pages under one Xvfb display and one session bus of this test
// process, each case a shell of its own with a deadline, read through its
// standard error lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/display.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

// Runs the test shell as a real child process in each case and judges it by the lines it prints. A
// case gets a fixture with a temporary home, starts the shell through Child, waits for a line that
// marks the interesting moment and then looks up other lines, which a reader thread keeps
// collecting. Cases about foreign pages also run a small HTTP server inside the test process, and
// what such a page saw comes back as a request target. Drop cases add a drag source process and
// pointer moves made by xdotool. Most cases finish by sending SIGTERM and expecting exit code 0,
// so a crash during shutdown fails them too.
extern char** environ;

namespace shell_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- processes ---------------------------------------------------------------

// A child with its standard error (and, when asked, standard output) read
// line by line on a thread of its own, in its own process group.
class Child {
 public:
  // A failed start records a test failure instead of throwing, and leaves pid_ at -1 with no
  // reader thread; the destructor checks for both.
  Child(std::vector<std::string> argv, std::vector<std::string> env, bool read_stdout = false) {
    int err[2];
    // Close-on-exec keeps both ends out of other children of this process, which would otherwise
    // hold the write end open and delay end of file. The copies made by dup2 below do not carry
    // the flag, so the child keeps its standard error.
    if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Standard output shares the pipe with standard error, so the lines of both arrive in one
    // list.
    if (read_stdout) {
      posix_spawn_file_actions_adddup2(&actions, err[1], 1);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's own pid, which is what lets the
    // destructor signal the whole group with kill(-pid_).
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec. The empty one makes sure SIGTERM and SIGUSR1 get through even
    // if the spawning thread has them blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dflt;
    sigemptyset(&dflt);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child.
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    // The attributes set above take effect only when their flag is named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    // The pointers borrow from argv and env, which are by-value parameters and so outlive the
    // spawn call. Both arrays must end in a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err[1]);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) {
      ::close(err[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      return;
    }
    // The thread owns the read end and closes it at end of file. That comes only when no write end
    // is left, which is why the parent's own copy was closed above.
    reader_ = std::thread([this, fd = err[0]] { read_lines(fd); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the child whatever state it is in, including one that overran the limit of wait_exit. A
  // child already reaped has status_ set and must not be waited for again.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (pid_ > 0) ::kill(-pid_, SIGKILL);  // what the group left (the web engine's processes)
    // The join has to follow the kills: processes started by the child can inherit the pipe, and
    // the reader sees end of file only once the last holder is gone.
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // The first line (from the start) containing `text`, within `limit`.
  std::optional<std::string> wait_line(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return wait_match([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
  }
  // Each call starts again at the first line, so a line printed before the call is found too. The
  // predicate runs with mutex_ held and must not call back into this Child. No value means that
  // the output ended or the limit passed without a match.
  std::optional<std::string> wait_match(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Kept across the waits, so a line is tested once per call. This works because lines are only
    // ever appended.
    std::size_t seen = 0;
    auto until = Clock::now() + limit;
    while (true) {
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) return lines_[seen];
      }
      // Looked at only after all stored lines were tested. The reader stores its last line and
      // sets closed_ under one lock, so nothing can slip in between.
      if (closed_) return std::nullopt;
      // A timeout ends the wait only if no line arrived along with it; otherwise the loop tests
      // the new lines first.
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && seen == lines_.size()) return std::nullopt;
    }
  }
  // Does not wait: it answers for what has been read so far. A false result therefore means
  // something only after a line that must come later has been waited for.
  bool has_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all_lines() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

  // The exit status, within `limit` (then the child is killed: none).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    // A child can be reaped only once, so the status is kept for later calls and for the
    // destructor.
    if (status_) return status_;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS. On Linux
        // exit code 1 is stored as 256, and a death by SIGTERM as 15.
        status_ = status;
        return status_;
      }
      std::this_thread::sleep_for(20ms);  // waitpid has no deadline of its own
    }
    return std::nullopt;
  }

  // Goes to the child alone, not to its group, so what happens to the shell's own children on
  // SIGTERM is left to the shell.
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  // Runs on the reader thread. Text after the last newline waits in partial for the next read:
  // "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
  void read_lines(int fd) {
    std::string partial;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is not the end of the output.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lock(mutex_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Output that stops without a newline, as in a crash, still counts as a line.
    if (!partial.empty()) lines_.push_back(partial);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // Empty until the child has been reaped. The reader thread never touches it, so it needs no
  // lock.
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;  // guards lines_, closed_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Gives each case its own home directory and starts shells in an environment built from nothing,
// so neither the user's settings nor an earlier case can influence the result.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& display = testing_support::TestDisplay::shared();
    ASSERT_TRUE(display.ok()) << display.error();
  }

  void SetUp() override {
    // Without a display the cases are skipped at once instead of each running into its own
    // timeout.
    if (!testing_support::TestDisplay::shared().ok()) GTEST_SKIP() << "no display";
  }

  // This is the child's whole environment, not an addition to the inherited one: a variable the
  // shell needs has to be listed here. All the home and XDG paths lead into the temporary
  // directory, which is where cases look for files the shell wrote.
  std::vector<std::string> env() const {
    std::string home = home_.path().string();
    std::vector<std::string> out = {
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_RUNTIME_DIR=" + home,
        "DISPLAY=" + testing_support::TestDisplay::shared().display(),
        "DBUS_SESSION_BUS_ADDRESS=" + testing_support::TestDisplay::shared().bus_address(),
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LSAN_OPTIONS=suppressions=" + std::string(PLATFORM_TESTING_DIR) + "/lsan_gtk.supp:print_suppressions=0",
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    // The sanitizer settings of the test run are handed on only when they are set.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) out.push_back(std::string(keep) + "=" + v);
    }
    return out;
  }

  // The first argument is the page with its query, followed by options of the test shell. The
  // result is held by pointer because a Child cannot be copied or moved: its reader thread keeps
  // its address.
  std::unique_ptr<Child> shell(std::vector<std::string> args) {
    std::vector<std::string> argv{PLATFORM_TEST_SHELL};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env());
  }

  // Ends the shell with SIGTERM and expects a clean exit.
  void end(Child& child) {
    child.signal(SIGTERM);
    auto status = child.wait_exit(30s);
    // A fatal assertion leaves only this helper, not the calling case, so the checks after end(*s)
    // still run.
    ASSERT_TRUE(status) << child.all_lines();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << child.all_lines();
  }

  // Belongs to the fixture and so outlives the children, which are locals of the test bodies. The
  // directory is still there while they run.
  testing_support::TempDir home_{"vantory-shell"};
};

// ---- a loopback web server -------------------------------------------------------------

// Serves a probe page on 127.0.0.1 (any other path: 404) and records every
// request's target. The probe reports what a page outside the application
// sees of the bridge with a request for /report?... .
class Loopback {
 public:
  Loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it was. Test runs side by side cannot collide on a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, in the constructor's body, because serve() needs the listening socket and also
    // members declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~Loopback() {
    // The serving thread notices the flag when its poll of at most 50 ms returns, or after the
    // request in hand. The socket is closed only after the join, as the thread still uses it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  // The condition is checked before the first wait, so a request that came earlier counts. The
  // first target with the prefix is copied out; no value means none came in time, which one case
  // uses to show that a page never ran.
  std::optional<std::string> wait_request(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& r : requests_) {
        if (r.starts_with(prefix)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Answers at once from the requests so far, for showing that something was not fetched once the
  // page has finished.
  bool requested(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (auto& r : requests_) {
      if (r.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  // Collects its findings in r and sends them as a query string, for example
  // /report?from=aux&vantory=undefined&handlers=false. The faked request gets 500 ms to be
  // answered before the report leaves. Reading a property of a parent of another origin throws,
  // which gives "blocked", while a top-level page is its own parent and gives "self". The value of
  // from is taken from the page's own address, so cases can tell their reports apart.
  static constexpr std::string_view kProbe = R"(<!doctype html><html><body><script>
const r = {};
r.vantory = typeof window.vantory;
r.handlers = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantory);
r.deliver = typeof window.__vantoryDeliver;
let answered = false;
document.addEventListener('vantory:response', () => { answered = true; });
document.dispatchEvent(new CustomEvent('vantory:request', {detail: {id: 1, cmd: 'plugin:agents|gui_send',
  body: '{"probe":true}', raw: false, headers: '[]'}}));
try { r.parent = parent === window ? 'self' : typeof parent.vantory; } catch (e) { r.parent = 'blocked'; }
setTimeout(() => {
  r.answered = answered;
  fetch('/report?from=' + new URLSearchParams(location.search).get('from') + '&' + new URLSearchParams(r));
}, 500);
</script></body></html>)";

  // Handles one connection at a time, with one request and one reply each. Short polls stand in
  // for blocking calls so that stop_ is seen.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Bounds a client that connects and then sends nothing, which would otherwise hold up all
      // later requests and the destructor.
      auto until = Clock::now() + 5s;
      while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string target;
      // The target lies between the first two spaces. In "GET /report?from=aux HTTP/1.1" they are
      // at 3 and 20, so 16 characters from position 4 are taken. A connection that sent nothing
      // leaves the target empty and gets the 404.
      if (auto sp = head.find(' '); sp != std::string::npos) {
        auto sp2 = head.find(' ', sp + 1);
        target = head.substr(sp + 1, sp2 - sp - 1);
      }
      {
        // Locked just for the append, so a waiting test is not held up by the network write below.
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
      }
      cv_.notify_all();
      std::string body, status = "404 Not Found", type = "text/plain";
      if (target.starts_with("/probe.html")) {
        body = kProbe;
        status = "200 OK";
        type = "text/html";
      } else if (target.starts_with("/report")) {
        status = "204 No Content";
      } else if (target.starts_with("/evil.js")) {
        // Leaves a mark on the window if it ever runs.
        body = "window.__evilRan = true;";
        status = "200 OK";
        type = "text/javascript";
      }
      std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Set by the destroying thread while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards requests_
  std::condition_variable cv_;
  std::vector<std::string> requests_;
};

// Builds the start of a line the shell prints for a page. The space after the label keeps "main"
// from matching "main2". Since the lookups search for a part of a line, text may stop early, and a
// trailing space as in "event 1 " keeps 1 from matching 10.
std::string page_line(const std::string& webview, const std::string& text) {
  return "[page] webview=" + webview + " " + text;
}

// ---- the cases -------------------------------------------------------------------------------

TEST_F(ShellTest, PageCallsCarryJsonAndBytesAndAnswerInOrder) {
  auto s = shell({"bridge.html"});
  ASSERT_TRUE(s->wait_line("[page] webview=main done bridge", 60s)) << s->all_lines();
  for (const char* ok : {"ok frozen", "ok no-main-world-handler", "ok echo", "ok echo-origin", "ok bytes",
                         "ok bytes-empty", "ok error", "ok order"}) {
    // A non-fatal check, so one run names all the missing results and not just the first.
    EXPECT_TRUE(s->has_line(page_line("main", ok))) << ok << "\n" << s->all_lines();
  }
  // The wording matters: a command that is allowed but has no handler is "not found", while one
  // outside the permitted set is "not allowed by ACL".
  for (const char* expected : {
           "unanswered string:plugin:agents|gui_hydrate ended without an answer",
           "missing-command string:Command plugin:agents|workspace_load not found",
           "missing-plugin string:Command plugin:nothere|x not allowed by ACL",
           "shell-missing string:Command no_such_command not found",
           "not-allowed string:Command plugin:agents|not_a_command not allowed by ACL",
       }) {
    EXPECT_TRUE(s->has_line(page_line("main", expected))) << expected << "\n" << s->all_lines();
  }
  // The body is shown in hex and holds a zero byte, a newline (0a) and bytes from 80 up, which
  // would not survive being passed as text. The header names must keep their case and the value
  // its space.
  EXPECT_TRUE(
      s->has_line("[agents] gui_upload bytes=0001027f80faff0a headers=X-One=first;x-two=second value; thread=vantory-ipc"))
      << s->all_lines();
  end(*s);
  EXPECT_TRUE(s->has_line("[agents] run-event exit-requested"));
  EXPECT_TRUE(s->has_line("[agents] run-event exit"));
}

TEST_F(ShellTest, OnlyWindowMainMayCallPlugins) {
  // "Main" and "main2" are near misses: a check that ignored case or compared only the beginning
  // would let them through.
  auto s = shell({"gate.html", "--window", "other", "--window", "Main", "--window", "main2"});
  // Each window loads its page on its own and in no fixed order, so every answer is waited for.
  for (const char* label : {"other", "Main", "main2"}) {
    EXPECT_TRUE(s->wait_line(page_line(label, "gate string:Command plugin:agents|gui_send not allowed by ACL")))
        << label << "\n" << s->all_lines();
  }
  EXPECT_TRUE(s->wait_line(page_line("main", "gate resolved:"))) << s->all_lines();
  EXPECT_TRUE(s->has_line("[vantory] WARN ipc.refused cmd=plugin:agents|gui_send window=other webview=other local=true"))
      << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, AnAnswerAfterAReloadIsDropped) {
  auto s = shell({"reload.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "done reload"), 60s)) << s->all_lines();
  EXPECT_TRUE(s->has_line(page_line("main", "reloading")));
  EXPECT_TRUE(s->has_line(page_line("main", "reloaded")));
  // The two negative checks that follow could also pass if the late answer never existed; this
  // line shows that it did and was dropped because of the navigation.
  EXPECT_TRUE(s->has_line("[vantory] INFO ipc.answer-dropped cmd=test_late reason=navigated")) << s->all_lines();
  EXPECT_FALSE(s->has_line("late-answer-reached")) << s->all_lines();
  EXPECT_FALSE(s->has_line("old-page-got-ping")) << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, EventsReachListeningPagesInOrder) {
  auto s = shell({"events.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "done events"), 90s)) << s->all_lines();
  for (const char* ok : {"ok bulk", "ok unlisten", "ok page-emit", "ok emit-to"}) {
    EXPECT_TRUE(s->has_line(page_line("main", ok))) << ok << "\n" << s->all_lines();
  }
  EXPECT_TRUE(s->has_line(page_line("main", "bad-payload string:invalid payload of event `bulk`: not JSON")))
      << s->all_lines();
  EXPECT_TRUE(s->has_line(page_line("main", "bad-name string:invalid event name `bad name`: only alphanumeric")))
      << s->all_lines();
  EXPECT_TRUE(s->has_line(page_line("main", "bad-listen string:invalid event name `bad\"name`")))
      << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, TheSchemeServesTheTableWithItsPolicy) {
  auto s = shell({"serve.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "done serve"), 60s)) << s->all_lines();
  for (const char* ok : {"ok route /", "ok route /some/deep/route", "ok route /index", "ok font", "ok script-type",
                         "ok script-no-csp"}) {
    EXPECT_TRUE(s->has_line(page_line("main", ok))) << ok << "\n" << s->all_lines();
  }
  // The policy is compared word for word, so a change to any directive has to be made here as
  // well.
  EXPECT_TRUE(s->has_line(page_line(
      "main",
      "csp default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "media-src 'self' asset: http://asset.localhost; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost")))
      << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, ThePolicyBlocksInlineAndForeignScriptsAndFrames) {
  // Declared before the shell and so destroyed after it: the server stays up for as long as a page
  // could call it.
  Loopback web;
  auto s = shell({"csp.html?port=" + std::to_string(web.port())});
  ASSERT_TRUE(s->wait_line(page_line("main", "done csp"), 60s)) << s->all_lines();
  EXPECT_TRUE(s->has_line(page_line("main", "inline-ran false evil-ran false"))) << s->all_lines();
  auto violations = s->wait_line(page_line("main", "violations "), 1s);
  ASSERT_TRUE(violations);
  // The expected text contains the literal word PORT, so it does not depend on the port the kernel
  // picked.
  EXPECT_NE(violations->find(R"("script-src-elem inline")"), std::string::npos) << *violations;
  EXPECT_NE(violations->find(R"("script-src-elem http://127.0.0.1:PORT/evil.js")"), std::string::npos) << *violations;
  // The closing quote is left out on purpose of the match: whatever path follows the port is
  // accepted.
  EXPECT_NE(violations->find(R"("frame-src http://127.0.0.1:PORT)"), std::string::npos) << *violations;
  // The server's own record shows that the blocked script and frame were never even requested.
  EXPECT_FALSE(web.requested("/evil.js"));
  EXPECT_FALSE(web.requested("/probe.html"));
  end(*s);
}

// What a page outside the application sees: no window.vantory, no message
// handler, no delivery entry, and a faked request event goes unanswered.
void expect_no_bridge(const std::string& report) {
  // The values are the text forms from the probe's query string, where typeof of a missing object
  // reads "undefined". Each is searched for separately, so their order does not matter.
  EXPECT_NE(report.find("vantory=undefined"), std::string::npos) << report;
  EXPECT_NE(report.find("handlers=false"), std::string::npos) << report;
  EXPECT_NE(report.find("deliver=undefined"), std::string::npos) << report;
  EXPECT_NE(report.find("answered=false"), std::string::npos) << report;
}

TEST_F(ShellTest, ALoopbackPageInASecondWebviewOfMainHasNoBridge) {
  Loopback web;
  std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/probe.html?from=aux";
  auto s = shell({"index.html", "--second-webview", url});
  // The probe answers over HTTP, so the case waits on the server and not on the shell's lines.
  auto report = web.wait_request("/report?from=aux", 60s);
  ASSERT_TRUE(report) << s->all_lines();
  expect_no_bridge(*report);
  // Shows that the probe was the top document of its web view and not a frame inside the
  // interface.
  EXPECT_NE(report->find("parent=self"), std::string::npos) << *report;
  EXPECT_TRUE(s->has_line("[setup] second-webview=added"));
  // The probe's faked request names this very command, so a line here would mean it had reached
  // the plug-in.
  EXPECT_FALSE(s->has_line("[agents] gui_send"));
  end(*s);
}

// The interface keeps its main frame: a page that navigates to another
// origin is refused when that page answers, so no page of another origin ever
// runs in the web view of the bridge.
TEST_F(ShellTest, ALocalPageThatNavigatesAwayStaysWhereItIs) {
  Loopback web;
  auto s = shell({"navigate.html?port=" + std::to_string(web.port())});
  EXPECT_TRUE(s->wait_line(page_line("main", "navigating"), 60s)) << s->all_lines();
  EXPECT_TRUE(s->wait_line("[vantory] WARN shell.navigation_refused webview=main scheme=http", 30s))
      << s->all_lines();
  // the plug-ins' navigation hook was asked about the page's own load and the stray one
  EXPECT_TRUE(s->has_line("[agents] navigation webview=main scheme=vantory")) << s->all_lines();
  EXPECT_TRUE(s->has_line("[agents] navigation webview=main scheme=http")) << s->all_lines();
  // A probe that ran would report about half a second after loading, so three seconds without a
  // request show that it did not.
  EXPECT_FALSE(web.wait_request("/report?from=navigate", 3s)) << s->all_lines();
  EXPECT_FALSE(s->has_line("/probe.html")) << "the address reached the log\n" << s->all_lines();
  end(*s);
}

// A page whose host never answers is refused when its load starts, before
// any answer could come: the plug-ins' hook is asked about it (so the agents
// plug-in hands it to the user's browser) and the interface stays.
TEST_F(ShellTest, ANavigationToAHostThatNeverAnswersIsRefusedAtItsStart) {
  auto s = shell({"stray.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "navigating"), 60s)) << s->all_lines();
  EXPECT_TRUE(s->wait_line("[agents] navigation webview=main scheme=http", 10s)) << s->all_lines();
  EXPECT_TRUE(s->wait_line("[vantory] WARN shell.navigation_refused webview=main scheme=http", 10s))
      << s->all_lines();
  ASSERT_TRUE(s->wait_line(page_line("main", "stayed vantory:"), 30s)) << s->all_lines();
  // Counting works on one copy of the output, taken after the page has said that it stayed.
  // Exactly one refusal is expected, so a navigation refused twice fails as well.
  const std::string lines = s->all_lines();
  std::size_t refused = 0;
  for (auto at = lines.find("shell.navigation_refused"); at != std::string::npos;
       at = lines.find("shell.navigation_refused", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 1u) << lines;
  EXPECT_EQ(lines.find("unreachable.invalid"), std::string::npos) << "the address reached the log\n" << lines;
  end(*s);
}

TEST_F(ShellTest, AFrameOfALocalPageHasNoBridge) {
  Loopback web;
  std::string port = std::to_string(web.port());
  auto s = shell({"frame.html?port=" + port, "--frame-port", port});
  auto report = web.wait_request("/report?from=iframe", 60s);
  ASSERT_TRUE(report) << s->all_lines();
  expect_no_bridge(*report);
  // Reading the parent threw, so the frame really was of another origin than the page around it.
  EXPECT_NE(report->find("parent=blocked"), std::string::npos) << *report;
  end(*s);
}

TEST_F(ShellTest, NoWindowShowsBeforeThePageShowsIt) {
  auto s = shell({"show.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "loaded visible=false"), 60s)) << s->all_lines();
  EXPECT_TRUE(s->has_line("[setup] main-visible=false windows=1"));
  // Asks the X server and not the shell. xdotool prints the number of each matching window on a
  // line of its own, so a line starting with a digit means one is visible; its messages on the
  // shared pipe are passed over.
  auto visible = [&] {
    Child search({"xdotool", "search", "--onlyvisible", "--name", "^Vantory$"}, env(), true);
    search.wait_exit(10s);
    return search.wait_match([](const std::string& l) { return !l.empty() && l[0] >= '0' && l[0] <= '9'; }, 2s)
        .has_value();
  };
  EXPECT_FALSE(visible());
  s->signal(SIGUSR1);
  ASSERT_TRUE(s->wait_line(page_line("main", "shown visible=true"), 30s)) << s->all_lines();
  // Repeated until true, because the page's report and the window's appearance on the X server
  // need not coincide.
  EXPECT_TRUE(testing_support::eventually(visible, 10s));
  end(*s);
}

TEST_F(ShellTest, ClosingTheLastWindowEndsTheRunAndSavesItsState) {
  auto s = shell({"close.html"});
  // No signal is sent here: the run has to end by itself once the page's window is closed.
  auto status = s->wait_exit(60s);
  ASSERT_TRUE(status) << s->all_lines();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s->all_lines();
  // The process can be gone before the reader thread has taken in its last lines, hence the short
  // wait.
  EXPECT_TRUE(s->wait_line("[window] label=main event=close-requested", 1s)) << s->all_lines();
  EXPECT_TRUE(s->has_line("[window] label=main event=destroyed"));
  EXPECT_TRUE(s->has_line("[agents] run-event exit-requested"));
  EXPECT_TRUE(s->has_line("[agents] run-event exit"));
  std::ifstream file(home_.path() / ".config" / "com.vantory" / "window-state.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("\"main\":{\"width\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"visible\":true"), std::string::npos) << text;
}

TEST_F(ShellTest, SavedStateIsRestoredOnlyWhenAskedAndOnlyTheAspectsAsked) {
  auto dir = home_.path() / ".config" / "com.vantory";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // shell starts.
  std::ofstream(dir / "window-state.json")
      << R"({"main":{"width":900,"height":700,"x":40,"y":30,"maximized":false,"visible":true,"decorated":true,)"
      << R"("fullscreen":false}})";
  auto s = shell({"restore.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "done restore"), 60s)) << s->all_lines();
  auto before = s->wait_line(page_line("main", "before "), 1s);
  ASSERT_TRUE(before);
  // the configured 1830x1116, fitted to the test display's 1280x800 screen
  EXPECT_NE(before->find(R"({"w":1280,"h":800,"x":0,"y":0})"), std::string::npos) << *before;
  EXPECT_TRUE(s->has_line("[vantory] INFO shell.window_fitted window=main w=1280 h=800 x=0 y=0")) << s->all_lines();
  // The saved 900 by 700 is now in force. The pattern stops after the height, so the position is
  // not checked here.
  EXPECT_TRUE(s->has_line(page_line("main", R"(size-only {"w":900,"h":700,)"))) << s->all_lines();
  // The saved state says visible, but the window stays hidden, as only its size was asked for.
  EXPECT_TRUE(s->has_line(page_line("main", "visible false"))) << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, SigtermEndsTheRunAfterTheExitHooksAndEndsRunningChildren) {
  auto s = shell({"index.html", "--capture"});
  auto started = s->wait_line("[agents] capture-started pgid=", 60s);
  ASSERT_TRUE(started) << s->all_lines();
  ASSERT_TRUE(s->wait_line(page_line("main", "loaded index"), 60s)) << s->all_lines();
  // Skips the five characters of "pgid="; stoi then reads up to the first non-digit.
  pid_t group = std::stoi(started->substr(started->find("pgid=") + 5));
  ASSERT_GT(group, 0);
  end(*s);
  EXPECT_TRUE(s->has_line("[agents] run-event exit"));
  EXPECT_TRUE(s->wait_line("[agents] capture-ended signal: 15 (SIGTERM)", 1s)) << s->all_lines();
  EXPECT_TRUE(s->has_line("[agents] shell-returned code=0"));
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(group))) << "the sleep still runs";
  // the exit hook ran before the children were ended
  auto lines = s->all_lines();
  // The newline keeps "exit" from matching "exit-requested". If that line were missing, find would
  // give npos, the largest value, and the comparison would fail too.
  EXPECT_LT(lines.find("[agents] run-event exit\n"), lines.find("[agents] capture-ended")) << lines;
}

// ---- drops -----------------------------------------------------------------------------------

// A file: URI of `path`, every byte but the unreserved ones and '/' escaped.
std::string file_uri(const std::string& path) {
  std::string out = "file://";
  // Unsigned, so that a byte such as c3 is formatted as two digits and not as a negative number
  // widened to eight.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Drags with the pointer, as a person would: from a source window of the
// test's own (platform_drag_source, at the screen's top left corner) onto
// the shell's page, then either drops there or goes back and lets go over
// the source (a drag without a drop).
class DropTest : public ShellTest {
 protected:
  static constexpr int kSourceX = 60, kSourceY = 60;   // inside the source window
  static constexpr int kTargetX = 640, kTargetY = 400;  // on the page, away from the source

  ::testing::AssertionResult xdotool(std::vector<std::string> args) {
    // xdotool runs several commands given in one call one after another, which is how the moves
    // and presses below are joined. After the insertion args[1] is the first command, named in the
    // failure message.
    args.insert(args.begin(), "xdotool");
    Child run(args, env());
    auto status = run.wait_exit(10s);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xdotool " << args[1] << " failed: " << run.all_lines();
  }

  // One drag of `uris`; `n` counts the drags that reached the page.
  ::testing::AssertionResult drag(Child& shell, const std::vector<std::string>& uris, bool drop, int n) {
    // Returns at the first step that fails, with its reason, for the caller to assert on. The
    // source is local, so its window is gone when the drag is over. Drags without a drop count in
    // n as well, so a case passes 1, 2, 3 and so on.
    std::vector<std::string> argv{PLATFORM_DRAG_SOURCE};
    argv.insert(argv.end(), uris.begin(), uris.end());
    Child source(argv, env());
    if (!source.wait_line("[source] mapped", 20s)) return ::testing::AssertionFailure() << "no source window";
    auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", "--sync", std::to_string(x), std::to_string(y)}; };
    auto join = [](std::vector<std::vector<std::string>> parts) {
      std::vector<std::string> out;
      for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    // past the drag threshold
    if (auto r = xdotool(join({at(kSourceX, kSourceY), {"mousedown", "1"}, at(kSourceX + 10, kSourceY + 10),
                               at(kSourceX + 20, kSourceY + 20)}));
        !r) {
      return r;
    }
    if (!source.wait_line("[source] drag-begin", 10s)) {
      return ::testing::AssertionFailure() << "the drag did not begin\n" << source.all_lines();
    }
    if (auto r = xdotool(join({at(kTargetX - 40, kTargetY - 20), at(kTargetX, kTargetY)})); !r) return r;
    // the page hears of the drag once WebKit has its data, at a motion after that
    std::string over = page_line("main", "dragover " + std::to_string(n));
    bool reached = false;
    // Up to 40 rounds of 250 ms, about ten seconds. Each failed round moves the pointer between x
    // 641 and 642, giving the page another motion to hear of.
    for (int i = 0; i < 40 && !reached; ++i) {
      reached = shell.wait_line(over, 250ms).has_value();
      if (!reached) {
        if (auto r = xdotool(at(kTargetX + 1 + i % 2, kTargetY)); !r) return r;  // never where it is: --sync would wait
      }
    }
    if (!reached) {
      return ::testing::AssertionFailure() << "the drag did not reach the page\n"
                                           << source.all_lines() << shell.all_lines();
    }
    if (!drop) {
      if (auto r = xdotool(join({at(kSourceX, kSourceY), at(kSourceX + 2, kSourceY + 2)})); !r) return r;
    } else {
      // One pixel further down, so that the synchronous move has a distance to cover before the
      // button is let go.
      if (auto r = xdotool(join({at(kTargetX, kTargetY + 1)})); !r) return r;
    }
    if (auto r = xdotool({"mouseup", "1"}); !r) return r;
    // Waiting for the end keeps the next drag from starting while this one is still under way.
    if (!source.wait_line("[source] drag-end", 10s)) {
      return ::testing::AssertionFailure() << "the drag did not end\n" << source.all_lines();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DropTest, EachDropOfLocalFilesIsReportedOnceWithTheirPathsWhileThePageStillGetsIt) {
  // A space in one name and a non-ASCII letter in the other make sure that escaped URIs come back
  // as plain paths.
  std::string one = (home_.path() / "drop one.txt").string();
  std::string two = (home_.path() / "dr\xc3\xb6p-two").string();
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";
  auto s = shell({"drop.html"});
  ASSERT_TRUE(s->wait_line(page_line("main", "ready drop"), 60s)) << s->all_lines();

  // over the page and back without a drop; then a drop of no local file
  ASSERT_TRUE(drag(*s, {file_uri(one)}, false, 1));
  // Neither address is a local file: the second has the file scheme but names another host. The
  // page still gets its drop.
  ASSERT_TRUE(drag(*s, {"http://example.com/page", "file://elsewhere.example/tmp/x"}, true, 2));
  ASSERT_TRUE(s->wait_line(page_line("main", "dom-drop 1 "), 10s)) << s->all_lines();
  // two files with a web address between them, then one file
  ASSERT_TRUE(drag(*s, {file_uri(one), "http://example.com/page", file_uri(two)}, true, 3));
  // The page numbers its drops alone, so the third drag, the second with a drop, is "dom-drop 2".
  auto dom = s->wait_line(page_line("main", "dom-drop 2 "), 10s);
  ASSERT_TRUE(dom) << s->all_lines();
  ASSERT_TRUE(drag(*s, {file_uri(two)}, true, 4));
  ASSERT_TRUE(s->wait_line(page_line("main", "dom-drop 3 "), 10s)) << s->all_lines();

  // the page saw its drop where the event says (WebKit itself gives the page
  // neither File objects nor the paths of such a drop)
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(dom->c_str() + dom->find(" x="), " x=%d y=%d", &x, &y), 2) << *dom;
  auto first = s->wait_line(page_line("main", "event 1 "), 10s);
  ASSERT_TRUE(first) << s->all_lines();
  // Compared as a whole line: just the two files in their order, without the web address between
  // them, at the position the page itself saw.
  EXPECT_EQ(*first, page_line("main", "event 1 vantory://drag-drop {\"paths\":[\"" + one + "\",\"" + two +
                                          "\"],\"position\":{\"x\":" + std::to_string(x) +
                                          ",\"y\":" + std::to_string(y) + "}}"));
  auto second = s->wait_line(page_line("main", "event 2 "), 10s);
  ASSERT_TRUE(second) << s->all_lines();
  EXPECT_NE(second->find("{\"paths\":[\"" + two + "\"],\"position\":"), std::string::npos) << *second;
  // Three drops but only two events: the one without a local file must not produce any.
  EXPECT_FALSE(s->has_line(page_line("main", "event 3 "))) << s->all_lines();
  end(*s);
}

// The pointer monitor sees the left button's press, the drag while it is
// held and its release over the page, and the pointer's motion with the
// button up as plain motion, before the page gets them.
TEST_F(DropTest, ThePointerMonitorSeesTheLeftButtonPressDragAndRelease) {
  auto s = shell({"drop.html", "--pointer"});
  ASSERT_TRUE(s->wait_line(page_line("main", "ready drop"), 60s)) << s->all_lines();
  ASSERT_TRUE(s->has_line("[setup] pointer-monitor=true")) << s->all_lines();
  auto at = [](int x, int y) { return std::vector<std::string>{"mousemove", "--sync", std::to_string(x), std::to_string(y)}; };
  // never where it is already: --sync would wait
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(kTargetX - 7), std::to_string(kTargetY - 3)}));
  ASSERT_TRUE(xdotool(at(kTargetX, kTargetY)));
  // Each step waits for its line before the next begins, so the order checked at the end does not
  // depend on timing.
  ASSERT_TRUE(s->wait_line("[pointer] moved", 10s)) << s->all_lines();
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  ASSERT_TRUE(s->wait_line("[pointer] left-down", 10s)) << s->all_lines();
  ASSERT_TRUE(xdotool(at(kTargetX + 30, kTargetY + 20)));
  ASSERT_TRUE(s->wait_line("[pointer] left-dragged", 10s)) << s->all_lines();
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(s->wait_line("[pointer] left-up", 10s)) << s->all_lines();
  // In that order, and the button's own events once each.
  std::vector<std::string> seen;
  std::istringstream lines(s->all_lines());
  for (std::string l; std::getline(lines, l);) {
    const std::size_t at_mark = l.find("[pointer] ");
    if (at_mark == std::string::npos) continue;
    const std::string what = l.substr(at_mark + 10);
    // Motion can be reported any number of times, so equal neighbours are folded: moved, moved,
    // left-down becomes moved, left-down. The offset of 10 above is the length of the marker with
    // its space.
    if (seen.empty() || seen.back() != what) seen.push_back(what);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"moved", "left-down", "left-dragged", "left-up"})) << s->all_lines();
  end(*s);
}

TEST_F(ShellTest, WithoutADisplayTheShellSaysSoAndEnds) {
  std::vector<std::string> e = env();
  // The old entry is removed and not merely followed by a new one, since a lookup normally takes
  // the first match.
  std::erase_if(e, [](const std::string& v) { return v.starts_with("DISPLAY="); });
  e.push_back("DISPLAY=:99999");
  // Built directly because shell() would use the working display.
  Child s({PLATFORM_TEST_SHELL, "index.html"}, e);
  auto status = s.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << s.all_lines();
  EXPECT_TRUE(s.wait_line("[vantory] ERROR shell.no-display", 1s)) << s.all_lines();
}

}  // namespace shell_test
