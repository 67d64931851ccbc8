/*
 * Checks the launch line, its environment, the session history and the session names by exact
 * comparison. The launch tests run tables of parameters through launch_argv and launch_env and
 * compare whole lists, so the order of options counts as much as their presence. The history tests
 * call replace_session_id on a hand-built agent and look at the ids kept and, through a log
 * capture, at the line logged.
 */
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"

namespace launch_line_test {

namespace {

using workspace::AgentKind;
using workspace::LaunchParams;
using Argv = std::vector<std::string>;

// The fixed options that close an engine-driven line; only a resume option may follow them.
const Argv kStreamBlock = {"-p",        "--input-format",           "stream-json",
                           "--output-format", "stream-json",        "--verbose",
                           "--include-partial-messages", "--permission-prompt-tool", "stdio",
                           "--prompt-suggestions"};

// Concatenates the parts in order, so a row can spell out what is special to it and reuse the
// prompt and stream blocks.
Argv launch_join(std::initializer_list<Argv> parts) {
  Argv out;
  for (const Argv& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each row pins both results for one set of parameters. Terminal rows expect an empty environment,
// engine rows one of the two lists below.
TEST(ClaudeLaunchLine, ArgumentsAndEnvironment) {
  struct Case {
    const char* name;
    LaunchParams params;
    Argv argv;
    workspace::EnvPairs env;
  };
  const Argv prompt = {"--append-system-prompt", "RULES"};
  // The pairs are compared as a vector, so their order is part of the expectation.
  const workspace::EnvPairs auto_env = {{"CLAUDE_CODE_EFFORT_LEVEL", "auto"}, {"DISABLE_AUTOUPDATER", "1"}};
  // An effort named on the command line goes with an empty level variable, so the option and the
  // variable never name two levels.
  const workspace::EnvPairs named_env = {{"CLAUDE_CODE_EFFORT_LEVEL", ""}, {"DISABLE_AUTOUPDATER", "1"}};
  const std::vector<Case> cases = {
      {"terminal, opus default: medium effort",
       {.model = "opus", .effort = "default", .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "opus", "--effort", "medium"}, prompt}),
       {}},
      {"terminal, settings file after the effort",
       {.model = "sonnet", .effort = "low", .settings_file = "/h/.claude/s.json", .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "sonnet", "--effort", "low", "--settings",
                     "/h/.claude/s.json"},
                    prompt}),
       {}},
      {"terminal, fable with an empty effort: high",
       {.model = "fable", .effort = "", .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "fable", "--effort", "high"}, prompt}),
       {}},
      {"terminal, unknown model: no model option, unknown effort gives high",
       {.model = "claude-opus-4", .effort = "turbo", .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--effort", "high"}, prompt}),
       {}},
      {"terminal, unknown model with max",
       {.model = "Opus", .effort = "max", .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--effort", "max"}, prompt}),
       {}},
      {"terminal, resume wins over continue and drops the model",
       {.model = "opus", .effort = "default", .resume_session_id = "sess-1", .continue_latest = true,
        .system_prompt = "RULES"},
       launch_join({{"claude", "--resume", "sess-1", "--permission-mode", "auto", "--effort", "medium"}, prompt}),
       {}},
      {"terminal, continue latest",
       {.model = "sonnet", .effort = "high", .continue_latest = true, .system_prompt = "RULES"},
       launch_join({{"claude", "--continue", "--permission-mode", "auto", "--effort", "high"}, prompt}),
       {}},
      {"terminal, settings path that is not UTF-8 is left out",
       {.model = "opus", .effort = "low", .settings_file = std::string("/tmp/\xff.json"), .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "opus", "--effort", "low"}, prompt}),
       {}},
      {"engine, default effort: no effort option, auto level",
       {.model = "opus", .effort = "default", .engine_driven = true, .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "opus"}, prompt, kStreamBlock}),
       auto_env},
      {"engine, explicit effort travels as an option",
       {.model = "sonnet", .effort = "xhigh", .engine_driven = true, .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "sonnet", "--effort", "xhigh"}, prompt,
                    kStreamBlock}),
       named_env},
      {"engine, resume with continue set: resume at the end, no model, no continue",
       {.model = "opus", .effort = "medium", .resume_session_id = "sess-9", .continue_latest = true,
        .engine_driven = true, .system_prompt = "RULES"},
       launch_join({{"claude", "--permission-mode", "auto", "--effort", "medium"}, prompt, kStreamBlock,
                    {"--resume", "sess-9"}}),
       named_env},
      {"engine, continue alone is ignored and the model is given",
       {.model = "fable", .effort = "", .continue_latest = true, .engine_driven = true, .system_prompt = ""},
       launch_join({{"claude", "--permission-mode", "auto", "--model", "fable", "--append-system-prompt", ""},
                    kStreamBlock}),
       auto_env},
  };
  // The trace adds the row's name to a failure, since both checks are shared by all rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workspace::launch_argv(AgentKind::claude, c.params), c.argv);
    EXPECT_EQ(workspace::launch_env(AgentKind::claude, c.params), c.env);
  }
}

// Only exact spellings pass: "Plan" and "plan " with a trailing space both become "default". An
// empty text is a different case from an unknown one and gives "auto".
TEST(ClaudeLaunchLine, TerminalNamesTheStoredModeNeverWider) {
  struct Case {
    const char* stored;
    const char* terminal;
  };
  // Engine-driven lines start in "auto" whatever is stored: the mode travels
  // over the stream protocol.
  const std::vector<Case> cases = {
      {"", "auto"},
      {"auto", "auto"},
      {"plan", "plan"},
      {"default", "default"},
      {"acceptEdits", "acceptEdits"},
      {"bypassPermissions", "bypassPermissions"},
      {"Plan", "default"},
      {"plan ", "default"},
      {"yolo", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    LaunchParams terminal{.model = "opus", .effort = "low", .permission_mode = c.stored};
    // No prompt is set, so the line ends in an empty argument: the option is always followed by
    // its value, even an empty one.
    EXPECT_EQ(workspace::launch_argv(AgentKind::claude, terminal),
              (Argv{"claude", "--permission-mode", c.terminal, "--model", "opus", "--effort", "low",
                    "--append-system-prompt", ""}));
    // A copy that differs in one flag, which shows that the flag alone turns the stored mode into
    // "auto".
    LaunchParams engine = terminal;
    engine.engine_driven = true;
    const Argv line = workspace::launch_argv(AgentKind::claude, engine);
    // Stops the test before the two index reads below if the line is too short.
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line[1], "--permission-mode");
    EXPECT_EQ(line[2], "auto");
  }
}

TEST(ClaudeLaunchLine, OtherKindsBuildNothing) {
  // Every value here would yield a full line and environment for claude, so the empty results come
  // from the kind alone.
  LaunchParams p{.model = "opus", .effort = "max", .engine_driven = true, .system_prompt = "RULES"};
  for (AgentKind kind : {AgentKind::codex, AgentKind::muse, AgentKind::unknown}) {
    EXPECT_TRUE(workspace::launch_argv(kind, p).empty());
    EXPECT_TRUE(workspace::launch_env(kind, p).empty());
  }
}

// Fills the history with "old-0", "old-1" and so on, oldest first, so a test can tell by name
// which entries were dropped.
workspace::Agent history_agent(std::optional<std::string> current, int history_len) {
  workspace::Agent a;
  a.id = "agent-7";
  a.claude_session_id = std::move(current);
  for (int i = 0; i < history_len; ++i) a.session_history.push_back("old-" + std::to_string(i));
  return a;
}

// The id always ends up as the one given, even when that is none. History and log change only if
// the old id is appended.
TEST(SessionHistory, ReplaceSessionId) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::vector<std::string> history;
    std::optional<std::string> next;
    std::vector<std::string> want_history;
    bool logged;
  };
  // Only the last entry counts as a repeat. With history "a", "c" and current "c" nothing is
  // added, but with "c", "a" the id is appended again and appears twice.
  const std::vector<Case> cases = {
      {"no current id: set, history untouched", std::nullopt, {"a"}, "n", {"a"}, false},
      {"no current id, none given", std::nullopt, {}, std::nullopt, {}, false},
      {"same id: nothing", "c", {"a"}, "c", {"a"}, false},
      {"new id: current goes last", "c", {"a"}, "n", {"a", "c"}, true},
      {"cleared: current goes last", "c", {}, std::nullopt, {"c"}, true},
      {"current already last: not repeated", "c", {"a", "c"}, "n", {"a", "c"}, false},
      {"current earlier in history is appended again", "c", {"c", "a"}, "n", {"c", "a", "c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, created before the call, keeps lines from earlier rows out of
    // the count.
    testing_support::LogCapture log;
    workspace::Agent a;
    a.id = "agent-7";
    a.claude_session_id = c.current;
    a.session_history = c.history;
    workspace::replace_session_id(a, c.next);
    EXPECT_EQ(a.claude_session_id, c.next);
    EXPECT_EQ(a.session_history, c.want_history);
    EXPECT_EQ(log.matching("gui.session_history").size(), c.logged ? 1u : 0u);
  }
}

// Appending "current" to 50 entries makes 51, so "old-0" is dropped: "old-1" comes first, "old-49"
// sits at index 48 and "current" at 49.
TEST(SessionHistory, KeepsTheFiftyMostRecent) {
  testing_support::LogCapture log;
  auto a = history_agent("current", 50);
  workspace::replace_session_id(a, "next");
  ASSERT_EQ(a.session_history.size(), 50u);
  EXPECT_EQ(a.session_history.front(), "old-1");
  EXPECT_EQ(a.session_history[48], "old-49");
  EXPECT_EQ(a.session_history.back(), "current");
  EXPECT_EQ(a.claude_session_id, "next");
  // The logged length is the one after trimming, 50 and not 51.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] INFO gui.session_history agent=agent-7 kept=50"});

  // A history that somehow grew beyond the cap is cut back to it.
  auto b = history_agent("current", 60);
  // Clearing the id also appends the old one: 60 entries become 61, "old-0" to "old-10" go, and
  // "old-11" is left in front.
  workspace::replace_session_id(b, std::nullopt);
  ASSERT_EQ(b.session_history.size(), 50u);
  EXPECT_EQ(b.session_history.front(), "old-11");
  EXPECT_EQ(b.session_history.back(), "current");
}

TEST(SessionHistory, AgentIdIsEscapedInTheLogLine) {
  testing_support::LogCapture log;
  auto a = history_agent("c", 0);
  // Holds a space, text shaped like another field, and a line break. Written raw, it would look
  // like a second "kept" field and start a new line; escaped, it stays one value on one line.
  a.id = "x kept=99\nforged";
  workspace::replace_session_id(a, "n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[vantory] INFO gui.session_history agent=x\\u{20}kept=99\\nforged kept=1");
}

// The shell name is the agent's name plus a suffix, so the two sessions of one agent differ.
TEST(SessionNames, AgentAndShellSessions) {
  EXPECT_EQ(workspace::session_name("p1", "a1"), "vantory-p1-a1");
  EXPECT_EQ(workspace::shell_session_name("p1", "a1"), "vantory-p1-a1-shell");
}

}  // namespace

}  // namespace launch_line_test
