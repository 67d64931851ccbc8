// The entry: the uninstall mode and its arguments, the builder's order, the
// context thread's stack.
#include "app/run.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/context/context.hpp"
#include "app/uninstall_mode.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace run_test {

using testing_support::KitLogCapture;
using testing_support::RecordingApp;

TEST(UninstallArgs, OnlyTheExactFlagAfterTheProgramNameSelectsTheMode) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<shell::UninstallMode> mode;
  };
  // The first argument counts as the program name, so a list holding just the flags selects
  // nothing, and neither does an empty list. The flags may come in either order with unknown words
  // between them, but must match exactly: "--uninstall-cleanup=1" and the upper-case form are
  // ignored. "--remove-distro" means nothing alone, and "--remove-distro=yes" leaves the mode on
  // with its value false.
  const Case cases[] = {
      {{"vantory"}, std::nullopt},
      {{"vantory", "--uninstall-cleanup"}, shell::UninstallMode{false}},
      {{"vantory", "--uninstall-cleanup", "--remove-distro"}, shell::UninstallMode{true}},
      {{"vantory", "--remove-distro", "x", "--uninstall-cleanup"}, shell::UninstallMode{true}},
      {{"vantory", "--remove-distro"}, std::nullopt},
      {{"vantory", "--uninstall-cleanup=1"}, std::nullopt},
      {{"vantory", "--UNINSTALL-CLEANUP"}, std::nullopt},
      {{"vantory", "--uninstall-cleanup", "--remove-distro=yes"}, shell::UninstallMode{false}},
      {{"--uninstall-cleanup"}, std::nullopt},
      {{"--uninstall-cleanup", "--remove-distro"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the argument list to a failure's message, since all the cases share one expectation
    // line.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(shell::uninstall_mode_from_args(c.args), c.mode);
  }
}

// A clean-up whose steps the test scripts.
class ScriptedCleanup : public uninstall::CleanupOps {
 public:
  bool keeper = false;
  // A default-made expected holds success, so removal succeeds unless a test stores an error here.
  std::expected<void, std::string> keeper_removal;
  bool keeper_present() override { return keeper; }
  std::expected<void, std::string> remove_keeper() override { return keeper_removal; }
  bool distro_present() override { return false; }
  std::expected<bool, std::string> stop_engine() override { return false; }
  std::expected<void, std::string> remove_distro() override { return {}; }
};

TEST(UninstallMode, WithoutAppdataWritesItsTwoLinesAndExitsZero) {
  KitLogCapture lines;
  shell::UninstallEnv env;  // no APPDATA; the system clean-up of this platform
  EXPECT_EQ(shell::run_uninstall_mode(shell::UninstallMode{true}, env), 0);
  // Both lines are required and no more: the start line with the flag as given, then the report.
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "[vantory] INFO uninstall.cleanup_start remove_distro=true");
  // The duration differs from run to run, so the comparison stops just before its number.
  EXPECT_TRUE(got[1].starts_with("[vantory] INFO uninstall.cleanup keeper=absent distro=kept dur_ms=")) << got[1];
}

TEST(UninstallMode, AFailedStepExitsOne) {
  KitLogCapture lines;
  shell::UninstallEnv env;
  // Starts as a path because none is the value expected later: if the hook were not called,
  // "unset" would still be here and the check would fail.
  std::optional<std::filesystem::path> root_seen = std::filesystem::path("unset");
  env.cleanup = [&](const std::optional<std::filesystem::path>& root) {
    root_seen = root;
    auto ops = std::make_unique<ScriptedCleanup>();
    // The keeper has to be reported present, or the scripted removal error below would have
    // nothing to apply to.
    ops->keeper = true;
    ops->keeper_removal = std::unexpected(std::string("schtasks failed"));
    return ops;
  };
  // Names the platform outright, so the scripted steps run under the Windows value whatever system
  // runs the test.
  env.platform = uninstall::Platform::Windows;
  EXPECT_EQ(shell::run_uninstall_mode(shell::UninstallMode{false}, env), 1);
  EXPECT_EQ(root_seen, std::nullopt);
  EXPECT_EQ(lines.matching("uninstall.cleanup_start remove_distro=false").size(), 1u);
  const auto report = lines.matching("uninstall.cleanup keeper=");
  // One report line is still written after the failure; its level rises from INFO to WARN and the
  // keeper reads "failed", matching the exit status of 1.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with("[vantory] WARN uninstall.cleanup keeper=failed distro=kept dur_ms=")) << report[0];
}

// A file that is missing or cannot be opened gives an empty string, which then fails the check on
// how the log starts.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// With APPDATA the mode's lines go to the log file under it; run in a child,
// whose standard error the redirect takes.
TEST(UninstallMode, WithAppdataTheLinesGoToItsLogFile) {
  testing_support::TempDir appdata;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    shell::UninstallEnv env;
    env.appdata = appdata.path();
    std::optional<std::filesystem::path> root;
    env.cleanup = [&](const std::optional<std::filesystem::path>& r) {
      // Kept for the check after the run: the clean-up must be given the application's own folder
      // under APPDATA, not APPDATA itself.
      root = r;
      return std::make_unique<ScriptedCleanup>();
    };
    // The child leaves through _exit, which skips destructors and exit handlers, so the temporary
    // folder and the test framework's state stay with the parent. Status 7 tells a wrong root
    // apart from the mode's own 0 and 1.
    const int status = shell::run_uninstall_mode(shell::UninstallMode{false}, env);
    ::_exit(root == appdata.path() / "com.vantory" ? status : 7);
  }
  int status = 0;
  // Waiting for the child comes before reading the log, so its lines have been written by then.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status has meaning only after a normal exit; a child ended by a signal stops the test
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = read(appdata.path() / "com.vantory" / "logs" / "vantory.log");
  EXPECT_TRUE(log.starts_with("[vantory] INFO uninstall.cleanup_start remove_distro=false\n"
                              "[vantory] INFO uninstall.cleanup keeper=absent distro=kept dur_ms="))
      << log;
}

TEST(UninstallMode, ALogDirectoryThatCannotBeMadeOnlyDisablesTheFile) {
  testing_support::TempDir appdata;
  // A plain file takes the name the log's parent folder needs, so making the logs directory fails.
  // The stream is a temporary and closes at the end of the statement.
  std::ofstream(appdata.path() / "com.vantory") << "a file, not a folder";
  KitLogCapture lines;
  shell::UninstallEnv env;
  env.appdata = appdata.path();
  env.cleanup = [](const std::optional<std::filesystem::path>&) { return std::make_unique<ScriptedCleanup>(); };
  // Losing the log file does not count as a failed step, so the status stays 0.
  EXPECT_EQ(shell::run_uninstall_mode(shell::UninstallMode{false}, env), 0);
  const auto got = lines.lines();
  // Three lines: the warning about the file first, then the usual start and report lines, which
  // still reach the log capture.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "[vantory] WARN file logging disabled: create logs dir: not a directory (os error 20)");
}

TEST(Builder, ConfiguresPluginsInOrderAndTheShellsCommands) {
  shell::RunConfig config;
  config.extra_plugins.push_back(api::Plugin{"test-extra", {}, {}, {}, {}});
  config.updater = [] { return std::optional<api::Plugin>(api::Plugin{"updater", {}, {}, {}, {}}); };
  api::Builder builder = shell::make_builder(config);
  std::vector<std::string> names;
  for (const api::Plugin& plugin : builder.plugins) names.push_back(plugin.name);
  // The updater's plug-in stands before the extra one although the config got them the other way
  // round: the builder sets the order.
  EXPECT_EQ(names, (std::vector<std::string>{"opener", "dialog", "clipboard-manager", "updater", "test-extra"}));
  // Calling an empty std::function throws, so the hooks are checked before the calls below use
  // them.
  ASSERT_TRUE(builder.menu && builder.on_menu_event && builder.on_window_event && builder.setup && builder.invoke);

  // before the platform hands over the application, a shell command is refused, others are not taken
  auto early = testing_support::make_call("log_event", R"({"level":"info","event":"e","detail":""})");
  // True says that the command belongs to the shell, not that it worked: the call is taken and
  // answered with an error. For an unknown name the answer is false and the call is left to
  // others.
  EXPECT_TRUE(builder.invoke(early.invocation));
  ASSERT_EQ(early.box->answers().size(), 1u);
  EXPECT_EQ(early.box->answers()[0].text, "log_event: the shell is not set up yet");
  auto unknown = testing_support::make_call("nothing");
  EXPECT_FALSE(builder.invoke(unknown.invocation));

  app_context::AppContext context;
  context.config.product_name = "Vantory";
  RecordingApp app(context);
  // The builder first meets the application here. The same log_event that was refused above
  // succeeds below without the setup hook having run.
  const auto menu = builder.menu(app);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->submenus.front().title, "Vantory");
  KitLogCapture lines;
  auto call = testing_support::make_call("log_event", R"({"level":"info","event":"e","detail":""})");
  EXPECT_TRUE(builder.invoke(call.invocation));
  // The page's event "e" is logged as "ui.e" at the level it asked for, and its empty detail adds
  // nothing to the line.
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[vantory] INFO ui.e"});

  // the menu listener closes, the window listener never does
  auto main = app.add_window("main");
  builder.on_window_event(app, *main, api::WindowEvent::CloseRequested);
  EXPECT_TRUE(main->calls().empty());
  builder.on_menu_event(app, "shell:close-window");
  // The listener asks whether the window has the focus before it closes it, so both calls are
  // recorded, in that order.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"is_focused", "close"}));
}

TEST(Builder, WithoutAnUpdaterHookNoUpdaterPluginIsRegistered) {
  // A default config has an empty updater hook; the list must then close up to the three fixed
  // plug-ins, with no blank entry.
  api::Builder builder = shell::make_builder(shell::RunConfig{});
  std::vector<std::string> names;
  for (const api::Plugin& plugin : builder.plugins) names.push_back(plugin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"opener", "dialog", "clipboard-manager"}));
}

TEST(ContextThread, RunsOnAThreadWithTheStackAskedFor) {
  // Stays 0 if the thread's attributes cannot be read, which makes the size check below fail
  // instead of passing unnoticed.
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = ::pthread_self();
  // The work may write to these locals by reference because the call waits for the thread to end.
  const auto ran = shell::run_on_own_stack([&] {
    other_thread = !::pthread_equal(caller, ::pthread_self());
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &stack);
      ::pthread_attr_destroy(&attr);
    }
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(other_thread);
  // At least, not exactly: a system may give a thread more stack than was asked for.
  EXPECT_GE(stack, shell::kContextStackBytes);

  // The refusal comes back as an error value, with no exception to catch.
  const auto refused = shell::run_on_own_stack([] {}, 1);  // below the system's least stack
  EXPECT_FALSE(refused.has_value());
}

}  // namespace run_test
