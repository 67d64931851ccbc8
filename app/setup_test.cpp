// The setup sequence: the open-files limit, monitor placement, the fail-safe
// and the whole sequence over a recording application.
#include "app/setup.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include "app/agents_stand_in.hpp"
#include "app/build_facts.hpp"
#include "app/context/context.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace setup_test {

using testing_support::EnvGuard;
using testing_support::KitLogCapture;
using testing_support::RecordingApp;

constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

// ---- open-files limit ------------------------------------------------------------

TEST(FdLimit, TargetIsTheSmallestOfHardLimitCapAndPerProcessMaximum) {
  struct Case {
    shell::FdLimits current;
    std::int32_t per_process_max;
    std::optional<std::uint64_t> target;
  };
  const Case cases[] = {
      {{256, kUnlimited}, 24576, 8192},
      {{256, kUnlimited}, 4096, 4096},
      {{256, 1024}, 24576, 1024},
      {{256, kUnlimited}, 0, 8192},    // the maximum could not be read
      {{256, kUnlimited}, -1, 8192},   // nor a negative one
      {{8192, kUnlimited}, 24576, std::nullopt},
      {{65536, kUnlimited}, 24576, std::nullopt},  // never lowered
      {{1024, 1024}, 24576, std::nullopt},        // the hard limit is reached
      {{4096, kUnlimited}, 2048, std::nullopt},   // the maximum is below the soft limit
      {{8191, kUnlimited}, 24576, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current.soft << "/" << c.current.hard << " max " << c.per_process_max);
    EXPECT_EQ(shell::fd_limit_target(c.current, c.per_process_max), c.target);
  }
}

class ScriptedLimits : public shell::FdLimitOps {
 public:
  std::expected<shell::FdLimits, int> current = shell::FdLimits{256, 1024};
  std::int32_t maximum = 24576;
  std::expected<void, int> set_answer;
  std::vector<shell::FdLimits> sets;

  std::expected<shell::FdLimits, int> get() override { return current; }
  std::int32_t per_process_max() override { return maximum; }
  std::expected<void, int> set(shell::FdLimits limits) override {
    sets.push_back(limits);
    return set_answer;
  }
};

TEST(FdLimit, EachOutcomeLogsItsLine) {
  struct Case {
    std::expected<shell::FdLimits, int> current;
    std::expected<void, int> set_answer;
    std::string line;
    std::size_t sets;
  };
  const Case cases[] = {
      {shell::FdLimits{256, 1024}, {}, "[vantory] INFO fd_limit raised soft=256 -> 1024 hard=1024", 1},
      {shell::FdLimits{8192, 1048576}, {}, "[vantory] INFO fd_limit already sufficient soft=8192 hard=1048576", 0},
      {shell::FdLimits{1024, 1024}, {}, "[vantory] INFO fd_limit already sufficient soft=1024 hard=1024", 0},
      {std::unexpected(EPERM), {}, "[vantory] WARN fd_limit getrlimit failed: permission denied (os error 1)", 0},
      {shell::FdLimits{256, 1024}, std::unexpected(EPERM),
       "[vantory] WARN fd_limit setrlimit soft=256 -> 1024 failed: permission denied (os error 1)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedLimits ops;
    ops.current = c.current;
    ops.set_answer = c.set_answer;
    KitLogCapture lines;
    shell::raise_fd_limit(ops);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(ops.sets.size(), c.sets);
    if (c.sets == 1) {
      EXPECT_EQ(ops.sets[0], (shell::FdLimits{1024, 1024}));
    }
  }
}

// The process's own limits, in a child started with soft 256 and hard 1024
// (as prlimit --nofile=256:1024 would start it).
TEST(FdLimit, TheProcessLimitIsRaisedToItsHardLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    struct rlimit limit {256, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    spawn_gate::install_log_sink([&](std::string_view line) {
      std::string text(line);
      text.push_back('\n');
      (void)!::write(fds[1], text.data(), text.size());
    });
    shell::SystemFdLimits ops;
    shell::raise_fd_limit(ops);
    struct rlimit after {};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(after.rlim_cur == 1024 && after.rlim_max == 1024 ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "[vantory] INFO fd_limit raised soft=256 -> 1024 hard=1024\n");
}

// ---- monitor placement -----------------------------------------------------------

api::Monitor monitor(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x,
                     std::int32_t y, double scale) {
  return api::Monitor{std::move(name), {w, h}, {x, y}, scale};
}

TEST(MonitorChoice, FragmentsInOrderThenGreatestScaleThenSmallestArea) {
  const std::vector<api::Monitor> two = {monitor("HDMI-1", 1920, 1080, 0, 0, 1.0),
                                         monitor("eDP-1", 2560, 1600, 1920, 0, 2.0)};
  struct Case {
    std::string want;
    std::vector<api::Monitor> monitors;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"hdmi", two, 0},
      {"EDP", two, 1},
      {"edp, hdmi", two, 1},  // the first fragment that matches wins
      {"hdmi,edp", two, 0},
      {" , ,Hdmi ", two, 0},  // empty fragments are skipped
      {"dp-1", two, 1},       // a substring of "edp-1", not of "hdmi-1"
      {"nothing,else", two, 1},  // no match: the greatest scale
      {"x", {monitor("A", 1920, 1080, 0, 0, 2.0), monitor("B", 1280, 800, 0, 0, 2.0)}, 1},  // then the smallest area
      {"x", {monitor("A", 1280, 800, 0, 0, 2.0), monitor("B", 1280, 800, 0, 0, 2.0)}, 0},   // then the first
      {"x", {monitor("A", 1920, 1080, 0, 0, 1.0004), monitor("B", 1280, 800, 0, 0, 1.0)}, 1},  // scales rounded
      {"unnamed", {monitor(std::nullopt, 1920, 1080, 0, 0, 1.0), monitor("unnamed-2", 1920, 1080, 0, 0, 1.0)}, 1},
      {"hdmi", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shell::choose_monitor(c.want, c.monitors), c.chosen);
  }
}

TEST(MonitorChoice, TheWindowIsCentredOrPutAtTheTopLeftCorner) {
  struct Case {
    api::Monitor monitor;
    api::Size window;
    api::Position position;
  };
  const Case cases[] = {
      {monitor("A", 1920, 1080, 0, 0, 1), {1000, 600}, {460, 240}},
      {monitor("A", 1920, 1080, 1920, -200, 1), {1001, 601}, {1920 + 459, -200 + 239}},  // halved toward zero
      {monitor("A", 1280, 800, 100, 50, 1), {1830, 1116}, {100, 50}},  // larger: the top-left corner
      {monitor("A", 1280, 800, -1280, 0, 1), {1280, 900}, {-1280, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::centred_position(c.monitor, c.window), c.position);
  }
}

TEST(MonitorChoice, TheLineListsNamesSizesAndScales) {
  const std::vector<api::Monitor> monitors = {monitor("HDMI-1", 1920, 1080, 0, 0, 1.0),
                                              monitor(std::nullopt, 800, 600, 0, 0, 1.25),
                                              monitor("odd \"name\"", 2560, 1600, 0, 0, 2.0)};
  EXPECT_EQ(shell::monitor_line("hdmi", monitors),
            "[vantory] INFO window.monitor want=hdmi available=[\"HDMI-1\", \"odd \\\"name\\\"\"] "
            "sizes=[1920x1080, 800x600, 2560x1600] scales=[1000, 1250, 2000]");
  EXPECT_EQ(shell::monitor_line("x", {}), "[vantory] INFO window.monitor want=x available=[] sizes=[] scales=[]");
}

TEST(MonitorPlacement, EachFailureEndsThePlacementWithItsLine) {
  struct Case {
    std::string name;
    std::function<void(testing_support::FakeWindow&)> arrange;
    std::vector<std::string> lines;  // after the monitor line, where there is one
    std::optional<api::Position> moved;
  };
  const std::vector<api::Monitor> one = {monitor("HDMI-1", 1920, 1080, 100, 0, 1.0)};
  const std::string listed =
      "[vantory] INFO window.monitor want=hdmi available=[\"HDMI-1\"] sizes=[1920x1080] scales=[1000]";
  const Case cases[] = {
      {"enumerate",
       [](auto& w) { w.fail("available_monitors", "no display"); },
       {"[vantory] WARN window.monitor enumerate_failed err=no display"},
       std::nullopt},
      {"none",
       [](auto& w) { w.set_monitors({}); },
       {"[vantory] INFO window.monitor want=hdmi available=[] sizes=[] scales=[]",
        "[vantory] WARN window.monitor no_match want=hdmi available=[]"},
       std::nullopt},
      {"outer",
       [&](auto& w) { w.fail("outer_size", "gone"); },
       {listed, "[vantory] WARN window.monitor outer_size_failed"},
       std::nullopt},
      {"move",
       [&](auto& w) { w.fail("set_position", "refused"); },
       {listed, "[vantory] WARN window.monitor set_position_failed err=refused"},
       std::nullopt},
      {"placed", [](auto&) {}, {listed, "[vantory] INFO window.monitor placed want=hdmi x=560 y=240 w=1000 h=600"},
       api::Position{560, 240}},
      {"inner fails: the outer size",
       [](auto& w) { w.fail("inner_size", "no"); },
       {listed, "[vantory] INFO window.monitor placed want=hdmi x=560 y=240 w=1000 h=600"},
       api::Position{560, 240}},
      {"implausible outer: the inner size",
       [](auto& w) { w.set_outer({1u << 31, 600}); },
       {listed, "[vantory] WARN window.monitor outer_size_implausible w=2147483648 h=600 using_inner w=900 h=500",
        "[vantory] INFO window.monitor placed want=hdmi x=610 y=290 w=900 h=500"},
       api::Position{610, 290}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeWindow window("main");
    window.set_monitors(one);
    window.set_outer({1000, 600});
    window.set_inner({900, 500});
    c.arrange(window);
    KitLogCapture lines;
    shell::place_on_monitor(window, "hdmi");
    EXPECT_EQ(lines.lines(), c.lines);
    if (c.moved) {
      EXPECT_EQ(window.position(), *c.moved);
    } else {
      EXPECT_EQ(window.position(), (api::Position{0, 0}));
    }
  }
}

// ---- the whole setup ----------------------------------------------------------------

struct RecordingHooks : shell::SettingsHooks {
  void load_settings(api::App&) override { spawn_gate::log_line("step settings"); }
  void start_updates(api::App&) override { spawn_gate::log_line("step updates"); }
};

class Setup : public testing::Test {
 protected:
  Setup() {
    context_.config.identifier = "com.vantory";
    context_.package.version = app_context::SemVer{0, 11, 0, "", ""};
  }

  // Options whose outside effects are scripted; the fail-safe waits `delay`.
  shell::SetupOptions options(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    shell::SetupOptions o;
    o.open_log = [] {
      spawn_gate::log_line("step log");
      return shell::ContextResult<>{};
    };
    o.fd_limits = std::make_shared<ScriptedLimits>();
    o.reconcile_path = [] { spawn_gate::log_line("step path"); };
    o.agents = [] {
      static constexpr std::string_view kNames[] = {"gui_send"};
      api::Plugin plugin = shell::agents_stand_in(kNames);
      plugin.setup = [](api::App&) -> api::Result<> {
        spawn_gate::log_line("step agents");
        return {};
      };
      return plugin;
    };
    o.settings = std::make_shared<RecordingHooks>();
    o.install_native_hooks = [this](api::App&, api::NativeWebview webview) { hooked_ = webview.handle; };
    o.fail_safe_delay = delay;
    o.fail_safe_done = [done = done_] {
      std::lock_guard lock(done->mutex);
      ++done->count;
      done->changed.notify_all();
    };
    return o;
  }

  // Waits until `count` fail-safe threads have ended.
  bool fail_safe_ended(int count = 1) {
    std::unique_lock lock(done_->mutex);
    return done_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return done_->count >= count; });
  }
  int fail_safes_ended() {
    std::lock_guard lock(done_->mutex);
    return done_->count;
  }

  app_context::AppContext context_;
  struct Done {
    std::mutex mutex;  // guards count
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  void* hooked_ = nullptr;
  EnvGuard label_{"WINDOW_LABEL", std::nullopt};
  EnvGuard monitor_{"WINDOW_MONITOR", std::nullopt};
};

TEST_F(Setup, StepsRunInOrderAndPrepareTheMainWindow) {
  RecordingApp app(context_);
  auto main = app.add_window("main");
  int marker = 0;
  main->set_native(api::NativeWebview{&marker});
  main->set_visible(true);
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  ASSERT_TRUE(fail_safe_ended());

  std::vector<std::string> got = lines.lines();
  std::erase_if(got, [](const std::string& l) { return l.find("window.mode") != std::string::npos; });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "step log",
                     "[vantory] INFO start flavor=stable identifier=com.vantory version=0.11.0 commit=" +
                         std::string(shell::kBuildCommit) + " socket=vantory clone_dir=.vantory",
                     "[vantory] INFO fd_limit raised soft=256 -> 1024 hard=1024",
                     "step path",
                     "step agents",
                     "step settings",
                     "step updates",
                 }));
  EXPECT_EQ(app.plugin_names(), std::vector<std::string>{"agents"});
  EXPECT_EQ(main->current_title(), "Vantory");
  EXPECT_EQ(app.restores(), (std::vector<RecordingApp::Restore>{
                                {"main", api::kStateSize | api::kStatePosition | api::kStateMaximized |
                                             api::kStateDecorations | api::kStateFullscreen}}));
  // the native hooks wait for the main thread
  EXPECT_EQ(hooked_, nullptr);
  EXPECT_EQ(app.pump(), 1u);
  EXPECT_EQ(hooked_, &marker);
}

TEST_F(Setup, TheTitleCarriesTheWindowLabelUnchanged) {
  for (const std::optional<std::string>& label :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" dev 2 ")}) {
    EXPECT_EQ(shell::main_title(label), label && !label->empty() ? "Vantory — " + *label : "Vantory");
  }
  EnvGuard label("WINDOW_LABEL", " second ");
  RecordingApp app(context_);
  auto main = app.add_window("main");
  main->set_visible(true);
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  ASSERT_TRUE(fail_safe_ended());
  EXPECT_EQ(main->current_title(), "Vantory —  second ");
}

TEST_F(Setup, WithoutAMainWindowTheWindowStepsAreSkipped) {
  RecordingApp app(context_);
  auto other = app.add_window("other");
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  EXPECT_TRUE(app.restores().empty());
  EXPECT_EQ(app.queued(), 0u);
  EXPECT_TRUE(other->calls().empty());
  EXPECT_EQ(fail_safes_ended(), 0);

  // nor when "main" does not show a web view
  RecordingApp app2(context_);
  auto plain = app2.add_window("main");
  plain->set_webview_window(false);
  ASSERT_TRUE(shell::shell_setup(app2, options()).has_value());
  EXPECT_TRUE(app2.restores().empty());
  EXPECT_TRUE(plain->calls().empty());
}

TEST_F(Setup, FailuresAreLoggedAndTheSetupGoesOn) {
  context_.config.identifier = "com.vantory.nightly";
  RecordingApp app(context_);
  auto main = app.add_window("main");
  main->set_visible(true);
  main->fail("set_title", "no title");
  app.fail_registration("agents", "setup refused");
  app.fail_restore("no saved state");
  app.fail_run_on_main("loop gone");
  shell::SetupOptions o = options();
  o.open_log = [] { return shell::ContextResult<>(std::unexpected(shell::ContextError{"create logs dir", {"x"}})); };
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, o).has_value());
  ASSERT_TRUE(fail_safe_ended());
  for (const std::string& line : {
           std::string("[vantory] WARN file logging disabled: create logs dir: x"),
           std::string("[vantory] WARN flavor/identifier mismatch: built 'com.vantory' but config "
                       "'com.vantory.nightly'; did run-nightly forget --features nightly?"),
           std::string("[vantory] ERROR shell.plugin-init-failed app=agents err=setup refused"),
           std::string("[vantory] WARN restore_state failed: no saved state"),
           std::string("[vantory] WARN could not install native main-thread hooks: loop gone"),
       }) {
    EXPECT_EQ(lines.matching(line).size(), 1u) << line;
  }
  EXPECT_TRUE(app.plugin_names().empty());
  EXPECT_EQ(lines.matching("step settings").size(), 1u);
}

TEST_F(Setup, AMonitorIsChosenOnlyForAWantThatIsNotBlank) {
  int runs = 0;
  for (const char* want : {"", "  \t "}) {
    EnvGuard monitor_want("WINDOW_MONITOR", want);
    RecordingApp app(context_);
    auto main = app.add_window("main");
    main->set_visible(true);
    KitLogCapture lines;
    ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
    ASSERT_TRUE(fail_safe_ended(++runs));
    EXPECT_TRUE(lines.matching("window.monitor").empty());
    const auto calls = main->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "available_monitors"), 0);
  }
}

TEST_F(Setup, AMonitorWantIsTrimmedAndPlacesTheWindow) {
  EnvGuard want("WINDOW_MONITOR", "  nowhere, hdmi ");
  RecordingApp app(context_);
  auto main = app.add_window("main");
  main->set_visible(true);
  main->set_outer({1000, 600});
  main->set_monitors({monitor("HDMI-1", 1920, 1080, 0, 0, 1.0), monitor("eDP-1", 1280, 800, 1920, 0, 2.0)});
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  ASSERT_TRUE(fail_safe_ended());
  EXPECT_EQ(lines.matching("window.monitor placed"),
            std::vector<std::string>{"[vantory] INFO window.monitor placed want=nowhere, hdmi x=460 y=240 w=1000 h=600"});
  EXPECT_EQ(main->position(), (api::Position{460, 240}));
}

TEST_F(Setup, TheFailSafeIsSilentWhenThePageRevealedTheWindow) {
  RecordingApp app(context_);
  auto main = app.add_window("main");
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, options(std::chrono::milliseconds(200))).has_value());
  main->set_visible(true);  // as shell_reveal_window would, within the delay
  ASSERT_TRUE(fail_safe_ended());
  EXPECT_TRUE(lines.matching("fail-safe").empty());
  const auto calls = main->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 0);
}

TEST_F(Setup, TheFailSafeRevealsAHiddenWindow) {
  RecordingApp app(context_);
  auto main = app.add_window("main");
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  ASSERT_TRUE(fail_safe_ended());
  EXPECT_EQ(lines.matching("fail-safe"),
            std::vector<std::string>{"[vantory] WARN frontend did not reveal window in time; revealed via fail-safe "
                                     "mode=normal outcome=shownFocused"});
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->focused());
}

TEST_F(Setup, TheFailSafeEndsSilentlyWhenItCannotAsk) {
  RecordingApp app(context_);
  auto main = app.add_window("main");
  main->fail("is_visible", "gone");
  KitLogCapture lines;
  ASSERT_TRUE(shell::shell_setup(app, options()).has_value());
  ASSERT_TRUE(fail_safe_ended());
  EXPECT_TRUE(lines.matching("fail-safe").empty());
  EXPECT_FALSE(main->visible());
}

// An application that ends within the delay is never reached again: the
// waiting fail-safe ends at once, asking nothing (it used to wake on the
// freed application).
TEST_F(Setup, TheFailSafeOfAnApplicationThatEndedReachesNothing) {
  std::shared_ptr<testing_support::FakeWindow> main;
  {
    RecordingApp app(context_);
    main = app.add_window("main");
    ASSERT_TRUE(shell::shell_setup(app, options(std::chrono::seconds(30))).has_value());
    EXPECT_EQ(fail_safes_ended(), 0);
  }
  ASSERT_TRUE(fail_safe_ended()) << "the fail-safe still waits on an application that ended";
  const auto calls = main->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "is_visible"), 0);
  EXPECT_FALSE(main->visible());
}

// Step 1 as the program runs it: "vantory.log" in the install's log
// directory receives every later line. In a child, whose standard error the
// redirect takes.
TEST_F(Setup, TheLogFileInTheLogDirectoryReceivesTheLinesThatFollow) {
  testing_support::TempDir config;
  EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", config.path().string());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RecordingApp app(context_);
    shell::SetupOptions o = options();
    o.open_log = nullptr;
    (void)shell::shell_setup(app, o);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(config.path() / "com.vantory" / "logs" / "vantory.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(first.starts_with("[vantory] INFO start flavor=stable identifier=com.vantory version=0.11.0 ")) << first;
  EXPECT_EQ(second, "[vantory] INFO fd_limit raised soft=256 -> 1024 hard=1024");
}

}  // namespace setup_test
