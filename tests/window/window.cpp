#include "tests/window/window.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/window/display_colour.hpp"
#include "testing/display.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace window_test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::sh_out;
using testing_support::slurp;

// The test program's screen: room for the window at its configured size.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1200;

// A sanitizer's report with its frames named: the program runs with
// symbolize=0, so a frame reads "(module+offset)" until a symbolizer names
// it. Text without a report, or without the symbolizer, comes back as it was.
std::string symbolized(const std::string& text) {
  if (text.find("Sanitizer") == std::string::npos) return text;
  const std::string tool = sh_out("command -v asan_symbolize-19 || command -v asan_symbolize");
  if (tool.empty()) return text;
  testing_support::TempDir dir("window-report");
  const fs::path raw = dir.path() / "report";
  std::ofstream(raw, std::ios::binary) << text;
  std::string named = sh_out(testing_support::sh_quote(std::string_view(tool)) + " < " + testing_support::sh_quote(raw));
  return named.empty() ? text : named;
}

// The part of a log from its first sanitizer line, named.
std::string sanitizer_report(const std::string& log) {
  const std::size_t at = log.find("Sanitizer");
  if (at == std::string::npos) return "(no sanitizer report)";
  const std::size_t line = log.rfind('\n', at);
  return symbolized(log.substr(line == std::string::npos ? 0 : line + 1));
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream lines(text);
  for (pid_t pid = 0; lines >> pid;) out.push_back(pid);
  return out;
}

// Every process below `pid`, children first.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const pid_t child : testing_support::children_of(pid)) {
    out.push_back(child);
    for (const pid_t below : descendants_of(child)) out.push_back(below);
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string text = testing_support::proc_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.size() > 300 ? text.substr(0, 300) + "…" : text;
}

bool wait_gone(const std::vector<pid_t>& pids, Millis limit) {
  return testing_support::eventually(
      [&] {
        for (const pid_t pid : pids) {
          if (testing_support::running(static_cast<std::uint32_t>(pid))) return false;
        }
        return true;
      },
      limit);
}

// How long what is left after the end may take to go by itself: a process of
// WebKit's (the program's web and network processes), and any other.
constexpr Millis kWebKitEndWithin{20000};
constexpr Millis kLeftEndWithin{2000};

// One of WebKit's own processes (WebKitWebProcess, WebKitNetworkProcess).
bool webkit_helper(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename().string().starts_with("WebKit") && exe.filename() != "WebKitWebDriver";
}

// The program's real path: what /proc/<pid>/exe shows for its process.
fs::path program_path(const Options& options) {
  const fs::path given = options.program ? *options.program : fs::path(VANTORY_TEST_BUILD);
  std::error_code ec;
  fs::path path = fs::canonical(given, ec);
  return ec ? given : path;
}

}  // namespace

// The calling thread's own network namespace for the life of the window,
// the process a child subreaper, the run's temporary folder, and the test
// program's display (the same for every window of the program).
struct Window::Scope {
  testing_support::TempDir root{"vantory-window"};
  int outer_netns = -1;  // the namespace the thread came from
  std::string refused;   // why the namespace could not be made
  std::vector<pid_t> spare;  // the shared display's processes, left running

  Scope() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto& display = testing_support::TestDisplay::shared(kScreenWidth, kScreenHeight);
    if (display.ok()) {
      display.export_to_environment();
      spare = display.pids();
    } else {
      refused = display.error();
    }
    outer_netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!refused.empty()) {
    } else if (outer_netns < 0) {
      refused = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      ::close(std::exchange(outer_netns, -1));
    } else if (!testing_support::loopback_up()) {
      refused = "cannot bring the namespace's loopback up";
    }
  }
  ~Scope() {
    if (outer_netns >= 0) {
      ::setns(outer_netns, CLONE_NEWNET);
      ::close(outer_netns);
    }
  }
};

std::optional<std::string> unavailable() {
  if (!webdriver::Driver::available())
    return "WebKitWebDriver is not installed (Debian's webkit2gtk-driver; scripts/setup installs it)";
  if (!webdriver::Driver::available("Xvfb") || !webdriver::Driver::available("dbus-daemon"))
    return "no display to be had: Xvfb or dbus-daemon is not installed";
  if (auto refused = testing_support::in_own_netns([] {})) return "no network namespace of its own here: " + *refused;
  return std::nullopt;
}

bool write_claude_command(const fs::path& bin, const fs::path& fake,
                          const std::map<std::string, std::string>& settings) {
  const fs::path target = bin / "claude";
  const fs::path part = bin / ".claude.part";
  std::error_code ec;
  fs::remove(part, ec);
  if (settings.empty()) {
    fs::create_symlink(fake, part, ec);
    if (ec) return false;
  } else {
    std::string script = "#!/bin/sh\n";
    for (const auto& [name, value] : settings) {
      const bool shell_name = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                              std::all_of(name.begin(), name.end(), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                              });
      if (!shell_name) return false;
      script += name + "=" + testing_support::sh_quote(std::string_view(value)) + "\nexport " + name + "\n";
    }
    script += "exec " + testing_support::sh_quote(fake) + " \"$@\"\n";
    {
      std::ofstream out(part, std::ios::binary);
      out << script;
      if (!out.flush()) return false;
    }
    fs::permissions(part, fs::perms::owner_all, ec);
    if (ec) return false;
  }
  fs::rename(part, target, ec);
  return !ec;
}

fs::path artefacts_dir() {
  const char* set = std::getenv("VANTORY_TEST_ARTEFACTS");
  fs::path dir = set && *set ? fs::path(set) : fs::temp_directory_path() / "vantory-test-artefacts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Window::Window(Options options) : options_(std::move(options)), scope_(std::make_unique<Scope>()) {
  root_ = scope_->root.path();
  home_ = root_ / "home";
  status_file_ = root_ / "program-status";
  launcher_ = root_ / "launch";
  for (const fs::path& dir : {home_ / ".local/bin", home_ / ".config", home_ / ".local/share", home_ / ".cache",
                              home_ / ".local/state", root_ / "tmux", root_ / "runtime", root_ / "tmp"}) {
    fs::create_directories(dir);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  // `claude` on the login shell's PATH is the fake, as an install in
  // ~/.local/bin would be
  if (!write_claude_command(home_ / ".local/bin", VANTORY_FAKE_CLAUDE, options_.claude_env)) {
    ADD_FAILURE() << "cannot write " << (home_ / ".local/bin/claude") << " with the settings given";
  }
  std::ofstream(home_ / ".profile") << "PATH=\"$HOME/.local/bin:$PATH\"\nexport PATH\n";
  if (options_.prepare) options_.prepare(home_);
  // The driver is the program's parent and reaps it: this script keeps the
  // program's exit status for the test.
  const fs::path part = status_file_.string() + ".part";
  std::ofstream(launcher_) << "#!/bin/sh\n"
                           << testing_support::sh_quote(program_path(options_)) << " \"$@\"\n"
                           << "echo $? > " << testing_support::sh_quote(part) << " && mv "
                           << testing_support::sh_quote(part) << ' ' << testing_support::sh_quote(status_file_)
                           << '\n';
  fs::permissions(launcher_, fs::perms::owner_all);
}

Window::~Window() {
  if (!ended_) (void)end();
  driver_.reset();
  scope_.reset();
}

std::vector<std::string> Window::environment() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // nothing of the test's own product settings, HOME or tmux reaches the program
    if (name.starts_with("VANTORY_") || name.starts_with("XDG_") || name == "TMUX" || name == "TMUX_PANE") continue;
    vars[name] = entry.substr(eq + 1);
  }
  vars["HOME"] = home_.string();
  vars["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  vars["XDG_DATA_HOME"] = (home_ / ".local/share").string();
  vars["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  vars["XDG_STATE_HOME"] = (home_ / ".local/state").string();
  vars["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  vars["TMUX_TMPDIR"] = (root_ / "tmux").string();  // the keeper's tmux server is the run's own
  // the temporary files of the program, its engine and their children (the
  // engine's MCP configuration folder among them) are the run's own too
  vars["TMPDIR"] = (root_ / "tmp").string();
  // The marker root is the run's own (and absent): the start's and the exit's
  // sweeps never reach the markers of the machine's own application.
  vars["VANTORY_TARNHOOK_DIR"] = (root_ / "tarnhook").string();
  vars["GDK_BACKEND"] = "x11";
  // No WEBKIT_DISABLE_COMPOSITING_MODE here: an agent's browser view
  // composites as it does for a person (the interface does not on a display
  // without a GPU, unless the window asks: Options::composited).
  vars["NO_AT_BRIDGE"] = "1";
  vars["SHELL"] = "/bin/sh";  // a quick login shell for the PATH step
  // The suppressions match library names, which need no symbols. Symbolizing
  // at exit made the sanitizer read the program's whole symbol and line
  // tables for the first frame of the first suppressed leak, about 0.9 s of
  // CPU per window; a report's frames are named afterwards instead
  // (sanitizer_report, keep_logs).
  vars["LSAN_OPTIONS"] =
      "suppressions=" + std::string(VANTORY_TESTING_DIR) + "/lsan_gtk.supp:print_suppressions=0:symbolize=0";
  for (const auto& [name, value] : options_.env) {
    if (value == "<unset>") vars.erase(name);
    else vars[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

webdriver::Result<void> Window::open() {
  if (!scope_->refused.empty()) return std::unexpected(webdriver::Error{"unavailable", scope_->refused, 0});
  if (session_ && session_->open())
    return std::unexpected(webdriver::Error{"session not created", "the window is open already", 0});
  if (!driver_) {
    webdriver::Driver::Options driver_options;
    driver_options.environment = environment();
    driver_options.log = root_ / "driver.log";
    auto driver = webdriver::Driver::start(driver_options);
    if (!driver) return std::unexpected(driver.error());
    driver_.emplace(std::move(*driver));
  }
  program_pid_ = -1;
  std::error_code ec;
  fs::remove(status_file_, ec);
  session_.reset();
  std::vector<std::string> args{"--automation"};
  if (options_.composited) args.emplace_back("--automation-composited");
  auto session = webdriver::Session::create(driver_->port(), {launcher_.string(), std::move(args)},
                                            options_.session_wait);
  if (!session) return std::unexpected(session.error());
  session_.emplace(std::move(*session));
  const fs::path program = program_path(options_);
  for (const pid_t pid : descendants_of(driver_->pid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) {
      program_pid_ = pid;
      program_started_ = testing_support::start_time(pid);
      break;
    }
  }
  if (program_pid_ < 0) return std::unexpected(webdriver::Error{"driver", "the program's process was not found", 0});
  return {};
}

fs::path Window::log_path() const { return home_ / ".config/com.vantory/logs/vantory.log"; }

std::string Window::log() const { return slurp(log_path()); }

std::string Window::driver_log() const { return slurp(root_ / "driver.log"); }

webdriver::Result<fs::path> Window::keep_screenshot(std::string_view name) {
  if (!session_ || !session_->open()) return std::unexpected(webdriver::Error{"invalid session id", "no session", 0});
  webdriver::Result<std::string> png = std::unexpected(webdriver::Error{"unavailable", "the display did not open", 0});
  if (options_.composited) {
    png = session_->screenshot();
  } else if (auto shown = display_png()) {
    png = std::move(*shown);
  }
  if (!png) return std::unexpected(png.error());
  const fs::path path = artefacts_dir() / (std::string(name) + ".png");
  std::ofstream(path, std::ios::binary) << *png;
  return path;
}

void Window::keep_logs(std::string_view name) const {
  const fs::path dir = artefacts_dir();
  std::ofstream(dir / (std::string(name) + ".vantory.log"), std::ios::binary) << symbolized(log());
  std::ofstream(dir / (std::string(name) + ".driver.log"), std::ios::binary) << driver_log();
}

std::string Window::tmux_line() const {
  return "TMUX_TMPDIR=" + testing_support::sh_quote(root_ / "tmux") + " tmux -L vantory ";
}

bool Window::set_claude_env(const std::map<std::string, std::string>& settings) {
  return write_claude_command(home_ / ".local/bin", VANTORY_FAKE_CLAUDE, settings);
}

std::vector<pid_t> Window::engine_pids() const {
  return pids_in(sh_out(tmux_line() + "list-panes -a -F '#{pane_pid}'"));
}

std::optional<int> Window::quit(Millis limit) {
  std::optional<int> status;
  if (program_pid_ > 0) {
    // the driver's child, not ours: once it has ended its pid may be another's
    (void)testing_support::signal_if_same(program_pid_, program_started_, SIGTERM);
    if (testing_support::eventually([&] { return fs::exists(status_file_); }, limit)) {
      status = std::atoi(slurp(status_file_).c_str());
    }
    program_pid_ = -1;
  }
  // the driver finds its browser gone; deleting the session ends what it kept
  if (session_) (void)session_->end(Millis{10000});
  last_status_ = status;
  return status;
}

void Window::stop_engine(Millis limit) {
  const std::string tmux = tmux_line();
  std::vector<pid_t> pids = engine_pids();
  for (const pid_t server : pids_in(sh_out(tmux + "display-message -p '#{pid}'"))) pids.push_back(server);
  if (pids.empty()) return;
  (void)sh_out(tmux + "kill-server");
  (void)wait_gone(pids, limit);
}

Ended Window::end(Millis limit) {
  Ended ended;
  if (ended_) return ended;
  ended_ = true;
  if (session_ && session_->open()) (void)quit(limit);
  ended.program_status = last_status_;
  stop_engine(limit);
  if (driver_) (void)driver_->stop();
  // whatever is still running now was left behind; WebKit's web and network
  // processes end by themselves once the program's connection to them is
  // gone, which a busy machine can take seconds to get to, so while only
  // they are left they have longer
  std::set<pid_t> spare(scope_->spare.begin(), scope_->spare.end());
  const auto since = Clock::now();
  std::vector<pid_t> left;
  for (;;) {
    left.clear();
    for (const pid_t pid : descendants_of(::getpid())) {
      if (!spare.contains(pid) && testing_support::running(static_cast<std::uint32_t>(pid))) left.push_back(pid);
    }
    if (left.empty()) break;
    const bool only_webkit = std::all_of(left.begin(), left.end(), webkit_helper);
    if (Clock::now() - since >= (only_webkit ? kWebKitEndWithin : kLeftEndWithin)) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const pid_t pid : left) ended.killed.push_back(std::to_string(pid) + " " + command_line(pid));
  (void)testing_support::end_children(Millis{10000}, scope_->spare);
  return ended;
}

// ---- the fixture ------------------------------------------------------------------

std::string WindowTest::test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "window";
}

void WindowTest::SetUp() {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  // what an earlier run of this test kept would be taken for this run's
  const fs::path dir = artefacts_dir();
  std::error_code ec;
  for (const char* suffix : {".png", ".vantory.log", ".driver.log"}) fs::remove(dir / (test_name() + suffix), ec);
}

Window* WindowTest::start(Options options) {
  window_ = std::make_unique<Window>(std::move(options));
  if (auto opened = window_->open(); !opened) {
    ADD_FAILURE() << "the window did not open: " << opened.error().describe() << "\n--- driver:\n"
                  << window_->driver_log() << "\n--- program:\n"
                  << window_->log();
    return nullptr;
  }
  return window_.get();
}

void WindowTest::TearDown() {
  if (!window_) return;
  const std::string name = test_name();
  if (HasFailure()) {
    if (auto kept = window_->keep_screenshot(name)) {
      std::fprintf(stderr, "window: screenshot kept as %s\n", kept->c_str());
    }
  }
  const Ended ended = window_->end();
  std::string killed;
  for (const std::string& line : ended.killed) killed += "\n  " + line;
  EXPECT_TRUE(ended.killed.empty()) << "left running at the end, killed:" << killed;
  // a sanitizer's report at the program's exit (a leak, a late thread's use
  // of freed memory) makes its status other than 0
  if (ended.program_status) {
    EXPECT_EQ(*ended.program_status, 0) << "the program's exit; its log from the first sanitizer line:\n"
                                        << sanitizer_report(window_->log());
  }
  if (HasFailure()) {
    window_->keep_logs(name);
    std::fprintf(stderr, "window: logs kept in %s as %s.*.log\n", artefacts_dir().c_str(), name.c_str());
  }
  window_.reset();
}

}  // namespace window_test
