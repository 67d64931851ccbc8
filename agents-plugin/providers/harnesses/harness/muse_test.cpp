// The Muse harness: its launch lines against a golden table (GUI and terminal
// x every mode x every effort x model set or not x MCP registration or not),
// the model and effort mapping, the verdicts of model, effort and mode
// changes, the live forms of a mode and the credential check; and the launch
// line run against a program that speaks `muse serve`.
#include "agents-plugin/providers/harnesses/harness/muse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/programs.hpp"
#include "testing/temp_dir.hpp"

namespace muse_test {

namespace {

namespace fs = std::filesystem;
using harness::EffortApply;
using harness::LaunchCommand;
using harness::LaunchInput;

// Returned as the base class, so the tests reach Muse's answers through the same virtual calls as
// any other harness; Muse's free functions are called by their qualified names instead.
const harness::Harness& muse() { return harness::muse::instance(); }

// Fields not named here take their defaults, so a test sets just the model, effort or mode it is
// about. `stream` is true for a GUI launch and false for a terminal one.
LaunchInput base_input(bool stream) {
  return LaunchInput{.agent_id = "a1", .project_id = "p1", .port_base = 4100, .isolated = true, .stream = stream};
}

// Compared as a whole and in this order, so an added variable, a missing one or a swapped pair
// fails the test. The mode must not change this list.
const harness::EnvPairs kMuseEnv = {{"MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING", "1"},
                                    {"MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS", "on"}};

// The reference points into `cmd`, which has to outlive it. With another wire kind there is no
// object to refer to, so the whole test program is aborted instead of one expectation failing.
const protocol::MuseMsp& wire_of(const LaunchCommand& cmd) {
  const auto* wire = std::get_if<protocol::MuseMsp>(&cmd.wire);
  if (wire == nullptr) std::abort();
  return *wire;
}

// The wire member as the spawn message carries it.
std::string wire_json(const protocol::WireSpawn& wire) {
  std::string out;
  json::StringSink sink(out);
  protocol::ClientWriter w(sink);
  w.begin_object();
  // The call writes a key with its value, which is valid JSON only inside an object, hence the
  // begin and end around it. A refused write yields a text that can't equal an expected JSON line.
  if (!protocol::write_wire_member(w, wire)) return "unwritable";
  w.end_object();
  return out;
}

// Only the exact text "unrestricted" opens the sandbox and allows everything. The other rows start
// with "onRequest", even "readOnly" and "askMe", whose live form is "promptUnmatched": the
// approval at launch and the one sent to a running session are two separate mappings.
TEST(MuseLaunch, EveryModeOnTheCommandLineAndTheWire) {
  struct Case {
    const char* mode;
    std::vector<std::string> argv;
    const char* approval;
    const char* profile;
  };
  // Whole command lines are compared, so the sandbox flag has to come last and no other argument
  // may slip in.
  const std::vector<std::string> base = {"muse", "serve", "--trust-workspace"};
  const std::vector<std::string> open = {"muse", "serve", "--trust-workspace", "--disable-sandbox"};
  const Case cases[] = {
      {"readOnly", base, "onRequest", ":read-only"},
      {"askMe", base, "onRequest", ":ask-me"},
      {"auto", base, "onRequest", ":auto-review"},
      {"unrestricted", open, "allowAll", ":unrestricted"},
      {"plan", base, "onRequest", ":ask-me"},  // no Muse mode: taken as askMe
      {"", base, "onRequest", ":ask-me"},
      {"Unrestricted", base, "onRequest", ":ask-me"},  // ids are exact
      {"bypassPermissions", base, "onRequest", ":ask-me"},
  };
  for (const Case& c : cases) {
    LaunchInput in = base_input(true);
    in.model = "muse-spark-1.3";
    in.effort = "low";
    in.permission_mode = c.mode;
    const LaunchCommand cmd = muse().launch(in);
    EXPECT_EQ(cmd.argv, c.argv) << c.mode;
    EXPECT_EQ(cmd.env, kMuseEnv) << c.mode;
    const protocol::MuseMsp& wire = wire_of(cmd);
    EXPECT_EQ(wire.approval_mode, c.approval) << c.mode;
    // The wire member is optional, but launch fills it in for unknown modes too: "plan" goes out
    // as ":ask-me", although profile_for_mode("plan") gives none. Launch therefore can't pass that
    // function's result on as it is.
    EXPECT_EQ(wire.permission_profile, std::optional<std::string>(c.profile)) << c.mode;
    EXPECT_EQ(wire.workspace_root, "") << c.mode;  // the spawn fills the working folder
    EXPECT_EQ(wire.house_rules, harness::house_rules(in)) << c.mode;
  }
}

// The two values are resolved separately. An effort Muse doesn't know becomes the model's default,
// which is "high" for the ids beginning "muse-wonder-" and "max" for the others here, the empty
// one included. So "muse-wonder-full-1.0" with "ultra" gives "high", while "muse-spark-1.3" with
// "High" gives "max". The contributor id is matched whole: with "-x" behind it, it passes
// unchanged.
TEST(MuseLaunch, ModelAndEffortAsMuseTakesThem) {
  struct Case {
    const char* model;
    const char* effort;
    const char* model_id;
    const char* reasoning;
  };
  const Case cases[] = {
      {"muse-spark-1.3-contributor", "default", "muse-spark-1.3", "max"},
      {"muse-wonder-full-1.0", "ultra", "muse-wonder-full-1.0", "high"},  // ultra is no Muse effort
      {"muse-wonder-1.0", "default", "muse-wonder-1.0", "high"},
      {"muse-wonder-1.0", "minimal", "muse-wonder-1.0", "minimal"},
      {"muse-spark-1.3", "xhigh", "muse-spark-1.3", "xhigh"},
      {"muse-spark-1.3", "High", "muse-spark-1.3", "max"},  // efforts are exact
      {"muse-spark-1.3-contributor-x", "", "muse-spark-1.3-contributor-x", "max"},
      {"", "", "", "max"},  // no model: stays empty
      {"muse-wonder-", "", "muse-wonder-", "high"},
  };
  for (const Case& c : cases) {
    LaunchInput in = base_input(true);
    in.model = c.model;
    in.effort = c.effort;
    in.permission_mode = "askMe";
    const LaunchCommand cmd = muse().launch(in);
    const protocol::MuseMsp& wire = wire_of(cmd);
    EXPECT_EQ(wire.model_id, c.model_id) << c.model << " " << c.effort;
    EXPECT_EQ(wire.reasoning_effort, c.reasoning) << c.model << " " << c.effort;
  }
}

TEST(MuseLaunch, WireAsTheSpawnMessageCarriesIt) {
  LaunchInput in = base_input(true);
  in.model = "muse-spark-1.3-contributor";
  in.effort = "default";
  in.permission_mode = "unrestricted";
  in.isolated = false;
  in.remote_host = "devbox";
  LaunchCommand cmd = muse().launch(in);
  const std::string rules = harness::house_rules(in);
  // The house rules depend on the input: a remote host adds a passage that names it. One sentence
  // is checked here, because the full text is replaced by a marker before the JSON comparison.
  EXPECT_NE(rules.find("REMOTE HOST: This shell runs on the user's remote host `devbox`"), std::string::npos);
  std::get<protocol::MuseMsp>(cmd.wire).house_rules = "<rules>";
  // An exact text comparison, so the order of the members counts, and the empty workspace root
  // must be written out rather than dropped. The contributor id arrives as "muse-spark-1.3" and
  // "default" as "max".
  EXPECT_EQ(wire_json(cmd.wire),
            R"({"wire":{"kind":"museMsp","modelId":"muse-spark-1.3","reasoningEffort":"max",)"
            R"("approvalMode":"allowAll","workspaceRoot":"","permissionProfile":":unrestricted",)"
            R"("houseRules":"<rules>"}})");
}

TEST(MuseLaunch, ServerArgumentsBeginEveryLine) {
  EXPECT_EQ(harness::muse::muse_serve_base_args(), (std::vector<std::string>{"muse", "serve", "--trust-workspace"}));
  for (const char* mode : {"readOnly", "askMe", "auto", "unrestricted", "plan"}) {
    LaunchInput in = base_input(true);
    in.permission_mode = mode;
    const auto argv = muse().launch(in).argv;
    // Stops the test before `begin() + 3` could run past the end of a shorter command line.
    ASSERT_GE(argv.size(), 3u) << mode;
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3), harness::muse::muse_serve_base_args());
    EXPECT_EQ(argv.front(), muse().binary());  // the caller replaces it with the resolved path
  }
}

// One line per case: the inputs, then argv, env, the wire member (the house
// rules as <rules>) and the MCP registration as the launch code passes it.
std::string render(bool stream, std::string_view mode, std::string_view effort, std::string_view model, bool mcp) {
  LaunchInput in = base_input(stream);
  in.model = std::string(model);
  in.effort = std::string(effort);
  in.permission_mode = std::string(mode);
  // Not const, because the house rules inside it are overwritten below, once they have been
  // compared.
  LaunchCommand cmd = muse().launch(in);
  auto& wire = std::get<protocol::MuseMsp>(cmd.wire);
  // The rules are checked against the same input before they are hidden. A mismatch shows up as
  // "<other rules>" in the row, so the table notices it without holding the long text.
  const bool rules_ok = wire.house_rules == harness::house_rules(in);
  wire.house_rules = rules_ok ? "<rules>" : "<other rules>";
  std::ostringstream out;
  // Empty inputs are printed as a pair of quotes; otherwise the row for mode "" would show nothing
  // after "mode=".
  out << (stream ? "gui" : "terminal") << " mode=" << (mode.empty() ? "\"\"" : mode)
      << " effort=" << (effort.empty() ? "\"\"" : effort) << " model=" << (model.empty() ? "\"\"" : model)
      << " mcp=" << (mcp ? "yes" : "no") << " |";
  for (const auto& a : cmd.argv) out << ' ' << a;
  out << " | env:";
  for (const auto& [k, v] : cmd.env) out << ' ' << k << '=' << v;
  out << " | " << wire_json(cmd.wire);
  // The registration is asked for separately and isn't part of the launch result, so the two rows
  // of an `mcp` pair have the same argv, environment and wire member.
  if (mcp) {
    const harness::McpServer server{"http://127.0.0.1:3028/mcp/a1", "vantory-browser", "VANTORY_BROWSER_MCP_TOKEN"};
    const auto reg = muse().mcp_registration(server, mode);
    const auto* doc = std::get_if<harness::McpDocument>(&reg);
    // Both the kind of registration and its text must fit. The document itself is left out of the
    // row, which keeps the server's address and names out of the golden file.
    if (doc != nullptr && doc->json == harness::browser_mcp_document(server))
      out << " | --mcp-config <browser-mcp.json>";
    else
      out << " | unexpected registration";
  }
  out << '\n';
  return out.str();
}

// Muse sessions are GUI only: the terminal rows show the line a terminal
// launch would get, which the spawn refuses before (gui_only) with
// "harnessTerminalUnsupported".
TEST(MuseLaunch, GoldenTable) {
  ASSERT_TRUE(muse().gui_only());
  const char* modes[] = {"readOnly", "askMe", "auto", "unrestricted", "plan", ""};
  const char* efforts[] = {"default", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  const char* models[] = {"muse-wonder-1.0", ""};
  // The nesting fixes the order of the rows, with `mcp` changing fastest: 2 x 6 x 8 x 2 x 2 = 384
  // lines. Reordering a loop or an array moves rows and needs a newly written golden file.
  std::string table;
  for (bool stream : {true, false})
    for (const char* mode : modes)
      for (const char* effort : efforts)
        for (const char* model : models)
          for (bool mcp : {false, true}) table += render(stream, mode, effort, model, mcp);

  const std::string path = VANTORY_HARNESS_DIR + "/testdata/muse_launch.golden";
  // Only the first character is looked at: a value starting with "1" rewrites the file from the
  // current output. Such a run compares nothing and so reports itself as skipped, not passed.
  if (const char* update = std::getenv("VANTORY_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    std::ofstream(path, std::ios::binary) << table;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << path;
  const std::string golden{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::istringstream want(golden), got(table);
  std::string w, g;
  int line = 0;
  while (true) {
    // Both sides are read before either result is tested, so they stay on the same line. If one
    // ends first, the test stops there; differing texts are only noted, so one run shows all
    // changed rows.
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    ++line;
    if (!more_w && !more_g) break;
    ASSERT_EQ(more_w, more_g) << "line count differs at line " << line;
    EXPECT_EQ(g, w) << "line " << line;
  }
}

// The verdict compares the model as the agent names it, but the effort as Muse would get it. "max"
// to "default" on "muse-spark-1.3" is no change, as both resolve to "max". The last row would give
// Muse the same id and effort before and after, yet is Live because the agent's model text
// differs.
TEST(MuseVerdicts, EffortApply) {
  struct Case {
    const char *old_model, *old_effort, *new_model, *new_effort;
    EffortApply verdict;
  };
  const Case cases[] = {
      {"muse-spark-1.3", "max", "muse-spark-1.3", "default", EffortApply::Unchanged},  // both resolve to max
      {"muse-spark-1.3", "default", "muse-spark-1.3", "ultra", EffortApply::Unchanged},  // ultra falls back to max
      {"muse-spark-1.3", "max", "muse-spark-1.3", "max", EffortApply::Unchanged},
      {"muse-spark-1.3", "max", "muse-spark-1.3", "high", EffortApply::Live},
      {"muse-wonder-1.0", "high", "muse-wonder-1.0", "default", EffortApply::Unchanged},
      {"muse-wonder-1.0", "max", "muse-wonder-1.0", "default", EffortApply::Live},
      {"muse-spark-1.3", "max", "muse-wonder-1.0", "max", EffortApply::Live},  // another model
      {"muse-spark-1.3", "default", "muse-spark-1.3-contributor", "default", EffortApply::Live},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(muse().effort_apply({c.old_model, c.old_effort}, {c.new_model, c.new_effort}), c.verdict)
        << c.old_model << "/" << c.old_effort << " -> " << c.new_model << "/" << c.new_effort;
  }
}

// A running server can't gain or lose "--disable-sandbox", which is set on its command line.
// "readOnly" and "askMe" share the live form "promptUnmatched", so that form alone can't carry a
// change between them. Unknown modes count as "askMe": "readOnly" to "plan" relaunches, "plan" to
// "" does not.
TEST(MuseVerdicts, ModeChangesRelaunchOnlyIntoOrOutOfReadOnlyAndUnrestricted) {
  struct Case {
    const char *from, *to;
    bool relaunch;
  };
  const Case cases[] = {
      {"readOnly", "unrestricted", true}, {"unrestricted", "readOnly", true}, {"askMe", "auto", false},
      {"auto", "askMe", false},           {"askMe", "readOnly", true},        {"readOnly", "askMe", true},
      {"auto", "unrestricted", true},     {"unrestricted", "auto", true},     {"readOnly", "readOnly", false},
      {"unrestricted", "unrestricted", false},
      {"plan", "askMe", false},  // an unknown mode is askMe
      {"plan", "auto", false},           {"", "unrestricted", true},         {"readOnly", "plan", true},
      {"plan", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(muse().permission_relaunch_needed(c.from, c.to), c.relaunch) << c.from << " -> " << c.to;
    // Holds for every pair in the table, including those where the mode stays the same.
    EXPECT_TRUE(muse().posture_change_waits_for_turn(c.from, c.to)) << c.from << " -> " << c.to;
  }
}

// Unknown modes are treated in two ways: the live form and the restart fall back to those of
// "askMe", while the profile lookup reports none, so its caller can tell an unknown mode from a
// real "askMe".
TEST(MuseModes, LiveFormsProfilesAndRestarts) {
  struct Case {
    const char* mode;
    const char* live;
    std::optional<std::string_view> profile;
    const char* after_restart;
  };
  const Case cases[] = {
      {"readOnly", "promptUnmatched", ":read-only", "readOnly"},
      {"askMe", "promptUnmatched", ":ask-me", "askMe"},
      {"auto", "onRequest", ":auto-review", "auto"},
      {"unrestricted", "allowAll", ":unrestricted", "unrestricted"},
      {"plan", "promptUnmatched", std::nullopt, "askMe"},
      {"", "promptUnmatched", std::nullopt, "askMe"},
      {"fullAccess", "promptUnmatched", std::nullopt, "askMe"},
  };
  const std::vector<std::string> roots = {"/clone/.agents"};
  for (const Case& c : cases) {
    EXPECT_EQ(muse().permission_wire_mode(c.mode), c.live) << c.mode;
    EXPECT_EQ(muse().permission_live_payload(c.mode, roots), c.live) << c.mode;  // roots are not used
    EXPECT_EQ(harness::muse::profile_for_mode(c.mode), c.profile) << c.mode;
    EXPECT_EQ(muse().permission_surviving_restart(c.mode), c.after_restart) << c.mode;
    // MuseHarness declares no override for this, so the empty answer comes from the base class.
    EXPECT_TRUE(muse().permission_live_roots(c.mode, "/clone", std::nullopt).empty()) << c.mode;
  }
}

TEST(MuseSlots, CredentialIsTheMuseSignInCheckOfThisComputer) {
  // Declared before the guards, so it is destroyed after them, and HOME doesn't point at a removed
  // folder while they are in force.
  testing_support::TempDir root;
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", root.path().string());
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  testing_support::EnvGuard key(testing_support::EnvGuard::Unprefixed{}, "META_API_KEY", std::nullopt);
  EXPECT_FALSE(muse().credential_present());
  // Asking about a given home folder is a different question from asking about this computer: the
  // answer is "unknown", not "absent".
  EXPECT_EQ(muse().credential_in_home(root.path()), harness::Credential::unknown);
  fs::create_directories(root.path() / ".config" / "muse");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next check. An empty JSON object is enough for a yes.
  std::ofstream(root.path() / ".config" / "muse" / "auth.json") << "{}";
  EXPECT_TRUE(muse().credential_present());
}

TEST(MuseSlots, DaemonTooOldLine) {
  EXPECT_EQ(muse().daemon_too_old_log("a1", "h1"), "[vantory] WARN gui.muse_daemon_too_old agent=a1 host=h1");
  EXPECT_EQ(muse().daemon_too_old_code(), "museDaemonTooOld");
}

// The launch line run: `muse serve --trust-workspace [--disable-sandbox]` with
// its environment, against the fake that speaks Muse's protocol and records
// how it was started.
TEST(MuseProgram, ServeStartsWithTheLaunchLine) {
  testing_support::TempDir dir;
  const fs::path calls = dir.path() / "calls.jsonl";
  // Both runs record into the same file, so the expected lines are gathered over the loop and
  // compared once after it, in the order of the runs.
  std::string recorded_want;
  for (const char* mode : {"askMe", "unrestricted"}) {
    LaunchInput in = base_input(true);
    in.permission_mode = mode;
    const LaunchCommand cmd = muse().launch(in);
    auto command = spawn_gate::command(VANTORY_FAKE_MUSE);
    // The first argument is dropped because the fake's own path takes its place, as the resolved
    // path does in a real launch.
    command.args(std::vector<std::string>(cmd.argv.begin() + 1, cmd.argv.end()));
    for (const auto& [name, value] : cmd.env) command.env(name, value);
    command.env("FAKE_MUSE_CALLS", calls.string());
    command.current_dir(dir.path().string());
    // One request on one line; the newline ends the message.
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                                "\n";
    subprocess::CaptureBudget budget;
    // Bounds the run, so a server that doesn't end by itself fails the test instead of holding it
    // up.
    budget.timeout = std::chrono::seconds(20);
    const auto run = subprocess::capture_until(command, request, budget);
    ASSERT_TRUE(run.has_value()) << run.error().describe();
    EXPECT_EQ(run->status.code(), 0) << run->stderr_bytes;
    EXPECT_TRUE(run->stdout_bytes.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":)"))
        << run->stdout_bytes;
    std::string args;
    // Joins the arguments as JSON strings, with a comma before each but the first: "askMe" gives
    // "serve","--trust-workspace".
    for (std::size_t i = 1; i < cmd.argv.size(); ++i) args += (i > 1 ? "," : "") + ("\"" + cmd.argv[i] + "\"");
    // The record lists the environment by name, so EXTERNAL comes before LOCAL, the reverse of the
    // launch order. It leaves out the variables meant for the fake itself.
    recorded_want += R"({"args":[)" + args + R"(],"cwd":")" + dir.path().string() +
                     R"(","env":{"MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS":"on",)"
                     R"("MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING":"1"}})"
                     "\n";
  }
  std::ifstream file(calls);
  const std::string recorded{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(recorded, recorded_want);
  // The expected record is built from the launch result and would follow a wrong command line.
  // This literal doesn't, so it proves that the sandbox flag really reached the program.
  EXPECT_NE(recorded.find(R"(["serve","--trust-workspace","--disable-sandbox"])"), std::string::npos);
}

// `muse --version` as the version checks run it: the updater switched off.
TEST(MuseProgram, VersionQueryWithTheUpdaterOff) {
  testing_support::TempDir dir;
  const fs::path calls = dir.path() / "calls.jsonl";
  const auto argv = harness::muse::version_argv();
  ASSERT_EQ(argv.front(), muse().binary());
  auto command = spawn_gate::command(VANTORY_FAKE_MUSE);
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  // Only the version query's own variables are set, not those of a session.
  for (const auto& [name, value] : harness::muse::version_env()) command.env(name, value);
  command.env("FAKE_MUSE_CALLS", calls.string());
  command.env("FAKE_MUSE_VERSION", "1.4.2");
  command.current_dir(dir.path().string());
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(20);
  // Nothing is sent on standard input: the query has to answer from its arguments alone.
  const auto run = subprocess::capture_until(command, std::nullopt, budget);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success()) << run->status.describe();
  EXPECT_EQ(run->stdout_bytes, "muse 1.4.2\n");
  std::ifstream file(calls);
  const std::string recorded{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The record holds one line with one variable, which shows that the updater switch reached the
  // program and that no session variable came with it.
  EXPECT_EQ(recorded, R"({"args":["--version"],"cwd":")" + dir.path().string() +
                          R"(","env":{"MUSE_NO_AUTO_UPDATE":"1"}})"
                          "\n");
}

}  // namespace

}  // namespace muse_test
