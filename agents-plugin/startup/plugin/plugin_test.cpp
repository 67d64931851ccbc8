// The plug-in's registration, managed state and workspace file placement,
// with the recording application in a HOME of the test's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resume.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "app/context/permissions.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/owners/claims.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace agents_plugin_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using startup_support::quick_options;
using testing_support::RecordingApp;

// HOME, tmux server and PATH of the test's own, the XDG configuration folder under HOME.
struct Home : startup_support::World {
  // Takes its folder name from the bundle identifier, so it is a sibling of the folder current()
  // lives in. The placement under test is therefore a move between directories, and the target's
  // parent may not exist beforehand.
  fs::path legacy() const { return home.path() / ".config" / std::string(kit::kBundleIdentifier) / "agents.json"; }
  fs::path current() const { return home.path() / ".config/vantory/apps/agents/agents.json"; }
};

// The parents are made first because an output stream does not create folders. The stream is a
// temporary, so the text is flushed and the file closed when the statement ends; code that runs
// next can read it at once. An existing file is replaced.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A missing file and an empty one both give an empty string. Comparing the result with non-empty
// text therefore also proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The name is a common prefix: it also catches the "-both" and "-skipped" lines. An empty result
// thus means that none of these outcomes was logged, and a full comparison of the list rules out a
// second line.
std::vector<std::string> placement_lines(const LogCapture& logs) { return logs.matching("workspace.migrate-path"); }

TEST(AgentsPlugin, InitHandsEveryCommandToTheDispatcherAndTakesNoOther) {
  // The plug-in is built before there is an application or a HOME of the test's own, so that the
  // refusal below can be seen on an instance whose setup has not run.
  api::Plugin plugin = agents_plugin::init(quick_options());
  EXPECT_EQ(plugin.name, "agents");
  ASSERT_TRUE(plugin.setup);
  // Before its setup the plug-in takes nothing: it has no application yet.
  auto early = testing_support::make_call("plugin:agents|gui_send");
  EXPECT_FALSE(plugin.invoke(early.invocation));
  Home home;
  IN_NETNS({
    RecordingApp app;
    ASSERT_TRUE(plugin.setup(app));
    for (std::string_view command : app_context::agents_commands()) {
      // Taking a command and answering it are checked apart: invoke() says whether the plug-in
      // claims the name, and the wait says that an answer came. What the answer holds is not
      // looked at.
      auto call = testing_support::make_call("plugin:agents|" + std::string(command));
      ASSERT_TRUE(plugin.invoke(call.invocation)) << command;
      EXPECT_TRUE(call.box->wait()) << command;
    }
    auto other = testing_support::make_call("plugin:agents|shell_app_info");
    EXPECT_FALSE(plugin.invoke(other.invocation));
  });
}

// Runs the same setup twice on one application. The second run must find the registered objects
// and leave them in place, which is checked by pointer and by a value planted in between (7, still
// 7 afterwards), while the start-up hook must run again, so its count ends at 2.
TEST(AgentsPlugin, SetupRegistersStateOnceAndRunsStartupEachTime) {
  Home home;
  RecordingApp app;
  int runs = 0;
  // Holds the address of the state from the hook's first run. The comparison in the hook means
  // something from the second run on, when a freshly made state would have another address.
  agents_plugin::AppState* seen = nullptr;
  agents_plugin::PluginOptions options = quick_options();
  // The hook captures the counter and the pointer by reference, so both are declared before the
  // plug-in that ends up holding the hook. The counter is a plain int read right after setup,
  // which relies on the hook having finished by the time setup returns.
  options.hooks.declare_instance = [&](api::App&, agents_plugin::AppState& state) {
    ++runs;
    if (!seen) seen = &state;
    EXPECT_EQ(&state, seen);
  };
  // The options are moved into the plug-in here, so a hook has to be set before this line to take
  // effect.
  api::Plugin plugin = agents_plugin::init(std::move(options));
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    const auto first = app.state<agents_plugin::AppState>();
    const auto runs_first = app.state<agents_plugin::command_run::CommandRuns>();
    ASSERT_TRUE(first);
    ASSERT_TRUE(runs_first);
    EXPECT_EQ(first.get(), seen);
    const auto dock = app.state<gui::ShellDock>();
    EXPECT_TRUE(std::dynamic_pointer_cast<gui::AppShellDock>(dock)) << "the shells go through the application's dock";

    first->store().newer_schema.store(7);
    ASSERT_TRUE(plugin.setup(app));
    EXPECT_EQ(app.state<agents_plugin::AppState>(), first);
    EXPECT_EQ(app.state<agents_plugin::command_run::CommandRuns>(), runs_first);
    EXPECT_EQ(app.state<gui::ShellDock>(), dock);
    EXPECT_EQ(first->store().newer_schema.load(), 7u);
    EXPECT_EQ(runs, 2);
  });
}

// Launches get the hooks of the data directory the state's install uses.
TEST(AgentsPlugin, SetupPutsTheClaudeHooksInstallerInTheLifeCycle) {
  Home home;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init(quick_options());
  // install_local() returns the path of the settings file alone. The script it needs is looked for
  // separately in the same folder, so an installer bound to another data directory fails on either
  // check.
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->life_cycle.hooks);
    const auto settings = state->life_cycle.hooks->install_local();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, home.data_dir() / std::string(claude_hooks::kSettingsName));
    EXPECT_TRUE(fs::is_regular_file(home.data_dir() / std::string(claude_hooks::kScriptName)));
  });
}

// A remote agent's preparation reaches the installed remote launch (which
// refuses a host without its base root) instead of answering "notBuilt".
TEST(AgentsPlugin, SetupInstallsTheRemoteLaunchPreparation) {
  Home home;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init(quick_options());
  // The exact error text carries this test. A missing remote launch would fail the preparation as
  // well, so checking only for a failure would not tell the two apart.
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->life_cycle.remote);
    launch_prep::AttachMeta meta;
    meta.project_id = "p";
    meta.host = launch_prep::HostConnection{};
    meta.host->host_id = "h1";
    meta.host->ssh_target = "box";
    auto prepared = launch_prep::prepare_clone_and_port(*state, "a1", meta);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), "host is not provisioned yet (probe/provision it before adding a remote agent)");
  });
}

// The setup registers the disk-usage store and the launch's resume; the
// start-up points the store at its file and restores the rows another run
// left there.
TEST(AgentsPlugin, StartupRestoresTheDiskUsageRowsAnEarlierRunWrote) {
  Home home;
  RecordingApp app;
  // The rows carry whole seconds since the epoch. One is stamped now and the other an hour
  // earlier; just "a1" is expected back, which is why the log line must read entries=2 restored=1.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  disk::SnapshotDoc doc{disk::kSchemaVersion, {}, {{"a1", "/clones/a1", {7}, 10, 20, now, 0},
                                                   {"old", "/clones/old", {8}, 1, 2, now - 3600, 0}}};
  // The file has to be in place before setup, because the start-up reads it from there.
  write(home.data_dir() / std::string(disk::kFileName), *disk::write_snapshot(doc));
  auto options = quick_options();
  // Set on top of the quick options so that the real restore runs in this test, whatever those
  // options carry for it.
  options.hooks.disk_snapshot = agents_plugin::restore_disk_snapshot;
  api::Plugin plugin = agents_plugin::init(std::move(options));
  // Opened before setup, since the line that counts the restored rows is logged during it.
  LogCapture logs;
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    const auto store = app.state<disk::DiskSnapshotStore>();
    ASSERT_TRUE(store);
    const auto rows = store->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at("a1").diverged_bytes, 10u);
    EXPECT_EQ(logs.matching("INFO disk_usage.snapshot_loaded schema=2 entries=2 restored=1").size(), 1u);
    // The store writes where it read from.
    store->remove("a1");
    const auto written = disk::read_snapshot(home.data_dir() / std::string(disk::kFileName));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->invalidations.at("a1").count, 1u);
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::dynamic_pointer_cast<gui::TranscriptSessionResume>(state->life_cycle.resume));
  });
}

// A reload of tmux.conf into a running server pushes the theme again.
TEST(AgentsPlugin, SetupMakesATmuxConfReloadPushTheTheme) {
  Home home;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init(quick_options());
  // The theme is set before the reload, so that the repush finds dark. The session is there to
  // have a server running, as the reload concerns a live one. The configuration file sets the
  // status line alone, so the border colour and VANTORY_THEME read back at the end come from the
  // repush and not from the file.
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->tmux_conf_reload.repush_theme);
    {
      std::lock_guard lock(state->theme_dark_mutex);
      state->theme_dark = true;
    }
    ASSERT_TRUE(testing_support::own_tmux({"new-session", "-d", "-s", "vantory-x1", "/bin/sleep 600"}));
    const fs::path conf = home.home.path() / "reload.conf";
    write(conf, "set -g status off\n");
    pty::maybe_reload_running_tmux_server_once(conf, state->tmux_conf_reload.repush_theme);
    EXPECT_EQ(testing_support::own_tmux({"show-options", "-gv", "pane-border-style"}), "fg=#252525\n");
    EXPECT_EQ(testing_support::own_tmux({"show-environment", "-g", "VANTORY_THEME"}), "VANTORY_THEME=dark\n");
  });
}

TEST(AgentsPlugin, DeclarationHookRunsBeforeThePlacement) {
  Home home;
  write(home.legacy(), "{}");
  RecordingApp app;
  // Starts out false, so a hook that never ran fails the test just as one that ran after the move
  // does.
  bool legacy_there = false;
  agents_plugin::PluginOptions options = quick_options();
  // Looks at the disk at the moment the hook runs. The checks after the registration see only the
  // end result, which would be the same for either order.
  options.hooks.declare_instance = [&](api::App&, agents_plugin::AppState&) { legacy_there = fs::exists(home.legacy()); };
  IN_NETNS(ASSERT_TRUE(app.register_plugin(agents_plugin::init(std::move(options)))));
  EXPECT_TRUE(legacy_there);
  EXPECT_FALSE(fs::exists(home.legacy()));
  EXPECT_TRUE(fs::exists(home.current()));
}

// Goes through the four combinations of an old and a new workspace file. A lone old file is moved,
// two files are both left as they are with a warning, and without an old file nothing is logged.
TEST(AgentsPlugin, WorkspaceFilePlacement) {
  struct Case {
    const char* name;
    bool legacy;
    bool current;
  };
  for (const Case& c : {Case{"legacy alone", true, false}, Case{"both", true, true}, Case{"current alone", false, true},
                        Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that no file placed for one case is found by the next.
    Home home;
    // Each file's text names the place it was written to. After the start, the text found at a
    // path tells where it came from: "legacy" read at the current path proves a move, and
    // "current" there proves that nothing was written over it.
    if (c.legacy) write(home.legacy(), "legacy");
    if (c.current) write(home.current(), "current");
    LogCapture logs;
    {
      // The application ends with this inner block while the capture goes on, so placement lines
      // logged during its shutdown would be counted too.
      RecordingApp app;
      IN_NETNS(ASSERT_TRUE(app.register_plugin(agents_plugin::init(quick_options()))));
    }
    const auto lines = placement_lines(logs);
    // Both paths are checked: the text has to arrive at the new one and the old file has to be
    // gone, so a copy that leaves the old file behind fails.
    if (c.legacy && !c.current) {
      EXPECT_FALSE(fs::exists(home.legacy()));
      EXPECT_EQ(read(home.current()), "legacy");
      EXPECT_EQ(lines, (std::vector<std::string>{"[vantory] INFO workspace.migrate-path from=" + home.legacy().string() +
                                                 " to=" + home.current().string()}));
    } else if (c.legacy && c.current) {
      // Reading the old file back shows that it is ignored but not deleted, so its contents are
      // still there for the user.
      EXPECT_EQ(read(home.legacy()), "legacy");
      EXPECT_EQ(read(home.current()), "current");
      EXPECT_EQ(lines, (std::vector<std::string>{"[vantory] WARN workspace.migrate-path-both legacy=" +
                                                 home.legacy().string() + " kept=" + home.current().string() +
                                                 " \u2014 using the app-private file; the legacy one is ignored"}));
    } else {
      EXPECT_TRUE(lines.empty());
      // The flag serves as the expected value for two cases: with a current file it must still be
      // there, and with neither file the start must not create an empty one.
      EXPECT_EQ(fs::exists(home.current()), c.current);
      // The private directory is made either way.
      EXPECT_TRUE(fs::is_directory(home.current().parent_path()));
    }
  }
}

TEST(AgentsPlugin, PlacementSkippedWhenThePrivateDirectoryCannotBeMade) {
  Home home;
  // the start's folders in place of the unusable data directory (mod status) go there
  const testing_support::OwnTmpdir tmpdir;
  write(home.legacy(), "legacy");
  // A regular file in the place of a parent folder makes creating the directory fail for every
  // user. Permission bits would not do, since root passes them.
  write(home.home.path() / ".config/vantory", "a file where the data directory goes");
  LogCapture logs;
  {
    RecordingApp app;
    IN_NETNS(ASSERT_TRUE(app.register_plugin(agents_plugin::init(quick_options()))));
  }
  const auto lines = placement_lines(logs);
  // Stops the test here when there is no line, because the next check indexes the first one.
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared; the text after the failed step is left open.
  EXPECT_TRUE(lines[0].starts_with("[vantory] WARN workspace.migrate-path-skipped err=create app private dir")) << lines[0];
  // A skipped placement must not cost the user the old file: it stays where it was, with its
  // contents.
  EXPECT_EQ(read(home.legacy()), "legacy");
}

TEST(AgentsPlugin, StateEmitsThroughTheShellAndIsTheStoresHandle) {
  Home home;
  RecordingApp app;
  // The state is made directly, without the plug-in's setup, so none of the start-up's duties run
  // and the events counted below are the test's own two.
  const auto state = agents_plugin::AppState::make(app);

  // The two announcements take different routes, this one from the state and the next through the
  // client's handle. Both must reach the same application in the order they were made, which the
  // indices below depend on.
  state->workspace_changed();
  ASSERT_TRUE(state->local_client());
  ASSERT_TRUE(state->local_client()->app()->emit("corrald:status", R"({"kind":"idle"})"));
  // Goes from the client to its handle and back, and must end at the same client object, not at an
  // equal one.
  EXPECT_EQ(state->local_client()->app()->local_primary(), state->local_client());
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "agents:workspace-changed");
  EXPECT_EQ(events[1].event, "corrald:status");
  EXPECT_EQ(events[1].payload, std::optional<std::string>(R"({"kind":"idle"})"));

  // Nothing is started by the state itself: the local client has no link,
  // and no port until its plan picks one.
  EXPECT_FALSE(state->local_client()->current_link());
  EXPECT_FALSE(state->local_client()->started.load());
  EXPECT_EQ(state->local_client()->port.copy(), std::nullopt);
  EXPECT_EQ(state->local_client()->role, corrald_client::ClientRole::Primary);
  EXPECT_TRUE(state->local_client()->endpoint.is_local());

  // The state stands in as the application handle, and the store derives its path from it. No
  // workspace file has been written in this test, so opening the store must succeed without one.
  auto store = store::Store::for_app(*state, state->store());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->kind(), store::Store::Kind::file);
  ASSERT_TRUE(store->file_backend());
  EXPECT_EQ(store->file_backend()->workspace_path, home.current());
}

TEST(AgentsPlugin, TheClientDoesNotKeepTheStateAlive) {
  Home home;
  RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  // Watches the state without keeping it alive. With the client and its handle still held, it
  // expires only if neither of them owns the state; an owning handle would form a cycle, as the
  // state holds the client.
  const std::weak_ptr<agents_plugin::AppState> weak = state;
  const corrald_client::ClientPtr client = state->local_client();
  const auto handle = client->app();
  state.reset();
  EXPECT_TRUE(weak.expired());
  // A handle that has outlived its state must answer with a failure and a null client instead of
  // reaching into freed memory.
  EXPECT_FALSE(handle->emit("corrald:status", "{}"));
  EXPECT_EQ(handle->local_primary(), nullptr);
  // The application is still alive here, so the empty list shows that the event was refused and
  // not that its receiver had gone.
  EXPECT_TRUE(app.emitted().empty());
}

TEST(AgentsPlugin, LockMapsShareAnEntryPerKeyAndSpareGenerationsStartAtZero) {
  Home home;
  RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  // The same key must give the same lock object. With one object per call, two spawns of the same
  // agent would each take a lock of their own and not exclude each other.
  EXPECT_EQ(state->gates.spawn_guards.get("a"), state->gates.spawn_guards.get("a"));
  EXPECT_NE(state->gates.spawn_guards.get("a"), state->gates.spawn_guards.get("b"));
  // Reading does not advance the count, and a bump returns the new value: "p" goes from 0 to 1 and
  // reads 1 afterwards, while "q", never bumped, stays at 0.
  EXPECT_EQ(state->spare_generation("p"), 0u);
  EXPECT_EQ(state->bump_spare_generation("p"), 1u);
  EXPECT_EQ(state->spare_generation("p"), 1u);
  EXPECT_EQ(state->spare_generation("q"), 0u);
}

TEST(AgentsPlugin, AReplacedDeclarationsDescriptorIsClosedAndTheLastOneWithTheState) {
  Home home;
  RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  EXPECT_FALSE(state->declaration());
  // Any open descriptor will do here, so the test opens its home folder twice to get two separate
  // numbers.
  const int first = ::open(home.home.path().c_str(), O_RDONLY | O_CLOEXEC);
  const int second = ::open(home.home.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // From here on the state owns the descriptor, and the test must not close it. Setting the second
  // declaration is what has to close the first one's.
  state->set_declaration({home.home.path() / "a.json", first, "a"});
  state->set_declaration({home.home.path() / "b.json", second, "b"});
  // F_GETFD changes nothing and fails on a closed number, which makes it a probe for openness. It
  // holds as long as nothing opens a file between the close and the probe, because the system
  // hands out the lowest free number again.
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);
  EXPECT_EQ(state->declaration()->instance_id, "b");
  EXPECT_NE(::fcntl(second, F_GETFD), -1);
  // Drops the last reference, so the state's destruction has to close the descriptor still in use.
  state.reset();
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

// An agent the local engine runs holds its owner file under the engine's
// label; from its setup on, the plug-in takes that holder for its own engine,
// so the agent's first send is not refused as another instance's.
TEST(AgentsPlugin, AStateKeptPastTheApplicationsEndEmitsNothingIntoIt) {
  Home home;
  // Kept by pointer so that the test can end the application at a chosen moment while the state
  // lives on.
  auto app = std::make_unique<RecordingApp>();
  const auto state = agents_plugin::AppState::make(*app);
  ASSERT_TRUE(app->manage(state));
  ASSERT_TRUE(state->emit("corrald:status", R"({"kind":"idle"})"));
  // an engine thread holding the state while the application goes
  app.reset();
  // The application also held the state, but the test's own reference keeps it valid. Emitting
  // must now return an error, since the application the state was made with no longer exists.
  const auto after = state->emit("corrald:status", R"({"kind":"idle"})");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the shell is not running");
  state->workspace_changed();  // the store's announcements go nowhere as well
}

// A rollback that wrote its hold and stopped before it wrote agents.json back
// leaves the file stamped: the start keeps the file, whose every save is
// refused, so the workspace is read-only and its compatibility answer says why.
TEST(AgentsPlugin, AStartHeldOverAStampedFileIsReadOnlyAndSaysWhy) {
  Home home;
  // Opened ahead of setup because the decision to stay with the file is logged during it.
  LogCapture logs;
  const auto engine_dir = corrald_client::engine_dir(kit::AppHandle{});
  ASSERT_TRUE(engine_dir);
  // The hold is written into this folder, so the folder has to exist first.
  fs::create_directories(*engine_dir);
  ASSERT_TRUE(store::cutover::write_hold(*engine_dir, 5));
  const auto stamped = store::cutover::stamp(
      R"({"schemaVersion":1,"projects":[{"id":"p1","name":"one","path":"/nonexistent/one","createdAt":1,"agents":[]}]})",
      "99999999-0000-4000-8000-000000000009", 3, "premigration-3.json");
  ASSERT_TRUE(stamped);
  // The hold and the stamped file are both on disk before setup, as the start decides from what it
  // finds there.
  write(home.current(), *stamped);
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init(quick_options());
  // The same reason, "held", must show in the log, in the store's state and in the answer the page
  // gets. The last check compares the whole file, so a start that rewrote or unstamped it fails.
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    EXPECT_EQ(logs.matching("store.cutover decision=stayFile reason=held").size(), 1u);
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->store().store.read_only_reason(), "held");
    auto call = testing_support::make_call("plugin:agents|workspace_compat", "{}");
    ASSERT_TRUE(plugin.invoke(call.invocation));
    const auto answer = call.box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, R"({"state":"readOnly","reason":"held"})");
    EXPECT_EQ(read(home.current()), *stamped);
  });
}

TEST(AgentsPlugin, SetupKnowsTheLocalEnginesOwnerLabel) {
  Home home;
  LogCapture logs;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init(quick_options());
  // The test opens its own claims over the engine's folder, which gives the label the engine would
  // use there, and claims "a1" under it. The plug-in's decision for the same agent must then carry
  // no error. Whether the supervisor's cycle ended is checked last, so that a slow one does not
  // hide the results on the label.
  IN_NETNS({
    ASSERT_TRUE(plugin.setup(app));
    // the engine's supervisor emits into the application: the test's app
    // outlives its first cycle (no engine here), after which it waits
    const bool cycled = testing_support::eventually(
        [&] { return !logs.matching("corrald.reconnect_wait").empty(); }, std::chrono::seconds(30));
    const auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    const auto engine_dir = corrald_client::engine_dir(state->dirs());
    ASSERT_TRUE(engine_dir);
    auto engine = owners::Claims::create(*engine_dir);
    ASSERT_TRUE(engine);
    EXPECT_EQ(state->ownership.owners.engine_label(), engine->label());

    // the engine holds the agent's file, as it does while it runs its child
    ASSERT_TRUE(std::holds_alternative<owners::Held>(engine->claim("a1")));
    const auto outcome = state->ownership.owners.decide_claim(engine->dir(), "a1", agent_ownership::ClaimMode::Keep);
    EXPECT_EQ(agent_ownership::claim_outcome_error(outcome), std::nullopt);
    EXPECT_TRUE(cycled) << "the supervisor's first cycle never ended";
  });
}

}  // namespace agents_plugin_test

namespace agents_plugin_test {

// The exit event of the plug-in as the application registers it sweeps this
// application's marker files and leaves the other writers' alone; a marker
// root another account could write to is refused with one warning.
TEST(AgentsPlugin, ExitSweepsThisApplicationsMarkerFiles) {
  Home home;
  testing_support::TempDir markers{"tarnhook"};
  const fs::path root = markers.path() / "root";
  EnvGuard dir("TARNHOOK_DIR", root.string());
  // The root is laid out before any file goes in. Otherwise write() would create it with the
  // default mode, and the sweep refuses a root by its mode.
  ASSERT_TRUE(tarnhook::ensure_private_layout(root));
  // The files differ in whose name they carry and where it stands: the whole name under markers,
  // the middle part under events. The sweep must find this application's in both and pass over the
  // other writer's.
  write(root / "markers" / "vantory-stable-a1", "1 nosleep");
  write(root / "pending" / "other-writer", "2");
  write(root / "events" / "done.vantory-stable-a1.1f", "");
  // No setup is run, so the exit duty has to work without a registered state.
  api::Plugin plugin = agents_plugin::init();
  RecordingApp app;
  LogCapture logs;
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_FALSE(fs::exists(root / "markers" / "vantory-stable-a1"));
  EXPECT_FALSE(fs::exists(root / "events" / "done.vantory-stable-a1.1f"));
  EXPECT_TRUE(fs::exists(root / "pending" / "other-writer"));
  // A sweep that succeeds logs nothing. This also makes sure that the single warning counted below
  // comes from the second exit event.
  EXPECT_TRUE(logs.matching("tarnhook.sweep").empty());

  // Replaces the mode with 0777, which lets other accounts write to the root, and the same plug-in
  // is then sent the exit event again.
  fs::permissions(root, fs::perms::all);
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_EQ(logs.matching("WARN tarnhook.sweep exit failed err=refuse marker dir").size(), 1u);
}

}  // namespace agents_plugin_test
