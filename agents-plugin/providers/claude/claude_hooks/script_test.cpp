// The hooks script in a real tmux pane: a server on a socket of the test's
// own, one session whose window the script marks, and each hook event fired
// as Claude Code fires it: every command the settings document registers for
// the event (and the tool, where a matcher names one) run with the payload on
// standard input and the pane's TMUX and TMUX_PANE, with jq on the PATH and
// with a PATH of only the tools the script needs besides it. What the script
// did is read back with show-options and from the marker directories under
// TMPDIR.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "json/parse_value.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace claude_hooks_script_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

constexpr std::string_view kSocket = "hooks";
constexpr std::string_view kSession = "agent";

// The short names the tables use for the script's options.
const std::vector<std::pair<std::string, std::string>>& hst_short_names() {
  static const auto& names = *new std::vector<std::pair<std::string, std::string>>{
      {std::string(claude_hooks::kStateOption), "state"},
      {std::string(claude_hooks::kBackgroundOption), "bg"},
      {std::string(claude_hooks::kBackgroundRunningOption), "bg_running"},
      {std::string(claude_hooks::kMonitorOption), "monitor"},
      {std::string(claude_hooks::kSessionIdOption), "sid"},
  };
  return names;
}

struct HookPane {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir dir{"vantory-hooks"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", (dir.path() / "tmux").string()};
  // A data directory whose name needs the settings' quoting.
  fs::path script = dir.path() / "it's data" / std::string(claude_hooks::kScriptName);
  fs::path tmpdir = dir.path() / "tmp";  // the hooks' TMPDIR
  fs::path bare_bin = dir.path() / "bin";  // the script's tools, jq left out
  bool with_jq = true;
  std::string tmux_env;  // the pane's TMUX
  std::string pane;      // the pane's id

  explicit HookPane(bool jq) : with_jq(jq) {
    fs::create_directories(dir.path() / "tmux");
    fs::create_directories(script.parent_path());
    fs::create_directories(tmpdir);
    testing_support::spill(script, claude_hooks::script_text());
    fs::permissions(script, fs::perms(0755));
    fs::create_directories(bare_bin);
    for (const char* tool : {"bash", "tmux", "sed", "mkdir", "rm"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, bare_bin / tool);
    }
    const auto made = tmux({"new-session", "-d", "-s", std::string(kSession), "-x", "80", "-y", "20", "-P", "-F",
                            "#{pane_id} #{pane_pid}", "sleep 600"});
    if (!made) return;
    const std::string line = made->substr(0, made->find('\n'));
    pane = line.substr(0, line.find(' '));
    // The environment tmux gave the pane's process, as Claude Code inherits
    // it. Until the process has run its program, /proc shows the server's,
    // which holds the TMUX of any tmux the tests were started in: only a
    // TMUX naming this server's socket is the pane's.
    const auto socket = tmux({"display-message", "-p", "-t", pane, "#{socket_path}"});
    if (!socket) return;
    const std::string ours = "TMUX=" + socket->substr(0, socket->find('\n')) + ",";
    const std::string environ_path = "/proc/" + line.substr(line.find(' ') + 1) + "/environ";
    testing_support::eventually([&] {
      const std::string environ = testing_support::proc_text(environ_path);
      for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = environ.find('\0', at);
        const std::string entry = environ.substr(at, end - at);
        if (entry.starts_with(ours)) tmux_env = entry.substr(5);
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return !tmux_env.empty();
    });
  }
  ~HookPane() { tmux({"kill-server"}); }
  HookPane(const HookPane&) = delete;
  HookPane& operator=(const HookPane&) = delete;

  bool ready() const { return !pane.empty() && !tmux_env.empty(); }

  static std::optional<std::string> tmux(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-L", std::string(kSocket)};
    full.insert(full.end(), args.begin(), args.end());
    auto command = spawn_gate::command("tmux");
    command.args(full);
    auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
    if (!r || !r->status.success()) return std::nullopt;
    return r->stdout_bytes;
  }

  // Runs the script with `word`; "" when it exited 0 and printed nothing,
  // else what it did.
  std::string run(std::string_view word, std::string_view payload, bool in_tmux = true) {
    return run_line("bash " + testing_support::sh_quote(script) + " " + std::string(word), payload, in_tmux);
  }

  // Fires `event` as Claude Code does: each group of the event whose matcher
  // is absent, empty or `tool` runs its command. "" when each exited 0 and
  // printed nothing, "no hooks" when none ran.
  std::string fire(std::string_view event, std::string_view tool, std::string_view payload) {
    const auto settings = json::parse_value(claude_hooks::hooks_settings_json(script.string()));
    if (!settings || !settings->is_object()) return "settings unreadable";
    const auto* groups = settings->at("hooks").as_object().if_contains(event);
    if (groups == nullptr) return "no hooks";
    std::string out;
    bool ran = false;
    for (const json::Value& group : groups->as_array()) {
      const auto* matcher = group.as_object().if_contains("matcher");
      if (matcher != nullptr && !matcher->as_string().empty() && matcher->as_string() != tool) continue;
      for (const json::Value& handler : group.at("hooks").as_array()) {
        ran = true;
        out += run_line(std::string(handler.at("command").as_string()), payload, true);
      }
    }
    return ran ? out : "no hooks";
  }

  std::string run_line(const std::string& line, std::string_view payload, bool in_tmux) {
    auto command = spawn_gate::command("/bin/bash");
    command.args({"-c", line});
    command.env_clear();
    command.env("HOME", home.path().string());
    command.env("PATH", with_jq ? "/usr/bin:/bin" : bare_bin.string());
    command.env("TMPDIR", tmpdir.string());
    if (in_tmux) {
      command.env("TMUX", tmux_env);
      command.env("TMUX_PANE", pane);
    }
    auto r = subprocess::capture_until(command, payload, subprocess::CaptureBudget{});
    if (!r) return "not run: " + r.error().describe();
    if (!r->status.success() || !r->stdout_bytes.empty() || !r->stderr_bytes.empty()) {
      return r->status.describe() + " out=" + r->stdout_bytes + " err=" + r->stderr_bytes;
    }
    return "";
  }

  // The window's options of the script, "state=busy bg=1 sid=s1" in the
  // order of hst_short_names.
  std::string options() const {
    const auto shown = tmux({"show-options", "-w", "-t", "=" + std::string(kSession) + ":"});
    if (!shown) return "unreadable";
    std::map<std::string, std::string> set;
    std::size_t at = 0;
    while (at < shown->size()) {
      const std::size_t end = shown->find('\n', at);
      const std::string line = shown->substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (const std::size_t space = line.find(' '); space != std::string::npos) {
        set[line.substr(0, space)] = line.substr(space + 1);
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::string out;
    for (const auto& [name, short_name] : hst_short_names()) {
      const auto it = set.find(name);
      if (it == set.end()) continue;
      if (!out.empty()) out += ' ';
      out += short_name + "=" + it->second;
    }
    return out;
  }

  // Every entry below `tmpdir`, relative and sorted, directories with a "/".
  std::string markers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmpdir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string name = fs::relative(it->path(), tmpdir).string();
      if (it->is_directory()) name += "/";
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
};

// One event of a session's life: the hook event (and its tool), the payload,
// and the options and markers after it, with jq and without.
struct Step {
  std::string_view event;
  std::string_view tool;
  std::string_view payload;
  std::string_view options_jq;
  std::string_view options_bare;
  std::string_view markers_jq;
  std::string_view markers_bare;
};

void run_steps(bool jq, const std::vector<Step>& steps) {
  HookPane p(jq);
  ASSERT_TRUE(p.ready()) << "no tmux pane";
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(jq ? "with jq: " : "without jq: ") + std::string(s.event) + " " + std::string(s.tool) +
                 " " + std::string(s.payload));
    const std::string fired = p.fire(s.event, s.tool, s.payload);
    ASSERT_TRUE(fired.empty() || (fired == "no hooks" && s.event == "PreToolUse")) << fired;
    EXPECT_EQ(p.options(), jq ? s.options_jq : s.options_bare);
    EXPECT_EQ(p.markers(), jq ? s.markers_jq : s.markers_bare);
  }
}

// The marker trees the steps leave (see HookPane::markers).
constexpr std::string_view kSub1 = "vantory-subagents/ vantory-subagents/s1/ vantory-subagents/s1/ag-1";
constexpr std::string_view kSub12 =
    "vantory-subagents/ vantory-subagents/s1/ vantory-subagents/s1/ag-1 vantory-subagents/s1/ag-2";
constexpr std::string_view kSubEmpty = "vantory-subagents/ vantory-subagents/s1/";
constexpr std::string_view kSubGone = "vantory-subagents/";
constexpr std::string_view kMonJq = "vantory-monitors/ vantory-monitors/s1/ vantory-monitors/s1/mon_7 vantory-subagents/";
constexpr std::string_view kMonBare =
    "vantory-monitors/ vantory-monitors/s1/ vantory-monitors/s1/mon_7 vantory-subagents/ vantory-subagents/s1/";
constexpr std::string_view kMonPruned = "vantory-monitors/ vantory-monitors/s1/ vantory-subagents/";
constexpr std::string_view kCleared = "vantory-monitors/ vantory-subagents/";

// A session's turns through every hook event the settings register.
const std::vector<Step>& hst_session_life() {
  static const auto& steps = *new std::vector<Step>{
      {"UserPromptSubmit", "", R"({"session_id":"s1","prompt":"go"})", "state=busy sid=s1", "state=busy sid=s1", "",
       ""},
      {"PreToolUse", "AskUserQuestion", R"({"session_id":"s1","tool_name":"AskUserQuestion"})",
       "state=attention sid=s1", "state=attention sid=s1", "", ""},
      {"PostToolUse", "AskUserQuestion", R"({"session_id":"s1"})", "state=busy sid=s1", "state=busy sid=s1", "", ""},
      {"PostToolUse", "Bash", R"({"session_id":"s1","tool_name":"Bash"})", "state=busy sid=s1", "state=busy sid=s1",
       "", ""},
      {"SubagentStart", "", R"({"session_id":"s1","agent_id":"ag-1","agent_type":"general"})", "state=busy sid=s1",
       "state=busy sid=s1", kSub1, kSub1},
      {"PermissionRequest", "", R"({"session_id":"s1"})", "state=attention sid=s1", "state=attention sid=s1", kSub1,
       kSub1},
      // A pending prompt is never overwritten by a subagent's start or a stop.
      {"SubagentStart", "", R"({"session_id":"s1","agent_id":"ag-2"})", "state=attention sid=s1",
       "state=attention sid=s1", kSub12, kSub12},
      {"Stop", "", R"({"session_id":"s1","background_tasks":[{"id":"x","type":"shell","status":"running"}]})",
       "state=attention sid=s1", "state=attention sid=s1", kSub12, kSub12},
      {"PermissionDenied", "", R"({"session_id":"s1"})", "state=busy sid=s1", "state=busy sid=s1", kSub12, kSub12},
      {"SubagentStop", "", R"({"session_id":"s1","agent_id":"ag-2"})", "state=busy sid=s1", "state=busy sid=s1", kSub1,
       kSub1},
      // jq reads the running subagent; without it the marker left keeps the agent busy.
      {"Stop", "", R"({"session_id":"s1","background_tasks":[{"id":"b1","type":"subagent","status":"running"}]})",
       "state=busy bg=1 bg_running=1 sid=s1", "state=busy bg=1 sid=s1", kSub1, kSub1},
      {"SubagentStop", "", R"({"session_id":"s1","agent_id":"ag-1"})", "state=busy bg=1 bg_running=1 sid=s1",
       "state=busy bg=1 sid=s1", kSubEmpty, kSubEmpty},
      // A shell keeps nothing working, but a restart would end it.
      {"StopFailure", "",
       R"({"session_id":"s1","background_tasks":[{"id":"b2","type":"shell","status":"running"},)"
       R"({"id":"b1","type":"subagent","status":"completed"}]})",
       "state=done bg_running=1 sid=s1", "state=done sid=s1", kSubGone, kSubEmpty},
      {"UserPromptSubmit", "", R"({"session_id":"s1"})", "state=busy bg_running=1 sid=s1", "state=busy sid=s1",
       kSubGone, kSubEmpty},
      // Both PostToolUse groups run; the last valid taskId of the line names the marker.
      {"PostToolUse", "Monitor",
       R"({"session_id":"s1","tool_name":"Monitor","tool_response":{"taskId":"mon/bad","note":"x"}, "taskId":"mon_7"})",
       "state=busy bg_running=1 monitor=1 sid=s1", "state=busy monitor=1 sid=s1", kMonJq, kMonBare},
      // A running monitor keeps its marker; it and the other kinds that are
      // not lost in a restart count for none.
      {"Stop", "",
       R"({"session_id":"s1","background_tasks":[{"id":"mon_7","type":"monitor","status":"running"},)"
       R"({"id":"d1","type":"dream","status":"running"},{"id":"a1","type":"auto-mode scan","status":"running"},)"
       R"({"id":"c1","type":"cloud session","status":"running"},{"id":"w1","type":"workflow","status":"completed"}]})",
       "state=done monitor=1 sid=s1", "state=done sid=s1", kMonJq, kMonBare},
      {"Stop", "", R"({"session_id":"s1","background_tasks":[]})", "state=done sid=s1", "state=done sid=s1",
       kMonPruned, kMonBare},
      {"Notification", "", R"({"session_id":"s1","notification_type":"idle_prompt"})", "state=done sid=s1",
       "state=done sid=s1", kMonPruned, kMonBare},
      // Only jq reads the notification's type.
      {"Notification", "", R"({"session_id":"s1","notification_type":"elicitation_dialog"})",
       "state=attention sid=s1", "state=done sid=s1", kMonPruned, kMonBare},
      {"PostToolUse", "Read", R"({"session_id":"s1"})", "state=busy sid=s1", "state=done sid=s1", kMonPruned,
       kMonBare},
      {"Stop", "", R"({"session_id":"s1","background_tasks":[{"id":"w2","type":"workflow","status":"running"}]})",
       "state=busy bg=1 bg_running=1 sid=s1", "state=done sid=s1", kMonPruned, kMonBare},
      // The session id stays for the tmux poll; the markers go.
      {"SessionEnd", "", R"({"session_id":"s1","reason":"exit"})", "sid=s1", "sid=s1", kCleared, kCleared},
  };
  return steps;
}

TEST(ClaudeHooksScript, ASessionsEventsSetTheWindowOptionsWithJq) { run_steps(true, hst_session_life()); }
TEST(ClaudeHooksScript, ASessionsEventsSetTheWindowOptionsWithoutJq) { run_steps(false, hst_session_life()); }

// Session ids as the payload gives them: without one (or with one that is
// not a plain id) nothing is stored or marked, and the state still moves.
const std::vector<Step>& hst_session_ids() {
  static const auto& steps = *new std::vector<Step>{
      {"UserPromptSubmit", "", "{}", "state=busy", "state=busy", "", ""},
      {"PermissionRequest", "", R"({"session_id":"a/b"})", "state=attention", "state=attention", "", ""},
      {"PermissionDenied", "", R"({"session_id":"a.b"})", "state=busy", "state=busy", "", ""},
      {"UserPromptSubmit", "", R"({"session_id":"a b"})", "state=busy", "state=busy", "", ""},
      {"SubagentStart", "", R"({"agent_id":"ag-1"})", "state=busy", "state=busy", "", ""},
      {"PostToolUse", "Monitor", R"({"taskId":"t1"})", "state=busy", "state=busy", "", ""},
      {"PostToolUse", "Monitor", R"({"session_id":"s2","taskId":""})", "state=busy sid=s2", "state=busy sid=s2", "",
       ""},
      // A tool without hooks runs nothing.
      {"PreToolUse", "Bash", R"({"session_id":"s3"})", "state=busy sid=s2", "state=busy sid=s2", "", ""},
      {"Stop", "", R"({"hook_event_name":"Stop"})", "state=done sid=s2", "state=done sid=s2", "", ""},
      {"SessionEnd", "", "{}", "sid=s2", "sid=s2", "", ""},
      // Without jq the first line that has the member wins, and on a line its last.
      {"UserPromptSubmit", "", "{\n  \"session_id\": \"s4\",\n  \"tool\": {\n    \"session_id\": \"zz\"\n  }\n}",
       "state=busy sid=s4", "state=busy sid=s4", "", ""},
      {"UserPromptSubmit", "", R"({"tool":{"session_id":"zz"},"session_id":"s5"})", "state=busy sid=s5",
       "state=busy sid=s5", "", ""},
  };
  return steps;
}

TEST(ClaudeHooksScript, OnlyPlainSessionIdsAreStoredOrMarkedWithJq) { run_steps(true, hst_session_ids()); }
TEST(ClaudeHooksScript, OnlyPlainSessionIdsAreStoredOrMarkedWithoutJq) { run_steps(false, hst_session_ids()); }

// Ids from the payload never reach outside the marker directories: a
// session id or agent id with "/" or ".." neither deletes nor creates a file
// elsewhere under TMPDIR or beside it.
void hostile_ids_stay_inside(bool jq) {
  HookPane p(jq);
  ASSERT_TRUE(p.ready()) << "no tmux pane";
  fs::create_directories(p.tmpdir / "x");
  testing_support::spill(p.tmpdir / "x" / "keep", "victim");
  testing_support::spill(p.tmpdir / "f", "victim");
  fs::create_directories(p.dir.path() / "beside");
  testing_support::spill(p.dir.path() / "beside" / "keep", "victim");

  ASSERT_EQ(p.fire("SubagentStart", "", R"({"session_id":"s1","agent_id":"ag-1"})"), "");
  const std::string marked = "f vantory-subagents/ vantory-subagents/s1/ vantory-subagents/s1/ag-1 x/ x/keep";
  ASSERT_EQ(p.markers(), marked);

  const struct {
    std::string_view event;
    std::string_view tool;
    std::string_view payload;
  } attacks[] = {
      {"SessionEnd", "", R"({"session_id":"../x"})"},
      {"SessionEnd", "", R"({"session_id":"../../beside"})"},
      {"Stop", "", R"({"session_id":"../x","background_tasks":[]})"},
      {"SubagentStop", "", R"({"session_id":"s1","agent_id":"../../f"})"},
      {"SubagentStop", "", R"({"session_id":"../x","agent_id":"keep"})"},
      {"SubagentStart", "", R"({"session_id":"s1","agent_id":"../../g"})"},
      {"SubagentStart", "", R"({"session_id":"../x","agent_id":"h"})"},
      {"PostToolUse", "Monitor", R"({"session_id":"../x","taskId":"t1"})"},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(std::string(a.event) + " " + std::string(a.payload));
    ASSERT_EQ(p.fire(a.event, a.tool, a.payload), "");
    EXPECT_EQ(p.markers(), marked);
    EXPECT_EQ(testing_support::slurp(p.dir.path() / "beside" / "keep"), "victim");
  }
  EXPECT_TRUE(p.options().ends_with("sid=s1")) << p.options();
}

TEST(ClaudeHooksScript, HostileIdsNeitherDeleteNorCreateFilesWithJq) { hostile_ids_stay_inside(true); }
TEST(ClaudeHooksScript, HostileIdsNeitherDeleteNorCreateFilesWithoutJq) { hostile_ids_stay_inside(false); }

// Outside tmux the script does nothing; inside, an unknown word only stores
// the session id, and it exits 0 whatever it gets.
TEST(ClaudeHooksScript, OutsideTmuxOrWithOddInputItExitsQuietly) {
  HookPane p(true);
  ASSERT_TRUE(p.ready()) << "no tmux pane";
  EXPECT_EQ(p.run("busy", R"({"session_id":"s1"})", false), "");
  EXPECT_EQ(p.options(), "");
  EXPECT_EQ(p.markers(), "");
  EXPECT_EQ(p.run("compact", R"({"session_id":"s3"})"), "");
  EXPECT_EQ(p.options(), "sid=s3");
  for (const std::string_view payload : {"", "not json", "[1,2]", R"({"session_id":7})", "{\"session_id\":\"s1\""}) {
    SCOPED_TRACE(std::string(payload));
    for (const std::string_view word : {"busy", "done", "notify", "monitor", "substart", ""}) {
      EXPECT_EQ(p.run(word, payload), "") << word;
    }
  }
}

// The script as tmux starts it in a pane of the agent's window: TMUX and
// TMUX_PANE come from tmux, and a terminal on standard input reads as an
// empty payload.
TEST(ClaudeHooksScript, RunInAPaneOfTheWindowItMarksThatWindow) {
  HookPane p(true);
  ASSERT_TRUE(p.ready()) << "no tmux pane";
  const std::string target = "=" + std::string(kSession) + ":";
  testing_support::spill(p.dir.path() / "payload", R"({"session_id":"s9"})");
  ASSERT_TRUE(HookPane::tmux({"split-window", "-d", "-t", target,
                              "bash " + testing_support::sh_quote(p.script) + " attention < " +
                                  testing_support::sh_quote(p.dir.path() / "payload")}));
  EXPECT_TRUE(testing_support::eventually([&] { return p.options() == "state=attention sid=s9"; }, 10s))
      << p.options();
  ASSERT_TRUE(HookPane::tmux({"split-window", "-d", "-t", target, "bash " + testing_support::sh_quote(p.script) + " clear"}));
  EXPECT_TRUE(testing_support::eventually([&] { return p.options() == "sid=s9"; }, 10s)) << p.options();
}

}  // namespace claude_hooks_script_test
