// The Claude harness: its launch lines against a golden table (GUI and
// terminal x every mode x every effort x model set or not x MCP registration
// or not), the worked example byte for byte, the resume, continue, settings
// and chrome cases, and the verdicts of model, effort and mode changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "agents-plugin/providers/harnesses/harness/claude.hpp"

namespace claude_test {

namespace {

using harness::EffortApply;
using harness::LaunchCommand;
using harness::LaunchInput;

const harness::Harness& claude_harness() { return harness::claude::instance(); }

// Fields not named here keep their defaults, so a test sets just what it varies. The house rules
// are built from the same input, which is why each test passes its own `in` to house_rules.
LaunchInput base_input(bool stream) {
  return LaunchInput{.agent_id = "a1", .project_id = "p1", .port_base = 4100, .isolated = true, .stream = stream};
}

// Expected in one block right after the house rules in GUI lines; "--resume" and the start flags
// come behind it.
const std::vector<std::string> kStreamFlags = {
    "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
    "--permission-prompt-tool", "stdio", "--prompt-suggestions"};

// Joins the parts in the order given, so a test can put kStreamFlags between literal pieces of the
// expected line.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClaudeLaunch, WorkedExampleByteForByte) {
  LaunchInput in = base_input(true);
  in.model = "sonnet";
  // "default" names no level: the GUI line has no "--effort" pair, and the environment says "auto"
  // instead.
  in.effort = "default";
  // In a GUI session bypass shows up in two places: "--permission-mode" says "auto", and the real
  // choice is the flag at the end of the line.
  in.permission_mode = "bypassPermissions";
  const LaunchCommand got = claude_harness().launch(in);
  const std::string rules = harness::house_rules(in);
  const std::vector<std::string> want = joined({{"claude", "--permission-mode", "auto", "--model", "sonnet",
                                                 "--append-system-prompt", rules},
                                                kStreamFlags,
                                                {"--dangerously-skip-permissions"}});
  EXPECT_EQ(got.argv, want);
  const harness::EnvPairs env = {{"CLAUDE_CODE_EFFORT_LEVEL", "auto"}, {"DISABLE_AUTOUPDATER", "1"}};
  EXPECT_EQ(got.env, env);
  EXPECT_TRUE(std::holds_alternative<protocol::ClaudeStreamJson>(got.wire));
  // The house rules in the line are the text every agent gets, starting with
  // the isolated-clone identity paragraph.
  EXPECT_TRUE(rules.starts_with("You are one of several concurrent agents in Vantory, each working in its own "
                                "isolated copy-on-write clone of this project."));
}

// Flags and the edge cases the golden table does not vary.
TEST(ClaudeLaunch, ResumeContinueSettingsAndChrome) {
  struct Case {
    const char* what;
    bool stream;
    std::optional<std::string> resume;
    bool continue_last;
    std::optional<std::string> settings;
    bool chrome;
    std::string mode;
    std::string effort;
    std::vector<std::string> argv;  // "<rules>" stands for the house rules
  };
  // The byte 0xff cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex digit,
  // so the byte is followed by ".json". Its case expects no "--settings" pair at all.
  const std::string bad_utf8 = std::string("/tmp/s\xff.json");
  // The same effort "default" gives different lines: a terminal session gets "--effort medium",
  // the default level for sonnet, while a GUI session gets no effort flag.
  const std::vector<Case> cases = {
      {"terminal: resume wins over continue", false, "s-1", true, std::nullopt, false, "auto", "high",
       {"claude", "--resume", "s-1", "--permission-mode", "auto", "--effort", "high", "--append-system-prompt",
        "<rules>"}},
      {"terminal: continue drops the model", false, std::nullopt, true, std::nullopt, false, "auto", "default",
       {"claude", "--continue", "--permission-mode", "auto", "--effort", "medium", "--append-system-prompt",
        "<rules>"}},
      {"terminal: the stored mode is named, no start flags for bypass or chrome", false, std::nullopt, false,
       std::nullopt, true, "bypassPermissions", "low",
       {"claude", "--permission-mode", "bypassPermissions", "--model", "sonnet", "--effort", "low", "--append-system-prompt",
        "<rules>"}},
      {"gui: resume after the stream flags, no model, never --continue", true, "s-2", true, std::nullopt, false,
       "default", "default",
       joined({{"claude", "--permission-mode", "auto", "--append-system-prompt", "<rules>"}, kStreamFlags,
               {"--resume", "s-2"}})},
      {"gui: settings file, bypass then chrome", true, std::nullopt, false, "/home/u/.vantory/s.json", true,
       "bypassPermissions", "xhigh",
       joined({{"claude", "--permission-mode", "auto", "--model", "sonnet", "--effort", "xhigh", "--settings",
                "/home/u/.vantory/s.json", "--append-system-prompt", "<rules>"},
               kStreamFlags,
               {"--dangerously-skip-permissions", "--chrome"}})},
      {"gui: a settings path that is not UTF-8 is left out", true, std::nullopt, false, bad_utf8, false, "auto",
       "default",
       joined({{"claude", "--permission-mode", "auto", "--model", "sonnet", "--append-system-prompt", "<rules>"},
               kStreamFlags})},
  };
  for (const Case& c : cases) {
    LaunchInput in = base_input(c.stream);
    // Set for all cases, so an expected line without "--model" shows that resume or continue
    // dropped it.
    in.model = "sonnet";
    in.effort = c.effort;
    in.permission_mode = c.mode;
    in.resume_session_id = c.resume;
    in.continue_last = c.continue_last;
    in.settings_file = c.settings;
    in.chrome = c.chrome;
    // A copy, because the placeholder is replaced below and the table is const.
    std::vector<std::string> want = c.argv;
    for (auto& a : want)
      if (a == "<rules>") a = harness::house_rules(in);
    EXPECT_EQ(claude_harness().launch(in).argv, want) << c.what;
  }
}

// One line per case: the inputs, then argv (the house rules as <rules>), env,
// wire and the MCP registration as the launch code passes it.
std::string render(bool stream, std::string_view mode, std::string_view effort, std::string_view model, bool mcp) {
  LaunchInput in = base_input(stream);
  in.model = std::string(model);
  in.effort = std::string(effort);
  in.permission_mode = std::string(mode);
  const LaunchCommand cmd = claude_harness().launch(in);
  const std::string rules = harness::house_rules(in);
  std::ostringstream out;
  // Empty inputs are printed as two quotes, so a row still shows which value was tried.
  out << (stream ? "gui" : "terminal") << " mode=" << (mode.empty() ? "\"\"" : mode)
      << " effort=" << (effort.empty() ? "\"\"" : effort) << " model=" << (model.empty() ? "\"\"" : model)
      << " mcp=" << (mcp ? "yes" : "no") << " |";
  // An argument is replaced only if it equals the whole rules text. A launch that left the prompt
  // empty or altered it would show in the row, while a new wording of the rules leaves the golden
  // file unchanged.
  for (const auto& a : cmd.argv) out << ' ' << (a == rules ? "<rules>" : a);
  out << " | env:";
  for (const auto& [k, v] : cmd.env) out << ' ' << k << '=' << v;
  // Indexed by the variant's alternative, so the names in kWireSpawnKinds must stay in the order
  // of the variant's types.
  out << " | wire: " << protocol::kWireSpawnKinds[cmd.wire.index()];
  if (mcp) {
    const harness::McpServer server{"http://127.0.0.1:4711/mcp", "vantory-browser", "VANTORY_BROWSER_TOKEN"};
    const auto reg = claude_harness().mcp_registration(server, mode);
    const auto* doc = std::get_if<harness::McpDocument>(&reg);
    // A wrong type or a different document becomes a visible "unexpected registration" in the row,
    // so it fails as a difference from the golden file and names its case.
    if (doc != nullptr && doc->json == harness::browser_mcp_document(server))
      out << " | --mcp-config <browser-mcp.json>";
    else
      out << " | unexpected registration";
  }
  out << '\n';
  return out.str();
}

TEST(ClaudeLaunch, GoldenTable) {
  // "plan" and the empty text have no row in the mode table but can still reach launch, so their
  // lines are fixed here too.
  const char* modes[] = {"auto", "default", "acceptEdits", "bypassPermissions", "plan", ""};
  // "turbo" stands for an effort the parser does not know.
  const char* efforts[] = {"default", "low", "medium", "high", "xhigh", "max", "turbo"};
  const char* models[] = {"sonnet", ""};
  std::string table;
  // The nesting sets the row order, with `mcp` changing fastest: 2 x 6 x 7 x 2 x 2 = 336 rows.
  // Reordering the loops or arrays moves rows and calls for a new golden file.
  for (bool stream : {true, false})
    for (const char* mode : modes)
      for (const char* effort : efforts)
        for (const char* model : models)
          for (bool mcp : {false, true}) table += render(stream, mode, effort, model, mcp);

  const std::string path = VANTORY_HARNESS_DIR + "/testdata/claude_launch.golden";
  // Only the first character is looked at, so "1" rewrites the file and "0" or an empty value does
  // not. The run then counts as skipped, since nothing was compared.
  if (const char* update = std::getenv("VANTORY_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    // The unnamed stream is closed at the end of this statement, so the file is written out before
    // the skip returns. Binary mode keeps the line ends as they are on any platform.
    std::ofstream(path, std::ios::binary) << table;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path, std::ios::binary);
  // Without this stop a missing file would read as empty text and be reported as a wrong line
  // count.
  ASSERT_TRUE(file) << "cannot read " << path;
  const std::string golden{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Compare line by line so a failure names the case.
  std::istringstream want(golden), got(table);
  std::string w, g;
  int line = 0;
  while (true) {
    // Both sides are read before either result is tested, which keeps them on the same line
    // number.
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    ++line;
    if (!more_w && !more_g) break;
    // Stops here when one text is longer, since there is no line left to compare with. A differing
    // line below does not stop the loop, so one run lists all the changed cases.
    ASSERT_EQ(more_w, more_g) << "line count differs at line " << line;
    EXPECT_EQ(g, w) << "line " << line;
  }
}

TEST(ClaudeVerdicts, EffortApply) {
  struct Case {
    const char *old_model, *old_effort, *new_model, *new_effort;
    EffortApply want;
  };
  // The empty text and "turbo" behave like "default": none of them names a level. With both sides
  // unnamed the model decides, so opus to sonnet relaunches while opus to opus does not.
  const Case cases[] = {
      {"opus", "high", "opus", "high", EffortApply::Unchanged},
      {"opus", "high", "sonnet", "high", EffortApply::Unchanged},  // the model is switched by itself
      {"opus", "low", "opus", "max", EffortApply::Live},
      {"opus", "xhigh", "fable", "medium", EffortApply::Live},
      {"opus", "high", "opus", "default", EffortApply::Relaunch},
      {"opus", "high", "opus", "turbo", EffortApply::Relaunch},
      {"opus", "default", "opus", "low", EffortApply::Relaunch},
      {"opus", "", "opus", "max", EffortApply::Relaunch},
      {"opus", "default", "opus", "default", EffortApply::Unchanged},
      {"opus", "default", "opus", "turbo", EffortApply::Unchanged},  // both leave the level to the child
      {"opus", "default", "sonnet", "default", EffortApply::Relaunch},
      {"claude-x-1", "default", "claude-y-2", "default", EffortApply::Unchanged},  // two unknown models are one
      {"opus", "default", "claude-y-2", "default", EffortApply::Relaunch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_harness().effort_apply({c.old_model, c.old_effort}, {c.new_model, c.new_effort}), c.want)
        << c.old_model << "/" << c.old_effort << " -> " << c.new_model << "/" << c.new_effort;
  }
}

TEST(ClaudeVerdicts, ModeChangesAndRestarts) {
  // "Bypass" and the empty text are unknown modes and must count as not bypass.
  const char* modes[] = {"auto", "default", "acceptEdits", "bypassPermissions", "plan", "", "Bypass"};
  for (const char* from : modes) {
    for (const char* to : modes) {
      // Worked out from the raw texts, apart from the parser that the harness uses. Of the 49
      // pairs 12 are true: bypass to each of the six others, and each of those to bypass.
      const bool want = (std::string_view(from) == "bypassPermissions") != (std::string_view(to) == "bypassPermissions");
      EXPECT_EQ(claude_harness().permission_relaunch_needed(from, to), want) << from << " -> " << to;
      EXPECT_FALSE(claude_harness().posture_change_waits_for_turn(from, to));
    }
  }
  struct Kept {
    const char *mode, *kept;
  };
  // Bypass does not outlive a restart: it comes back as "auto", as do the texts the parser does
  // not know.
  const Kept kept[] = {{"auto", "auto"},   {"default", "default"},       {"acceptEdits", "acceptEdits"},
                       {"plan", "plan"},   {"bypassPermissions", "auto"}, {"", "auto"},
                       {"Bypass", "auto"}};
  for (const Kept& k : kept) EXPECT_EQ(claude_harness().permission_surviving_restart(k.mode), k.kept) << k.mode;
  // The wire and live forms are the mode itself; no extra roots.
  const std::vector<std::string> roots = {"/r"};
  EXPECT_EQ(claude_harness().permission_wire_mode("acceptEdits"), "acceptEdits");
  EXPECT_EQ(claude_harness().permission_live_payload("default", roots), "default");
  EXPECT_TRUE(claude_harness().permission_live_roots("auto", "/clone", std::nullopt).empty());
}

TEST(ClaudeSlots, DefaultEffortAndDaemonLine) {
  struct Case {
    const char *model, *effort;
  };
  // Ids match exactly, case included. "Opus" and the longer "claude-opus-4-1" get "high" like any
  // unknown model, not the "medium" of "opus".
  const Case cases[] = {{"opus", "medium"}, {"sonnet", "medium"}, {"fable", "high"},
                        {"claude-opus-4-1", "high"}, {"", "high"}, {"Opus", "high"}};
  for (const Case& c : cases) EXPECT_EQ(claude_harness().default_effort_for(c.model), c.effort) << c.model;
  EXPECT_EQ(claude_harness().daemon_too_old_log("a1", "h1"),
            "[vantory] WARN gui.harness_daemon_too_old agent=a1 host=h1 harness=claude");
  // Looking in a home directory gives no verdict for this harness, yet credential_present still
  // says true, so a caller does not see Claude as logged out.
  EXPECT_EQ(claude_harness().credential_in_home("/nowhere"), harness::Credential::unknown);
  EXPECT_TRUE(claude_harness().credential_present());
}

}  // namespace

}  // namespace claude_test
