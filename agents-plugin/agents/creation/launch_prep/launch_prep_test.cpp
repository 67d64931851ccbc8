// The launch preparation against real git (a project repository with a bare
// origin), a workspace file and a HOME of the test's own: ports and the slot
// past the port range, a failed preparation giving its slot back, a first
// launch building and recording the clone, a second attach writing nothing,
// the slot a record keeps, the terminal line as fake_claude receives it, the
// failing trust and hooks, the resumed session, and a GUI launch's record.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_prep/claude_hooks_installer.hpp"
#include "agents-plugin/agents/creation/launch_prep/claude_trust.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/creation/launch_prep/testing_meta.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resume.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "json/parse_value.hpp"
#include "kit/dirs.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace launch_prep_test {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using launch_prep_testing::RecordingHooks;
using launch_prep_testing::RecordingResume;
using launch_prep_testing::RecordingSettle;
using launch_prep_testing::RecordingSlotReserver;
using launch_prep_testing::RecordingTrust;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// An application with the plug-in's state, a workspace file, temporary
// folders and the recording services.
struct LaunchWorld {
  // Members are built in this order and destroyed in reverse, so the home and the temporary folder
  // exist before the state is made and outlive it. Keep `home` first and `app` ahead of `state`,
  // which is made from it.
  store_testing::Home home;
  testing_support::TempDir dir{"vantory-launch"};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  std::shared_ptr<RecordingSlotReserver> slots = std::make_shared<RecordingSlotReserver>();
  std::shared_ptr<RecordingTrust> trust = std::make_shared<RecordingTrust>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<RecordingSettle> settle = std::make_shared<RecordingSettle>();

  // The tests keep their own pointers to the recording services to read the calls back. No resume
  // service is installed here; tests that need one set `life_cycle.resume` themselves, and some
  // replace trust, hooks or slots before calling `prepare`.
  LaunchWorld() {
    app.manage(state);
    state->life_cycle.slots = slots;
    state->life_cycle.trust = trust;
    state->life_cycle.hooks = hooks;
    state->life_cycle.settle = settle;
    state->life_cycle.timings.create.git.network.timeout = std::chrono::seconds(10);
  }

  void write(const workspace::Workspace& ws) const { store_testing::write_workspace(home, ws); }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  // Tells a rewritten file from an untouched one: a save that puts a new file in place of the old
  // changes the inode even when the bytes are the same.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // The pointer leads into `ws`, so a workspace from `read()` must be kept in a variable if the
  // agent is used beyond one expression. An unknown id gives nullptr.
  const workspace::Agent* agent(const workspace::Workspace& ws, std::string_view id) const {
    for (const auto& p : ws.projects)
      for (const auto& a : p.agents)
        if (a.id == id) return &a;
    return nullptr;
  }
  // Reads the workspace file again at each call, so it reflects what the last launch recorded. The
  // settle latches go in too because a registered latch can make a slot durable while "pending" is
  // still stored. An unknown agent fails the test and yields an empty metadata.
  launch_prep::AttachMeta meta(std::string_view agent_id) {
    auto m = launch_prep_testing::attach_meta_for(read(), agent_id, &state->settle_latches);
    EXPECT_TRUE(m) << agent_id;
    return m.value_or(launch_prep::AttachMeta{});
  }
  // Takes its metadata from the file at the moment of the call, so a test must `write` its
  // workspace first. Tests that need one metadata for several launches call
  // `prepare_clone_and_port` directly.
  std::expected<launch_prep::PreparedLaunch, std::string> prepare(std::string_view agent_id) {
    return launch_prep::prepare_clone_and_port(*state, agent_id, meta(agent_id));
  }

  // A project folder with a commit on main pushed to a bare origin, and a
  // gitignored .env to seed.
  fs::path git_project(std::string_view name) {
    const fs::path origin = dir.path() / (std::string(name) + "-origin.git");
    const fs::path project = dir.path() / name;
    EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q --bare -b main " + sh_quote(origin)));
    EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q -b main " + sh_quote(project)));
    // README and .gitignore are committed while .env stays ignored, so .env never reaches origin:
    // a clone that has it can only have got it by seeding.
    testing_support::spill(project / "README", "hello\n");
    testing_support::spill(project / ".gitignore", ".env\n");
    testing_support::spill(project / ".env", "TOKEN=1\n");
    // Pushing also creates the project's own origin/main reference, which later tests compare the
    // clone's HEAD with.
    EXPECT_TRUE(sh_ok(git_in(project) + "add README .gitignore && " + git_in(project) + "commit -qm one && " +
                      git_in(project) + "remote add origin " + sh_quote(origin) + " && " + git_in(project) +
                      "push -q origin main"));
    return project;
  }
  // A plain folder (no .git): its agents work in place.
  fs::path plain_project(std::string_view name) {
    const fs::path project = dir.path() / name;
    fs::create_directories(project);
    return project;
  }
};

// Has no slot, clone or session, so a launch of this agent must reserve a slot. The label and id
// also go into the clone's folder name, as the project's name and id do.
workspace::Agent lp_agent(std::string id) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = "Agent " + a.id;
  a.model = "opus";
  a.effort = "low";
  a.created_at = 1'700'000'000;
  return a;
}

workspace::Project lp_project(std::string id, const fs::path& path, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = "Proj " + p.id;
  p.path = path.string();
  p.agents = std::move(agents);
  return p;
}

// The first launch of agent a1 of project p1, a git project "proj".
std::expected<launch_prep::PreparedLaunch, std::string> lp_first_launch(LaunchWorld& w) {
  // Leaves behind a recorded clone and slot 0, the starting point for tests of a second attach.
  workspace::Workspace ws;
  ws.projects = {lp_project("p1", w.git_project("proj"), {lp_agent("a1")})};
  w.write(ws);
  return w.prepare("a1");
}

// The arguments fake_claude was started with (after the program name), as it
// wrote them: one per line, "\n" and "\\" escaped.
std::vector<std::string> lp_run_fake(const launch_prep::PreparedLaunch& launch, const fs::path& record) {
  // Runs the launch through a real shell, so quoting is tested along with the arguments. The
  // fake's path stands in for `argv[0]`, which is why the loop starts at 1, and stdin is /dev/null
  // so that the program cannot wait for input.
  std::string line = "cd " + sh_quote(launch.working_dir) + " && FAKE_CLAUDE_ARGV=" + sh_quote(record) + " " +
                     sh_quote(std::string_view(VANTORY_FAKE_CLAUDE));
  for (std::size_t i = 1; i < launch.argv.size(); ++i) line += " " + sh_quote(std::string_view(launch.argv[i]));
  EXPECT_TRUE(sh_ok(line + " </dev/null"));
  std::vector<std::string> args;
  std::string current;
  const std::string text = testing_support::slurp(record);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A real newline ends an argument, since newlines inside one arrive escaped. Text after the
    // last newline would be dropped, so the record has to end with one.
    if (c == '\n') {
      args.push_back(std::move(current));
      current.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      // Steps over the escaped character as it reads it, so a pair is never taken twice:
      // backslash, backslash, n gives a backslash followed by the letter n, not a newline.
      current += text[++i] == 'n' ? '\n' : '\\';
    } else {
      current += c;
    }
  }
  return args;
}

std::optional<std::string> lp_option(const std::vector<std::string>& args, std::string_view flag) {
  // Stops one short of the end, so a flag in last place, with no value after it, counts as absent,
  // and an empty list is never indexed. The first occurrence wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

// ---- ports ------------------------------------------------------------------------

TEST(LaunchPorts, BaseIsCappedAndSlotsPastTheRangeAreOut) {
  struct Case {
    std::uint32_t slot;
    std::uint16_t base;
    bool in_range;
  };
  // Slot 625 gives 3000 + 62500 = 65500, the last base inside the range; 626 would give 65600 and
  // is capped at 65535. The largest slot checks that the multiplication saturates: wrapped to 32
  // bits, it could land back on a plausible port.
  const Case cases[] = {
      {0, 3000, true},     {1, 3100, true},     {625, 65500, true},
      {626, 65535, false}, {627, 65535, false}, {std::numeric_limits<std::uint32_t>::max(), 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(launch_prep::port_base(c.slot), c.base);
    EXPECT_EQ(launch_prep::port_slot_in_range(c.slot), c.in_range);
  }
}

TEST(LaunchPorts, APreparationRefusesASlotPastTheRangeAndGivesItBack) {
  LaunchWorld w;
  const fs::path folder = w.plain_project("plain");
  // Slots 0 to 625 are taken: the next free one is 626.
  std::vector<workspace::Agent> holders;
  // Makes 626 agents, one for each slot that is in range. They go into a second project, so the
  // test also relies on slots being counted across projects and not per project.
  for (std::uint32_t slot = 0; slot <= 625; ++slot) {
    auto a = lp_agent("h" + std::to_string(slot));
    a.port_slot = slot;
    a.in_place = true;
    holders.push_back(std::move(a));
  }
  workspace::Workspace ws;
  ws.projects = {lp_project("p", folder, {lp_agent("a")}), lp_project("full", folder, std::move(holders))};
  w.write(ws);

  testing_support::LogCapture log;
  const auto got = w.prepare("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "portSlotOutOfRange");
  // The refusal comes after the reservation: the reserver answered 626 and only then was the range
  // checked, which is why there is a slot to give back.
  ASSERT_EQ(w.slots->calls().size(), 1u);
  EXPECT_EQ(w.slots->calls()[0].answer->slot, 626u);
  EXPECT_EQ(w.agent(w.read(), "a")->port_slot, std::nullopt) << "the reservation is given back";
  EXPECT_EQ(log.matching("WARN launch.refused agent=a reason=portSlotOutOfRange").size(), 1u);

  // A durable slot past the range is refused too, and kept.
  ws.projects[0].agents[0].port_slot = 700;
  // With no "pending" preparation stored, slot 700 counts as durable and is taken from the
  // metadata without a new reservation.
  w.write(ws);
  const auto durable = w.prepare("a");
  ASSERT_FALSE(durable);
  EXPECT_EQ(durable.error(), "portSlotOutOfRange");
  // Only a reservation made by this very launch carries a guard, so a refusal leaves a slot the
  // agent already held in the file.
  EXPECT_EQ(w.agent(w.read(), "a")->port_slot, 700u);
}

// ---- in place ----------------------------------------------------------------------

TEST(LaunchInPlace, AMissingFolderGivesTheNewSlotBack) {
  LaunchWorld w;
  const fs::path folder = w.plain_project("gone");
  workspace::Workspace ws;
  ws.projects = {lp_project("p", folder, {lp_agent("a")})};
  w.write(ws);
  // Removed only after the workspace names it, so the agent is known and a slot is reserved before
  // the missing folder is noticed.
  fs::remove_all(folder);

  testing_support::LogCapture log;
  const auto got = w.prepare("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "project directory missing");
  ASSERT_EQ(w.slots->calls().size(), 1u);
  EXPECT_TRUE(w.slots->calls()[0].answer->newly);
  EXPECT_FALSE(w.slots->calls()[0].mark_pending) << "in place is never pending";
  const auto after = w.read();
  EXPECT_EQ(w.agent(after, "a")->port_slot, std::nullopt);
  // Both fields have to be empty again: a failed first launch leaves the agent's record as it was,
  // and the next try starts afresh.
  EXPECT_EQ(w.agent(after, "a")->preparation, std::nullopt);
  EXPECT_EQ(log.matching("gui.slot_released").size(), 1u);
}

TEST(LaunchInPlace, RecordsInPlaceAndKeepsTheSlot) {
  LaunchWorld w;
  const fs::path folder = w.plain_project("here");
  workspace::Workspace ws;
  auto a = lp_agent("a");
  a.clone_path = std::nullopt;
  auto b = lp_agent("b");
  // Agent b takes slot 0, so a is given slot 1 and its ports start at 3000 + 100 × 1 = 3100. With
  // b absent, a wrong slot of 0 would go unnoticed.
  b.port_slot = 0;
  b.in_place = true;
  ws.projects = {lp_project("p", folder, {a, b})};
  w.write(ws);

  testing_support::LogCapture log;
  const auto got = w.prepare("a");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->working_dir, folder);
  EXPECT_EQ(got->slot, 1u);
  EXPECT_EQ(got->port_base, 3100);
  EXPECT_TRUE(got->in_place);
  EXPECT_FALSE(got->uses_clone);
  const auto after = w.read();
  EXPECT_EQ(w.agent(after, "a")->port_slot, 1u);
  EXPECT_TRUE(w.agent(after, "a")->in_place);
  EXPECT_EQ(w.agent(after, "a")->clone_path, std::nullopt);
  // In place there is one folder to trust, the project's own; a clone's launch asks for the clone
  // and the clones' root.
  EXPECT_EQ(w.trust->folders(), std::vector<fs::path>{folder});
  // The recording trust fails with this text by default, so the test also shows that a trust
  // failure is logged and does not stop the launch.
  EXPECT_EQ(log.matching("WARN claude_trust in-place: claude_trust: write ~/.claude.json: Permission denied").size(),
            1u);
  EXPECT_EQ(log.matching("gui.slot_released").size(), 0u) << "disarmed once recorded";
}

TEST(LaunchInPlace, TheApplicationsTrustMarksTheFolderInClaudeJson) {
  LaunchWorld w;
  w.state->life_cycle.trust = std::make_shared<launch_prep::ClaudeFolderTrust>();
  const fs::path folder = w.plain_project("here");
  workspace::Workspace ws;
  auto a = lp_agent("a");
  a.clone_path = std::nullopt;
  ws.projects = {lp_project("p", folder, {a})};
  w.write(ws);
  const fs::path claude_json = w.home.path() / ".claude.json";

  // A file that is no JSON is left alone; the launch goes on.
  testing_support::spill(claude_json, "{");
  testing_support::LogCapture log;
  // This launch succeeds and records slot 0; only the trust step gives up, because rewriting a
  // file it cannot parse would lose the user's settings.
  ASSERT_TRUE(w.prepare("a"));
  EXPECT_EQ(log.matching("WARN claude_trust in-place: updating trust in " + claude_json.string() + ": invalid JSON").size(),
            1u);
  EXPECT_EQ(testing_support::slurp(claude_json), "{");

  testing_support::spill(claude_json, R"({"userID":"u"})");
  // The second launch finds its slot durable and still goes through the trust step, so a failure
  // on one launch is made good on the next.
  ASSERT_TRUE(w.prepare("a"));
  // Compares the whole text: the existing userID stays first, the folder's entry is added after
  // it, and the file is written with two-space indents and no newline at the end.
  EXPECT_EQ(testing_support::slurp(claude_json), "{\n  \"userID\": \"u\",\n  \"projects\": {\n    \"" + folder.string() +
                                                    "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
}

// The application's trust and hooks on a clone's first terminal launch: the
// clone and the clones' root are trusted in ~/.claude.json, the hooks are
// written into the data directory, and Claude Code's line names their
// settings; nothing is logged of either.
TEST(LaunchClone, TheApplicationsTrustAndHooksReachTheTerminalLine) {
  LaunchWorld w;
  w.state->life_cycle.trust = std::make_shared<launch_prep::ClaudeFolderTrust>();
  // The installer is given the state's own directories, the same ones from which the data
  // directory is worked out below; with others, the script would be looked for in the wrong place.
  w.state->life_cycle.hooks = std::make_shared<launch_prep::ClaudeHooksInstaller>(w.state->dirs());
  const fs::path project = w.git_project("proj");
  workspace::Workspace ws;
  ws.projects = {lp_project("p1", project, {lp_agent("a1")})};
  w.write(ws);

  testing_support::LogCapture log;
  const auto got = w.prepare("a1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(log.matching("claude_trust").empty());
  EXPECT_TRUE(log.matching("ensure_claude_hooks").empty());
  const auto claude_json = json::parse_value(testing_support::slurp(w.home.path() / ".claude.json"));
  ASSERT_TRUE(claude_json && claude_json->is_object());
  const auto& projects = claude_json->at("projects").as_object();
  // The working folder and the root above all clones are separate keys in the projects object, so
  // each needs its own entry.
  for (const fs::path& folder : {got->working_dir, w.home.path() / ".vantory" / "projects"}) {
    const auto* entry = projects.if_contains(folder.string());
    ASSERT_NE(entry, nullptr) << folder;
    EXPECT_EQ(entry->at("hasTrustDialogAccepted"), json::Value(true)) << folder;
  }

  const auto data = kit::data_dir_path(w.state->dirs());
  ASSERT_TRUE(data);
  // The installed script must match the built-in text byte for byte, not merely exist.
  EXPECT_EQ(testing_support::slurp(*data / std::string(claude_hooks::kScriptName)), claude_hooks::script_text());
  const auto args = lp_run_fake(*got, w.dir.path() / "argv.txt");
  EXPECT_EQ(lp_option(args, "--settings"), (*data / std::string(claude_hooks::kSettingsName)).string());
}

// ---- the terminal line ---------------------------------------------------------------

TEST(LaunchLine, FakeClaudeReceivesTheStoredModeAndTheHooks) {
  struct Case {
    const char* stored;  // "" = none stored
    const char* mode;
    bool hooks;
  };
  // No stored mode becomes "auto" while an unknown one becomes "default", so the two must not be
  // folded into one case. The hooks flag is independent of the mode: it chooses between an
  // installer that returns a settings path and one that fails.
  const Case cases[] = {
      {"plan", "plan", false},   {"default", "default", false}, {"", "auto", false},
      {"auto", "auto", true},    {"acceptEdits", "acceptEdits", true},
      {"bogus", "default", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new world for each case keeps slot 0 free, on which the "base it on 3000" check below
    // depends.
    LaunchWorld w;
    if (c.hooks) w.state->life_cycle.hooks = std::make_shared<RecordingHooks>(w.dir.path() / "hooks.json");
    const fs::path folder = w.plain_project("line");
    workspace::Workspace ws;
    auto a = lp_agent("a");
    a.permission_mode = c.stored;
    ws.projects = {lp_project("p", folder, {a})};
    w.write(ws);

    testing_support::LogCapture log;
    const auto got = w.prepare("a");
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(got->argv.empty());
    EXPECT_EQ(got->argv[0], "claude");
    const auto args = lp_run_fake(*got, w.dir.path() / "argv.txt");
    // The fake's record leaves out the program name, hence the one added. Equal counts show that
    // no argument, the long system prompt included, was split or lost by the shell.
    ASSERT_EQ(args.size() + 1, got->argv.size()) << "every argument arrives whole";
    EXPECT_EQ(lp_option(args, "--permission-mode"), c.mode);
    EXPECT_EQ(lp_option(args, "--model"), "opus");
    EXPECT_EQ(lp_option(args, "--effort"), "low");
    EXPECT_NE(lp_option(args, "--append-system-prompt")->find("base it on 3000"), std::string::npos);
    if (c.hooks) {
      EXPECT_EQ(lp_option(args, "--settings"), (w.dir.path() / "hooks.json").string());
      EXPECT_EQ(log.matching("ensure_claude_hooks").size(), 0u);
    } else {
      // When the hooks cannot be installed the flag is left out altogether, so Claude Code is not
      // pointed at a settings file that may not exist.
      EXPECT_EQ(lp_option(args, "--settings"), std::nullopt);
      EXPECT_EQ(log.matching("WARN ensure_claude_hooks failed: install hooks script: write <data dir>/hooks: "
                             "Read-only file system")
                    .size(),
                1u);
    }
  }
}

// ---- clones ---------------------------------------------------------------------

TEST(LaunchClone, AFirstLaunchBuildsSeedsAndRecordsTheClone) {
  LaunchWorld w;
  const fs::path project = w.git_project("proj");
  workspace::Workspace ws;
  ws.projects = {lp_project("p1", project, {lp_agent("a1")})};
  w.write(ws);
  const std::string origin = sh_out(git_in(project) + "remote get-url origin");

  testing_support::LogCapture log;
  const auto got = w.prepare("a1");
  ASSERT_TRUE(got) << got.error();
  const fs::path clone = got->working_dir;
  // The folder is worked out from names and ids alone, so the expected path can be computed here
  // without asking the launch.
  EXPECT_EQ(clone, agents::clone::agent_clone_dir("Proj p1", "p1", "Agent a1", "a1").value());
  EXPECT_TRUE(clone.string().starts_with(w.home.path().string()));
  EXPECT_TRUE(got->uses_clone);
  EXPECT_FALSE(got->in_place);
  EXPECT_EQ(got->slot, 0u);
  EXPECT_EQ(got->port_base, 3000);
  ASSERT_EQ(w.slots->calls().size(), 1u);
  // A clone takes time to build, so its slot is reserved with "pending" written beside it; the
  // record made at the end clears that mark, as checked further down.
  EXPECT_TRUE(w.slots->calls()[0].mark_pending);

  // origin's branch, the project's origin, the seeded .env.
  EXPECT_EQ(sh_out(git_in(clone) + "rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(sh_out(git_in(clone) + "rev-parse HEAD"), sh_out(git_in(project) + "rev-parse origin/main"));
  // The clone must point at the project's origin and not at the project folder, or the agent's
  // pushes would land in the user's checkout.
  EXPECT_EQ(sh_out(git_in(clone) + "remote get-url origin"), origin);
  EXPECT_EQ(testing_support::slurp(clone / ".env"), "TOKEN=1\n");

  const auto after = w.read();
  const workspace::Agent* a = w.agent(after, "a1");
  EXPECT_EQ(a->clone_path, clone.string());
  EXPECT_EQ(a->port_slot, 0u);
  EXPECT_EQ(a->preparation, std::nullopt) << "pending cleared";
  EXPECT_FALSE(a->in_place);
  // The seeded files' fingerprints are stored with the agent, keyed by path relative to the clone.
  EXPECT_TRUE(a->baseline_fingerprint.contains(".env"));

  EXPECT_EQ(log.matching("INFO clone_prepared agent=a1 first_launch=true dur_ms=").size(), 1u);
  // Two separate trust warnings are expected, one worded "clone" for the working folder and a bare
  // one for the clones' root. Both failed, and the launch still succeeded.
  EXPECT_EQ(log.matching("WARN claude_trust clone: claude_trust: write ~/.claude.json: Permission denied").size(),
            1u);
  EXPECT_EQ(log.matching("WARN claude_trust: claude_trust: write ~/.claude.json: Permission denied").size(), 1u);
  EXPECT_EQ(log.matching("WARN ensure_claude_hooks failed: install hooks script:").size(), 1u);
  EXPECT_EQ(w.trust->folders(), (std::vector<fs::path>{clone, w.home.path() / ".vantory" / "projects"}));
  EXPECT_EQ(std::count(got->argv.begin(), got->argv.end(), "--settings"), 0);
  EXPECT_EQ(thread_gate::spare_generation_of(w.state->gates.cold_builds, "p1"), 0u) << "the cold build ended";
}

// A file the project keeps ignored that origin's branch has begun to track is
// not seeded over the clone's tracked copy; the other planned files are.
TEST(LaunchClone, AFileOriginsBranchTracksIsNotSeededOverIt) {
  LaunchWorld w;
  const fs::path project = w.git_project("proj");
  // Listed in .git/info/exclude, which belongs to one repository and is not cloned. It is the
  // control: an ignored file that origin does not track and that must still be seeded.
  testing_support::spill(project / "local.env", "LOCAL=1\n");
  testing_support::spill(project / ".git" / "info" / "exclude", "local.env\n");
  const fs::path other = w.dir.path() / "other";
  const fs::path origin = sh_out(git_in(project) + "remote get-url origin");
  ASSERT_TRUE(sh_ok(std::string(testing_support::kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(other)));
  // A second checkout commits .env, with `add -f` because .gitignore lists it. The test does not
  // fetch in the project, where .env is still just an ignored file holding TOKEN=1.
  testing_support::spill(other / ".env", "ORIGIN=1\n");
  ASSERT_TRUE(sh_ok(git_in(other) + "add -f .env && " + git_in(other) + "commit -qm env && " + git_in(other) +
                    "push -q origin main"));
  workspace::Workspace ws;
  ws.projects = {lp_project("p1", project, {lp_agent("a1")})};
  w.write(ws);

  const auto got = w.prepare("a1");
  ASSERT_TRUE(got) << got.error();
  const fs::path clone = got->working_dir;
  // Confirms first that the clone tracks .env, so that the content check after it speaks of
  // origin's copy and not of a seeded file.
  EXPECT_EQ(sh_out(git_in(clone) + "ls-files .env"), ".env");
  EXPECT_EQ(testing_support::slurp(clone / ".env"), "ORIGIN=1\n");
  EXPECT_EQ(testing_support::slurp(clone / "local.env"), "LOCAL=1\n");
  const auto after = w.read();
  const workspace::Agent* a = w.agent(after, "a1");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->baseline_fingerprint.contains("local.env"));
}

TEST(LaunchClone, AManagedBaseRecordsWhetherItIsBehindOrigin) {
  struct Case {
    const char* name;
    bool push_ahead;  // origin gets a commit the base has fetched but not checked out
    bool behind;
  };
  const Case cases[] = {{"level with origin", false, false}, {"behind origin", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    const fs::path project = w.git_project("base");
    // After the fetch the project's origin/main holds the second commit while its checked-out main
    // stays at the first, so the base is one commit behind. Without the fetch the two references
    // would still agree.
    if (c.push_ahead) {
      const fs::path other = w.dir.path() / "other";
      ASSERT_TRUE(sh_ok(std::string(testing_support::kGit) + " clone -q " +
                        sh_quote(std::string_view(sh_out(git_in(project) + "remote get-url origin"))) + " " + sh_quote(other)));
      testing_support::spill(other / "NEWS", "two\n");
      ASSERT_TRUE(sh_ok(git_in(other) + "add NEWS && " + git_in(other) + "commit -qm two && " + git_in(other) +
                        "push -q origin main && " + git_in(project) + "fetch -q origin"));
    }
    workspace::Workspace ws;
    ws.projects = {lp_project("p1", project, {lp_agent("a1")})};
    ws.projects[0].managed_base = true;
    // Starts as true so that the false read back after the launch can only come from the launch's
    // own record.
    ws.projects[0].seed_no_local_source = true;
    w.write(ws);

    const auto got = w.prepare("a1");
    ASSERT_TRUE(got) << got.error();
    const auto after = w.read();
    EXPECT_EQ(after.projects[0].base_behind_origin, c.behind);
    EXPECT_FALSE(after.projects[0].seed_no_local_source) << "the plan's answer replaces the stored one";
    // The clone follows origin's branch, not the base's checkout.
    EXPECT_EQ(sh_out(git_in(got->working_dir) + "rev-parse HEAD"), sh_out(git_in(project) + "rev-parse origin/main"));
  }
}

TEST(LaunchClone, ASecondAttachWritesNothingAndMakesNoPlan) {
  LaunchWorld w;
  const auto first = lp_first_launch(w);
  ASSERT_TRUE(first) << first.error();

  // Installed after the first launch, so the questions it records belong to the later attaches
  // alone.
  auto resume = std::make_shared<RecordingResume>();
  resume->continuable = true;
  w.state->life_cycle.resume = resume;
  // Inode and bytes are both kept: the bytes show that nothing changed, the inode that the file
  // was not even replaced by an equal one.
  const ino_t inode = w.inode();
  const std::string bytes = testing_support::slurp(w.home.primary());
  // Read once and used for both attaches below, so the one without HOME differs from the first in
  // its environment only.
  const auto meta = w.meta("a1");
  ASSERT_TRUE(meta.has_durable_slot);

  testing_support::LogCapture log;
  const auto again = launch_prep::prepare_clone_and_port(*w.state, "a1", meta);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->working_dir, first->working_dir);
  EXPECT_EQ(again->slot, 0u);
  EXPECT_EQ(w.inode(), inode);
  EXPECT_EQ(testing_support::slurp(w.home.primary()), bytes);
  // The single call is the first launch's; a durable slot is taken from the metadata and the
  // reserver is not asked again.
  EXPECT_EQ(w.slots->calls().size(), 1u) << "nothing reserved";
  EXPECT_EQ(log.matching("seed_plan").size(), 0u);
  EXPECT_EQ(log.matching("INFO clone_prepared agent=a1 first_launch=false").size(), 1u);
  // A durable slot asks for a transcript to continue.
  EXPECT_EQ(resume->questions(),
            (std::vector<std::string>{"continuable " + first->working_dir.string(),
                                      "adopt a1 " + first->working_dir.string()}));
  // The recording service offers no session to adopt at this point, so the line falls back to
  // continuing the folder's latest transcript.
  EXPECT_NE(std::find(again->argv.begin(), again->argv.end(), "--continue"), again->argv.end());

  // Without HOME nothing is resumed or adopted.
  resume->adoptable = "adopted-1";
  {
    // Takes HOME away for this block only and puts it back at its end. The service could now both
    // adopt and continue, so the absence of both flags is due to the missing HOME.
    testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    const auto homeless = launch_prep::prepare_clone_and_port(*w.state, "a1", meta);
    ASSERT_TRUE(homeless) << homeless.error();
    EXPECT_EQ(std::count(homeless->argv.begin(), homeless->argv.end(), "--resume"), 0);
    EXPECT_EQ(std::count(homeless->argv.begin(), homeless->argv.end(), "--continue"), 0);
  }
  // The count is still two: without HOME the resume service is not consulted at all, rather than
  // asked and ignored.
  EXPECT_EQ(resume->questions().size(), 2u);
}

TEST(LaunchClone, AFormerSpareIsRefreshedOnceAndItsWarmingLeftoversGo) {
  LaunchWorld w;
  const fs::path project = w.git_project("spare");
  workspace::Workspace ws;
  ws.projects = {lp_project("p1", project, {lp_agent("a1")})};
  w.write(ws);
  const auto first = w.prepare("a1");
  ASSERT_TRUE(first) << first.error();
  const fs::path clone = first->working_dir;
  auto& gates = w.state->gates;

  // Claimed as a spare and not yet refreshed: the refresh runs, both marks go.
  thread_gate::mark_eager_clone_pending(gates.spare_attach, "a1");
  // The two marks mean different things: `spare_attach` says the clone came from a spare,
  // `pending_spare_reset` that its refresh is still owed. The first part of the test sets both,
  // the second only the former.
  thread_gate::mark_eager_clone_pending(gates.pending_spare_reset, "a1");
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(w.prepare("a1"));
    EXPECT_EQ(log.matching("INFO spare_config_refreshed clone=").size(), 1u);
    // Taking a mark removes it and tells whether it was there, so false for both shows that the
    // launch had already used them up and a further attach will not refresh again.
    EXPECT_FALSE(thread_gate::take_pending_spare_reset(gates.spare_attach, "a1"));
    EXPECT_FALSE(thread_gate::take_pending_spare_reset(gates.pending_spare_reset, "a1"));
  }

  // Refreshed already (by the eager clone): only the warm-up leftovers go.
  const fs::path leftover = clone / "web" / "node_modules.vantory-warming-1-0";
  // Placed below a subfolder, so the clean-up has to search the tree and not just the clone's top
  // level.
  fs::create_directories(leftover);
  testing_support::spill(leftover / "x", "x");
  thread_gate::mark_eager_clone_pending(gates.spare_attach, "a1");
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(w.prepare("a1"));
    EXPECT_EQ(log.matching("spare_config_refreshed").size(), 0u);
    // The leftovers may still be there when `prepare` returns, so the test polls for up to ten
    // seconds instead of checking once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(leftover) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(leftover));
    // Only the leftover folder goes; the directory that held it has to survive.
    EXPECT_TRUE(fs::exists(clone / "web"));
  }
}

TEST(LaunchResume, TheStoredSessionThenAnAdoptedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool exists;
    std::optional<std::string> adoptable;
    std::optional<std::string> resumed;
    bool adopted_line;
  };
  // The first row offers both a stored and an adoptable session and expects the stored one, which
  // fixes the order of preference. The second has the same ids with the stored transcript gone, so
  // s-2 is taken. The third has neither and expects no --resume.
  const Case cases[] = {
      {"stored transcript exists", "s-1", true, "s-2", "s-1", false},
      {"stored transcript gone: adopt", "s-1", false, "s-2", "s-2", true},
      {"nothing to adopt", std::nullopt, false, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    auto resume = std::make_shared<RecordingResume>();
    resume->exists = c.exists;
    resume->adoptable = c.adoptable;
    w.state->life_cycle.resume = resume;
    const fs::path folder = w.plain_project("here");
    workspace::Workspace ws;
    auto a = lp_agent("a");
    a.claude_session_id = c.stored;
    ws.projects = {lp_project("p", folder, {a})};
    w.write(ws);
    testing_support::LogCapture log;
    const auto got = w.prepare("a");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(lp_option(got->argv, "--resume"), c.resumed);
    // Resuming the stored session logs nothing here; the line marks only a session that was found
    // by its transcript.
    EXPECT_EQ(log.matching("INFO spawn.session_adopted agent=a source=transcript").size(), c.adopted_line ? 1u : 0u);
  }
}

// ---- the record ---------------------------------------------------------------------

TEST(LaunchRecord, AnotherSlotKeepsTheStoredOne) {
  LaunchWorld w;
  const fs::path folder = w.plain_project("rec");
  workspace::Workspace ws;
  auto a = lp_agent("a");
  // The stored slot 4 meets a launch that ran with 9. The stored one wins, because other records
  // and later launches already count on it.
  a.port_slot = 4;
  a.preparation = "pending";
  ws.projects = {lp_project("p", folder, {a})};
  w.write(ws);

  testing_support::LogCapture log;
  // `baseline_fingerprint` is left out and so stays none: this record carries no fresh seed, and
  // no baseline is stored for it.
  const launch_prep::LaunchPrep prep{.agent_id = "a",
                                     .project_id = "p",
                                     .working_dir = w.dir.path() / "clone-a",
                                     .slot = 9,
                                     .base_behind_origin = true,
                                     .seed_without_local_source = true,
                                     .in_place = false,
                                     .clear_pending = true};
  ASSERT_TRUE(launch_prep::commit_launch_prep(*w.state, prep));
  const auto after = w.read();
  const workspace::Agent* got = w.agent(after, "a");
  EXPECT_EQ(got->port_slot, 4u);
  // The refused slot does not hold back the rest of the record: "pending" is cleared and the
  // clone's path is set all the same.
  EXPECT_EQ(got->preparation, std::nullopt);
  EXPECT_EQ(got->clone_path, (w.dir.path() / "clone-a").string());
  EXPECT_TRUE(after.projects[0].base_behind_origin);
  EXPECT_TRUE(after.projects[0].seed_no_local_source);
  // Compares every captured line, so the kept slot must be reported exactly once and with nothing
  // else beside it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN launch.slot_kept agent=a kept=4 launched=9"});
}

TEST(LaunchRecord, NoReserverKeepsAHeldSlotAndRefusesANewOne) {
  LaunchWorld w;
  w.state->life_cycle.slots = nullptr;
  const fs::path folder = w.plain_project("nores");
  workspace::Workspace ws;
  auto held = lp_agent("held");
  held.port_slot = 3;
  // "Pending" keeps slot 3 from counting as durable, so this agent goes through the reservation
  // step like the fresh one and passes only because it already holds a slot.
  held.preparation = "pending";
  ws.projects = {lp_project("p", folder, {lp_agent("fresh"), held})};
  w.write(ws);

  testing_support::LogCapture log;
  const auto fresh = w.prepare("fresh");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "notBuilt");
  EXPECT_EQ(log.matching("WARN launch.refused agent=fresh reason=slotReserve").size(), 1u);
  const auto kept = w.prepare("held");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->slot, 3u);
  EXPECT_EQ(w.agent(w.read(), "held")->port_slot, 3u);
}

TEST(LaunchRemote, ARemoteAgentWithoutTheHostsSideIsNotBuilt) {
  LaunchWorld w;
  launch_prep::AttachMeta meta;
  // Nothing is written to the workspace: a host in the metadata is enough to send the launch to
  // the hosts' preparation.
  meta.project_id = "p";
  meta.host = launch_prep::HostConnection{.host_id = "h1", .ssh_target = "box", .control_path = "/tmp/s",
                                          .remote_base_root = std::nullopt};
  const auto got = launch_prep::prepare_clone_and_port(*w.state, "a", meta);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "notBuilt");
  // The choice between local and remote comes before the reservation, so a refused remote launch
  // has no slot to give back.
  EXPECT_TRUE(w.slots->calls().empty());
}

// ---- GUI launches -------------------------------------------------------------------

TEST(LaunchGui, RecordsTheFolderRegistersALatchAndStartsTheSettle) {
  LaunchWorld w;
  const fs::path folder = w.plain_project("gui");
  workspace::Workspace ws;
  auto a = lp_agent("a");
  auto sibling = lp_agent("b");
  sibling.clone_path = (w.dir.path() / "clone-b").string();
  ws.projects = {lp_project("p", folder, {a, sibling})};
  ws.projects[0].baseline_globs = {".env*", "config/*.local"};
  w.write(ws);
  (void)store::read_through(w.state->store(), *w.state);

  const fs::path wd = w.dir.path() / "clone-a";
  // Agent a holds no slot, so the 2 given here is recorded along with the folder. The record is
  // made before the settle is started.
  ASSERT_TRUE(launch_prep::spawn_settle_for_gui_session(*w.state, "a", wd, 2));
  const auto after = w.read();
  EXPECT_EQ(w.agent(after, "a")->clone_path, wd.string());
  EXPECT_EQ(w.agent(after, "a")->port_slot, 2u);
  EXPECT_TRUE(w.state->settle_latches.holds("a"));

  const auto jobs = w.settle->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].agent_id, "a");
  EXPECT_EQ(jobs[0].project_id, "p");
  EXPECT_EQ(jobs[0].project_folder, folder);
  EXPECT_EQ(jobs[0].working_dir, wd);
  // The agent's own new clone must not be among the siblings, though the record has just given it
  // a path in the same project.
  EXPECT_EQ(jobs[0].sibling_clone_paths, std::vector<fs::path>{w.dir.path() / "clone-b"});
  EXPECT_EQ(jobs[0].baseline_globs, (std::vector<std::string>{".env*", "config/*.local"}));
  // The settle has to hold the same guard as a preparation of this agent; a guard of its own would
  // let both work on the clone at once.
  EXPECT_EQ(jobs[0].clone_guard, thread_gate::clone_guard_for(w.state->gates, "a"));
  // The job carries the very latch that was registered, so whoever waits on the one in the state
  // is released by this settle.
  EXPECT_EQ(jobs[0].latch, w.state->settle_latches.latches.at("a"));

  // The registered latch makes the slot durable although "pending" stays.
  auto pending = w.read();
  pending.projects[0].agents[0].preparation = "pending";
  // Puts "pending" back by hand. On its own it would make the slot not durable, so the true below
  // comes from the latch that is still registered.
  w.write(pending);
  EXPECT_TRUE(w.meta("a").has_durable_slot);

  EXPECT_EQ(launch_prep::spawn_settle_for_gui_session(*w.state, "nobody", wd, 2).error(), "agent not found");
  // The agent is known and its record can be made, so the only thing left to fail is the start of
  // the thread.
  w.settle->refuse = true;
  EXPECT_EQ(launch_prep::spawn_settle_for_gui_session(*w.state, "a", wd, 2).error(), "failed to spawn thread");
}

// The plug-in's resume over a real transcript in the clone's project folder:
// the terminal launch adopts it and resumes it.
TEST(LaunchResume, ATranscriptInTheClonesFolderIsAdoptedAndResumed) {
  LaunchWorld w;
  const auto first = lp_first_launch(w);
  ASSERT_TRUE(first) << first.error();
  // Replaced only after the first launch, since the transcript's folder is named after the clone's
  // path, which is not known until then.
  w.state->life_cycle.resume = std::make_shared<gui::TranscriptSessionResume>(w.state);

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Built with the same helpers as the transcript reader, so the test follows their naming of
  // folders and does not spell it out.
  const fs::path folder = hydrate::projects_root(home) / hydrate::cli_project_dir_name(first->working_dir);
  fs::create_directories(folder);
  // The file's name without its extension is the session id that the command line must carry. The
  // one line names the clone as its cwd, which ties the transcript to this folder.
  testing_support::spill(folder / "s-found.jsonl", R"({"type":"user","cwd":")" + first->working_dir.string() +
                                                       R"(","entrypoint":"cli","message":{"content":"hi"}})" "\n");

  testing_support::LogCapture log;
  // The first launch stored no session id, so there is nothing to resume directly and the
  // transcript has to be found in the folder.
  const auto again = launch_prep::prepare_clone_and_port(*w.state, "a1", w.meta("a1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(log.matching("INFO spawn.session_adopted agent=a1 source=transcript").size(), 1u);
  const auto flag = std::find(again->argv.begin(), again->argv.end(), "--resume");
  ASSERT_NE(flag, again->argv.end());
  // Makes sure a value follows the flag before it is read; a --resume in last place would
  // otherwise be read past the end of the list.
  ASSERT_NE(std::next(flag), again->argv.end());
  EXPECT_EQ(*std::next(flag), "s-found");
}

}  // namespace launch_prep_test
