// Claude Code settings applied for a local agent (this computer's files and
// a fake `claude` on PATH that records its arguments, working directory and
// CLAUDE_CONFIG_DIR) and for an agent on the loopback SSH host (its files, a
// fake `claude` there, and a file that changes before every write).
#include "agents-plugin/page_commands/dispatch/gui/claude_settings_apply.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/providers/claude/remote_settings/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"

namespace claude_settings_apply_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// One value with every shell-special character the pass must keep as it is.
constexpr std::string_view kOdd = "it's;$(touch${IFS}pwned)`x`";

// A `claude` that appends "run", its cwd, CLAUDE_CONFIG_DIR and one "arg=" line
// per argument to `record`, then exits with $FAKE_CLAUDE_EXIT (default 0).
void write_fake_claude(const fs::path& program, const fs::path& record) {
  // The folder has to exist first, because an ofstream does not create missing parents and would
  // fail without a word.
  fs::create_directories(program.parent_path());
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable. `record` stands between single quotes in the script, so its path
  // must hold no single quote. `${CLAUDE_CONFIG_DIR-unset}` prints "unset" only for an absent
  // variable; an empty one gives "config=".
  std::ofstream(program) << "#!/bin/sh\n"
                         << "{ echo run; echo \"cwd=$(pwd)\"; echo \"config=${CLAUDE_CONFIG_DIR-unset}\";\n"
                         << "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } >> '" << record.string()
                         << "'\nexit \"${FAKE_CLAUDE_EXIT:-0}\"\n";
  ::chmod(program.c_str(), 0755);
}

// A file that does not exist gives an empty list, the same as an empty file. An argument holding a
// newline would be split over two entries.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Bad JSON is recorded as a failure and read as null, so the caller's own comparison still runs
// instead of dereferencing an empty result.
json::Value json_of(const fs::path& file) {
  auto v = json::parse_value(testing_support::slurp(file));
  EXPECT_TRUE(v) << file;
  return v ? *v : json::Value();
}

// The order of the pairs is kept, and the tests rely on it: both the `for_cli` list and the joined
// /config argument are compared in request order.
std::vector<gui::ConfigChange> changes(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<gui::ConfigChange> out;
  for (auto& [k, v] : pairs) out.push_back({std::move(k), std::move(v)});
  return out;
}

// The plug-in's state with one local agent working in the project folder and
// a fake claude first on PATH.
struct CaLocal : session_test::Rig {
  // These paths are built from the base's home folder before the constructor body runs, which then
  // creates what they name.
  fs::path project = home.path() / "project";
  fs::path bin = home.path() / "fakebin";
  fs::path record = home.path() / "claude.record";
  std::optional<EnvGuard> path;

  explicit CaLocal(bool bare = false) {
    fs::create_directories(project / ".claude");
    write_fake_claude(bin / "claude", record);
    const char* old = std::getenv("PATH");
    // The fake's folder goes first so that a real `claude` later on PATH is not picked up; the old
    // value follows it, or a plain default when PATH is unset.
    path.emplace(EnvGuard::Unprefixed{}, "PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
    workspace::Agent a = session_test::test_agent("a1");
    a.in_place = true;
    a.bare = bare;
    put_workspace(session_test::test_workspace({a}, project.string()));
  }
  // Blocks until the outcome is known, so a test can read the settings files and the record
  // straight after it returns.
  std::expected<gui::ConfigOutcome, std::string> apply(std::vector<std::pair<std::string, std::string>> pairs) {
    return gui::config_apply_blocking(state->dirs(), *state, "a1", "p1", changes(std::move(pairs)));
  }
  fs::path user_file() const { return home.path() / ".claude" / "settings.json"; }
};

// Follows six changes through the three places they can act on: the user file, the project's local
// file and the command line of `claude`.
TEST(ClaudeSettingsApply, DirectKeysGoToTheUserFileEveryKeyIsUnpinnedAndTheRestRunsClaude) {
  CaLocal w;
  // Pins two of the keys about to change, `tips` under its file name spinnerTipsEnabled and `a`
  // under its own; `keep` and `permissions` are there to show that unrelated entries survive.
  std::ofstream(w.project / ".claude" / "settings.local.json")
      << R"({"spinnerTipsEnabled":true,"a":"7","keep":1,"permissions":{"allow":[]}})";
  LogCapture log;
  // One case per pair: a boolean, a string, an empty value, a plain value for the CLI, one with a
  // space and one full of shell characters.
  auto applied = w.apply({{"tips", "false"},
                          {"outputStyle", "Explanatory"},
                          {"reduceMotion", ""},
                          {"a", "1"},
                          {"b", "x y"},
                          {"c", std::string(kOdd)}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->for_cli, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(applied->persisted);

  // A missing user file is made holding only the new keys.
  const json::Value user = json_of(w.user_file());
  // Comparing the serialized text checks types and order too: "false" became a JSON boolean,
  // "Explanatory" stayed a string, and the empty reduceMotion left no key behind.
  EXPECT_EQ(boost::json::serialize(user), R"({"spinnerTipsEnabled":false,"outputStyle":"Explanatory"})");
  EXPECT_TRUE(testing_support::slurp(w.user_file()).ends_with("}\n"));
  // Both pinned keys are gone, even though `a` itself is applied by the CLI and not through the
  // user file.
  EXPECT_EQ(boost::json::serialize(json_of(w.project / ".claude" / "settings.local.json")),
            R"({"keep":1,"permissions":{"allow":[]}})");

  // Two runs: the batch without spaces, then the value with one; each
  // request one argument, reaching the program unchanged.
  const std::string probe = (*kit::app_data_dir(w.state->dirs()) / "claude-config-probe").string();
  // Each run records eight lines: run, cwd, config and five arguments. `a` and `c` share the first
  // request although `b` was given between them, since the value "x y" needs a request of its own.
  const std::vector<std::string> want = {
      "run", "cwd=" + probe, "config=unset", "arg=-p", "arg=/config a=1 c=" + std::string(kOdd),
      "arg=--no-session-persistence", "arg=--settings", R"(arg={"disableAllHooks":true})",
      "run", "cwd=" + probe, "config=unset", "arg=-p", "arg=/config b=x y",
      "arg=--no-session-persistence", "arg=--settings", R"(arg={"disableAllHooks":true})"};
  EXPECT_EQ(lines_of(w.record), want);
  // The probe folder is the working directory of both runs, so a shell that expanded the odd value
  // would have created the file here.
  EXPECT_FALSE(fs::exists(fs::path(probe) / "pwned"));
  // The text stops at "cli_ms=" because the time taken varies. `written` names reduceMotion
  // although it left no key, and `unpinned` uses the name of the change, tips, not the key in the
  // file.
  EXPECT_EQ(log.matching("INFO gui.config_apply agent=a1 remote=false written=tips,outputStyle,reduceMotion "
                         "unpinned=tips,a for_cli=a,b,c persisted=true cli_ms=")
                .size(),
            1u);
}

// Uses one malformed user file for both halves: a direct key has to merge into it and is refused,
// a CLI key leaves it alone.
TEST(ClaudeSettingsApply, AnArrayUserFileIsUnreadableButABatchOfCliKeysNeverReadsIt) {
  CaLocal w;
  fs::create_directories(w.user_file().parent_path());
  std::ofstream(w.user_file()) << "[1,2]";
  auto refused = w.apply({{"tips", "true"}});
  ASSERT_FALSE(refused);
  // The error carries the full path after the colon, so the message tells which file could not be
  // read.
  EXPECT_EQ(refused.error(), "configUnreadable:" + w.user_file().string());
  auto cli_only = w.apply({{"model", "opus"}});
  ASSERT_TRUE(cli_only) << cli_only.error();
  // The bytes are the same after the refused call and the successful one, so neither replaced the
  // array with an object.
  EXPECT_EQ(testing_support::slurp(w.user_file()), "[1,2]");

  // Nothing to do: nothing written, nothing run.
  fs::remove(w.record);
  // The earlier model change left a record, which is why it is removed first; its absence
  // afterwards shows that an empty batch starts no program. With nothing to persist, `persisted`
  // is still true.
  auto none = w.apply({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->for_cli.empty());
  EXPECT_TRUE(none->persisted);
  EXPECT_FALSE(fs::exists(w.record));
}

// The batch needs both kinds of key: tips produces the settings file, theme produces a run whose
// environment can be looked at.
TEST(ClaudeSettingsApply, ABareAgentsFilesAndRunsUseItsOwnHome) {
  CaLocal w(true);
  auto applied = w.apply({{"tips", "false"}, {"theme", "dark"}});
  ASSERT_TRUE(applied) << applied.error();
  const std::optional<fs::path> bare = gui::bare_config_dir(w.state->dirs());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(fs::exists(*bare / "settings.json"));
  EXPECT_FALSE(fs::exists(w.user_file()));
  const auto lines = lines_of(w.record);
  // Stops the test before the index below could run past the end if the fake was not started.
  ASSERT_GE(lines.size(), 3u);
  // The third recorded line is the config one, after "run" and the cwd.
  EXPECT_EQ(lines[2], "config=" + bare->string());
}

// The two halves differ in when things go wrong: a failing program comes after the file was
// written and keeps the result a success, a missing HOME stops the call before anything happens.
TEST(ClaudeSettingsApply, AFailingClaudeOnlyMarksTheChangeUnpersistedAndNoHomeTouchesNothing) {
  CaLocal w;
  {
    // Limited to this block so that the exit status no longer applies to the second half. The fake
    // writes its record before it exits with 1.
    EnvGuard failing(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_EXIT", "1");
    LogCapture log;
    auto applied = w.apply({{"tips", "false"}, {"theme", "dark"}});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->persisted);
    EXPECT_EQ(log.matching("WARN gui.config_cli agent=a1 outcome=failed error=configWriteFailed:cli").size(), 1u);
  }
  // Clears what the first half left behind, otherwise the two absence checks at the end would
  // prove nothing.
  fs::remove(w.user_file());
  fs::remove(w.record);
  EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  auto refused = w.apply({{"tips", "false"}, {"theme", "dark"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no HOME");
  // Neither the file change nor the CLI run took place, so the refusal leaves no half-applied
  // batch.
  EXPECT_FALSE(fs::exists(w.user_file()));
  EXPECT_FALSE(fs::exists(w.record));
}

// ---- on the loopback host ----------------------------------------------------------

struct CaRemote : session_test::Rig {
  remote_test::LoopbackSshd sshd;
  fs::path record;
  fs::path clone;

  CaRemote() {
    // Without a usable sshd the constructor leaves `record` and `clone` empty and adds no
    // workspace. Each test must therefore check unavailable() and skip before it touches them.
    if (!sshd.unavailable().empty()) return;
    record = sshd.home() / "claude.record";
    clone = sshd.home() / "clones" / "a1";
    fs::create_directories(clone / ".claude");
    write_fake_claude(sshd.home() / "bin" / "claude", record);
    workspace::Agent a = session_test::test_agent("a1", workspace::AgentKind::claude, std::string("h1"));
    a.clone_path = clone.string();
    // The project path is one that is not expected to exist here; the agent's files are reached
    // through its clone path on the host.
    workspace::Workspace ws = session_test::test_workspace({a}, "/nonexistent/p1");
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    // The host names its program by full path, so this fixture does not have to change PATH.
    h.remote_claude_path = (sshd.home() / "bin" / "claude").string();
    ws.hosts = {h};
    put_workspace(std::move(ws));
  }
  fs::path user_file() const { return sshd.home() / ".claude" / "settings.json"; }
};

TEST(ClaudeSettingsApplyRemote, TheHostsFilesAreWrittenAndItsClaudeGetsEachRequestAsOneArgument) {
  CaRemote w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  // Both keys are pinned with other values, so both have to be removed, whichever way the new
  // value is applied.
  std::ofstream(w.clone / ".claude" / "settings.local.json") << R"({"a":"old","outputStyle":"x"})";
  auto applied = gui::config_apply_blocking(
      w.state->dirs(), *w.state, "a1", "p1",
      changes({{"outputStyle", "Concise"}, {"a", "1"}, {"b", "x y"}, {"c", std::string(kOdd)}}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->persisted);
  EXPECT_EQ(boost::json::serialize(json_of(w.user_file())), R"({"outputStyle":"Concise"})");
  // The emptied file stays in place as an empty object and is not deleted.
  EXPECT_EQ(boost::json::serialize(json_of(w.clone / ".claude" / "settings.local.json")), "{}");
  std::vector<std::string> args;
  // Keeps just the /config requests and cuts the four characters of "arg="; the other flags and
  // the working directory are not compared here.
  for (const std::string& line : lines_of(w.record))
    if (line.starts_with("arg=/config")) args.push_back(line.substr(4));
  EXPECT_EQ(args, (std::vector<std::string>{"/config a=1 c=" + std::string(kOdd), "/config b=x y"}));
  // An ssh command starts in the login's home folder, so that is where an expanded value would
  // have left the file.
  EXPECT_FALSE(fs::exists(w.sshd.home() / "pwned"));
}

TEST(ClaudeSettingsApplyRemote, AFileThatChangesBeforeEveryWriteIsAConflictAfterThreeAttempts) {
  CaRemote w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  fs::create_directories(w.user_file().parent_path());
  std::ofstream(w.user_file()) << "{}";
  auto host = gui::remote_host(*w.state, "h1");
  ASSERT_TRUE(host) << host.error();
  const remote_settings::HostRunner ssh = remote_settings::ssh_runner({host->ssh_target, host->control_path});
  int writes = 0;
  // Someone else writes the file just before each of our writes reaches the host.
  auto store = remote_settings::RemoteStore::connect_through([&](std::string_view script) {
    // Scripts with this marker are taken as writes; the others, such as reads, go to the host
    // untouched and are not counted.
    if (script.find("VY_SETTINGS_NEW") != std::string_view::npos) {
      ++writes;
      // The counter makes the content differ each time: {"other":1}, then 2, then 3. What an
      // attempt has read is thus out of date by the time its write arrives.
      std::ofstream(w.user_file()) << "{\"other\":" << writes << "}";
    }
    return ssh(script);
  });
  ASSERT_TRUE(store) << store.error();
  const std::string home = (*store)->home();
  const gui::ConfigPlace place{"a1", true, (*store)->join(home, {".claude", "settings.json"}), std::nullopt};
  ASSERT_TRUE((*store)->prefetch({place.user_settings}));
  LogCapture log;
  // An empty ConfigCli is enough, since tips is a direct key and the batch never needs to run
  // `claude`.
  auto applied = gui::config_apply_in(**store, place, gui::ConfigCli{}, changes({{"tips", "false"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "remoteSettingsConflict");
  EXPECT_EQ(writes, 3);
  // One warning for each lost attempt, then a single error for the whole.
  EXPECT_EQ(log.matching("WARN claude_config.apply_remote").size(), 3u);
  EXPECT_EQ(log.matching("ERROR claude_config.apply_remote attempts=3 outcome=failed error=remoteSettingsConflict")
                .size(),
            1u);
  EXPECT_EQ(log.matching("ERROR gui.config_apply agent=a1 outcome=failed error=remoteSettingsConflict").size(), 1u);
  // The other writer's third content is intact, so none of the three attempts overwrote it.
  EXPECT_EQ(testing_support::slurp(w.user_file()), "{\"other\":3}");
}

}  // namespace claude_settings_apply_test
