// The Codex harness: its launch against a golden table (web interface and
// terminal x every mode x every effort x model or not x MCP registration or
// not), the posture table's verdicts for mode, model and effort changes, the
// live payload and roots, the MCP overrides and the credential checks.
#include "agents-plugin/providers/harnesses/harness/codex.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace harness_codex_test {

namespace {

namespace fs = std::filesystem;
using harness::EffortApply;
using harness::LaunchInput;
using testing_support::EnvGuard;

const harness::Harness& codex() { return harness::codex::instance(); }

// The third field is the name of the environment variable, not the token itself, and it appears
// verbatim in the expected overrides. Changing any of the three values changes every mcp=yes line
// of the golden table and the texts in OverridesPerMode.
const harness::McpServer kServer{"http://127.0.0.1:4711/mcp/a1", "vantory-browser", "VANTORY_BROWSER_TOKEN"};

// Builds the one launch input the tests share. Settings file, remote host and resume id stay
// absent, and continue_last and chrome stay false, so the golden table holds no case for them. The
// designated initializers must keep the member order of LaunchInput.
LaunchInput input(bool stream, std::string_view mode, std::string_view effort, std::string_view model) {
  return LaunchInput{.agent_id = "a1",
                     .project_id = "p1",
                     .model = std::string(model),
                     .effort = std::string(effort),
                     .permission_mode = std::string(mode),
                     .port_base = 4100,
                     .isolated = true,
                     .stream = stream};
}

// An empty text is printed as two quote characters and an absent optional as "-", so a golden line
// tells "set but empty" from "not set" and no column vanishes.
std::string shown(std::string_view s) { return s.empty() ? std::string("\"\"") : std::string(s); }
std::string shown_opt(const std::optional<std::string>& s) { return s ? shown(std::string_view(*s)) : std::string("-"); }

// One line per case: inputs, argv, env, every field of the wire (the house
// rules as <rules>), and the MCP overrides the launch code appends.
std::string render(bool stream, std::string_view mode, std::string_view effort, std::string_view model, bool mcp) {
  // The input is kept in a variable because the house rules are computed from it again below and
  // compared with the wire's. The golden line then holds only a marker and does not change when
  // the wording of the rules does.
  const LaunchInput in = input(stream, mode, effort, model);
  const harness::LaunchCommand cmd = codex().launch(in);
  std::ostringstream out;
  out << (stream ? "gui" : "terminal") << " mode=" << shown(mode) << " effort=" << shown(effort)
      << " model=" << shown(model) << " mcp=" << (mcp ? "yes" : "no") << " |";
  for (const auto& a : cmd.argv) out << ' ' << a;
  out << " | env:";
  for (const auto& [k, v] : cmd.env) out << ' ' << k << '=' << v;
  // The kind name is looked up by the variant's index, so the name list has to stay in the order
  // of the WireSpawn alternatives.
  out << " | wire: " << protocol::kWireSpawnKinds[cmd.wire.index()];
  // With another wire alternative get_if gives null and the line ends after the kind name, which
  // shows up as a golden mismatch instead of an exception. Writable roots are reduced to their
  // count and config to null or set.
  if (const auto* w = std::get_if<protocol::CodexWireSpawn>(&cmd.wire)) {
    out << " approvalPolicy=" << w->approval_policy << " sandbox=" << w->sandbox << " writableRoots=["
        << w->writable_roots.size() << "] networkAccess=" << (w->network_access ? "true" : "false")
        << " approvalsReviewer=" << shown_opt(w->approvals_reviewer) << " effort=" << shown_opt(w->effort)
        << " model=" << shown_opt(w->model) << " cwd=" << shown(std::string_view(w->cwd)) << " config=" << (w->config.is_null() ? "null" : "set")
        << " houseRules=" << (w->house_rules == harness::house_rules(in) ? "<rules>" : "unexpected");
  }
  if (mcp) {
    // The registration is asked for separately because launch() takes no MCP server. It needs the
    // mode since the approval override depends on it.
    const auto reg = codex().mcp_registration(kServer, mode);
    const auto* overrides = std::get_if<harness::McpOverrides>(&reg);
    out << " |";
    if (overrides == nullptr) out << " unexpected registration";
    // The conditional yields a vector by value, a copy of the overrides or an empty one, which the
    // range-for keeps alive for the whole loop.
    for (const auto& a : overrides != nullptr ? overrides->args : std::vector<std::string>{}) out << ' ' << a;
  }
  out << '\n';
  return out.str();
}

// Renders 2 x 6 x 9 x 3 x 2 = 648 lines and compares them with the stored file. The lists
// deliberately include values Codex has no row for, such as mode "plan" and effort "minimal", so
// the fallbacks are pinned too.
TEST(CodexLaunch, GoldenTable) {
  const char* modes[] = {"ask", "autoReview", "fullAccess", "autonomous", "plan", ""};
  const char* efforts[] = {"default", "low", "medium", "high", "xhigh", "max", "ultra", "minimal", "turbo"};
  const char* models[] = {"sol", "luna", ""};
  std::string table;
  // The nesting fixes the line order of the golden file, with mcp varying fastest. Adding a value
  // or swapping two loops moves lines, so the file has to be written anew.
  for (bool stream : {true, false})
    for (const char* mode : modes)
      for (const char* effort : efforts)
        for (const char* model : models)
          for (bool mcp : {false, true}) table += render(stream, mode, effort, model, mcp);

  const std::string path = VANTORY_HARNESS_DIR + "/testdata/codex_launch.golden";
  // Only the first character is checked, so "1" rewrites the file and "0" or an empty value does
  // not. The skip keeps a rewriting run from being counted as a passed comparison.
  if (const char* update = std::getenv("VANTORY_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    std::ofstream(path, std::ios::binary) << table;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << path;
  // The braces matter: with parentheses this line would declare a function instead of reading the
  // file.
  const std::string golden{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::istringstream want(golden), got(table);
  std::string w, g;
  for (int line = 1;; ++line) {
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    if (!more_w && !more_g) break;
    ASSERT_EQ(more_w, more_g) << "line count differs at line " << line;
    EXPECT_EQ(g, w) << "line " << line;
  }
}

// The table's rows, spelled out once: what Codex is told per mode.
TEST(CodexLaunch, PostureOfEachMode) {
  struct Case {
    const char* mode;
    const char* policy;
    const char* sandbox;
    bool network;
    // An absent reviewer means the wire field is not set at all, which differs from an empty text.
    std::optional<std::string> reviewer;
  };
  // The last row differs from "autonomous" only in its capital letter and gets the values of
  // "ask": mode ids match case-sensitively, and an unlisted mode falls back to asking, not to a
  // wider posture.
  const Case cases[] = {
      {"ask", "on-request", "workspace-write", false, std::nullopt},
      {"autoReview", "on-request", "workspace-write", false, "auto_review"},
      {"fullAccess", "never", "danger-full-access", true, std::nullopt},
      {"autonomous", "never", "workspace-write", true, std::nullopt},
      {"plan", "on-request", "workspace-write", false, std::nullopt},  // no row: ask's
      {"Autonomous", "on-request", "workspace-write", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cmd = codex().launch(input(true, c.mode, "default", "sol"));
    // The command line is the same for every mode here, because the posture travels in the wire
    // description and not in start flags.
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"codex", "app-server"})) << c.mode;
    EXPECT_TRUE(cmd.env.empty());
    const auto& w = std::get<protocol::CodexWireSpawn>(cmd.wire);
    EXPECT_EQ(w.approval_policy, c.policy) << c.mode;
    EXPECT_EQ(w.sandbox, c.sandbox) << c.mode;
    EXPECT_EQ(w.network_access, c.network) << c.mode;
    EXPECT_EQ(w.approvals_reviewer, c.reviewer) << c.mode;
    // Roots are empty at launch even for "autonomous", whose live payload does carry them. The
    // model stays unset although the input names "sol", and the working directory is empty as
    // well.
    EXPECT_TRUE(w.writable_roots.empty());
    EXPECT_FALSE(w.model);
    EXPECT_TRUE(w.cwd.empty());
  }
}

// A listed effort is kept, and anything else becomes the model's default: "max" for "luna", "high"
// for the other models here. "High" fails on case, and "gpt-6-luna" gets "high" because the model
// id must match as a whole.
TEST(CodexLaunch, EffortExplicitOrTheModelsDefault) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"default", "luna", "max"}, {"default", "sol", "high"}, {"minimal", "sol", "high"},
      {"ultra", "luna", "ultra"}, {"", "luna", "max"},        {"High", "sol", "high"},
      {"low", "", "low"},         {"default", "", "high"},    {"default", "gpt-6-luna", "high"},
  };
  for (const auto& [effort, model, want] : cases) {
    // The wire is taken by value because the launch command is a temporary; a reference to its
    // member would dangle after this statement.
    const auto w = std::get<protocol::CodexWireSpawn>(codex().launch(input(true, "ask", effort, model)).wire);
    EXPECT_EQ(w.effort, std::optional<std::string>(want)) << effort << " " << model;
  }
}

TEST(CodexChanges, ModeVerdicts) {
  // This order is both the row order (old mode) and the column order (new mode) of the matrix
  // below, so a new mode needs a row and a column at the same position.
  const char* modes[] = {"ask", "autoReview", "fullAccess", "autonomous", "plan"};
  // Relaunch exactly when the change crosses approval policy "never".
  const bool relaunch[5][5] = {
      {false, false, true, true, false},
      {false, false, true, true, false},
      {true, true, false, false, true},
      {true, true, false, false, true},
      {false, false, true, true, false},
  };
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      // For example, ask to fullAccess goes from "on-request" to "never" and relaunches, while
      // fullAccess to autonomous stays at "never" and does not, although the sandbox differs. The
      // same matrix answers the next check: a change that relaunches also waits for the running
      // turn.
      EXPECT_EQ(codex().permission_relaunch_needed(modes[i], modes[j]), relaunch[i][j]) << modes[i] << "->" << modes[j];
      EXPECT_EQ(codex().posture_change_waits_for_turn(modes[i], modes[j]), relaunch[i][j])
          << modes[i] << "->" << modes[j];
    }
  }
  // Listed modes survive a restart unchanged, full access included; an empty or unlisted one is
  // recorded as "ask".
  const std::pair<const char*, const char*> survive[] = {
      {"ask", "ask"},         {"autoReview", "autoReview"}, {"fullAccess", "fullAccess"},
      {"autonomous", "autonomous"}, {"plan", "ask"},       {"", "ask"},
      {"bypassPermissions", "ask"},
  };
  for (const auto& [mode, kept] : survive) EXPECT_EQ(codex().permission_surviving_restart(mode), kept) << mode;
  EXPECT_EQ(codex().permission_wire_mode("autoReview"), "autoReview");
}

TEST(CodexChanges, ModelAndEffortChangesAreLive) {
  using P = std::pair<std::string_view, std::string_view>;
  const std::tuple<P, P, EffortApply> cases[] = {
      {{"sol", "high"}, {"sol", "high"}, EffortApply::Unchanged},
      {{"sol", "high"}, {"luna", "high"}, EffortApply::Live},
      {{"sol", "high"}, {"sol", "max"}, EffortApply::Live},
      {{"sol", "default"}, {"luna", "default"}, EffortApply::Live},  // the default differs: never a relaunch
      {{"sol", "default"}, {"sol", "high"}, EffortApply::Live},
  };
  for (const auto& [from, to, want] : cases) {
    EXPECT_EQ(codex().effort_apply(from, to), want) << from.first << "/" << from.second << "->" << to.first << "/"
                                                    << to.second;
  }
}

TEST(CodexChanges, LivePayloads) {
  // Every mode is given these roots, but only the "autonomous" payload contains them. The payloads
  // are compared as text, so key order and spacing count, and the sandbox names are spelled
  // differently from those at launch.
  const std::vector<std::string> roots = {"/w/c/.git", "/w/c/.agents"};
  const std::pair<const char*, const char*> cases[] = {
      {"ask", R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}})"},
      {"autoReview",
       R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false},)"
       R"("approvalsReviewer":"auto_review"})"},
      {"fullAccess", R"({"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"}})"},
      {"autonomous",
       R"({"approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","writableRoots":["/w/c/.git",)"
       R"("/w/c/.agents"],"networkAccess":true}})"},
      {"plan", R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}})"},
  };
  for (const auto& [mode, payload] : cases) EXPECT_EQ(codex().permission_live_payload(mode, roots), payload) << mode;
  // A root with a quote or a backslash stays one JSON string.
  const std::vector<std::string> odd = {"/w/a\"b\\c"};
  // The root holds one quote and one backslash, and each gains a backslash in the JSON text.
  // Unescaped, the quote would end the string early and break the payload.
  EXPECT_EQ(codex().permission_live_payload("autonomous", odd),
            R"({"approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","writableRoots":["/w/a\"b\\c"],)"
            R"("networkAccess":true}})");
}

TEST(CodexChanges, LiveRootsOfALocalAndARemoteClone) {
  testing_support::TempDir dir{"codex-roots"};
  const fs::path repo = dir.path() / "repo";
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  spawn_gate::Command init = spawn_gate::command("git");
  init.args({"init", "-q", repo.string()});
  auto ran = subprocess::capture_until(init, std::nullopt, subprocess::CaptureBudget{});
  ASSERT_TRUE(ran && ran->status.success());
  // Git reports its directory with symbolic links resolved, so the expected path is made
  // canonical; a temporary folder reached through a link would otherwise not match. The two folder
  // roots keep the clone path as given and are expected although neither folder was created.
  const std::string git_dir = fs::canonical(repo / ".git").string();

  EXPECT_EQ(codex().permission_live_roots("autonomous", repo, std::nullopt),
            (std::vector<std::string>{git_dir, (repo / ".agents").string(), (repo / ".codex").string()}));
  // Not a repository (or no git): the two folder roots alone.
  EXPECT_EQ(codex().permission_live_roots("autonomous", plain, std::nullopt),
            (std::vector<std::string>{(plain / ".agents").string(), (plain / ".codex").string()}));
  for (const char* mode : {"ask", "autoReview", "fullAccess", "plan"}) {
    EXPECT_TRUE(codex().permission_live_roots(mode, repo, std::nullopt).empty()) << mode;
    EXPECT_TRUE(codex().permission_live_roots(mode, "/h/c", transport::PathStyle::Posix).empty()) << mode;
  }
  // For a remote clone the roots are formed from the path text alone, without a git directory. The
  // path style decides the separators: the Windows clone below comes out with forward slashes.
  EXPECT_EQ(codex().permission_live_roots("autonomous", "/home/u/clones/c", transport::PathStyle::Posix),
            (std::vector<std::string>{"/home/u/clones/c/.agents", "/home/u/clones/c/.codex"}));
  EXPECT_EQ(codex().permission_live_roots("autonomous", "C:\\Users\\u\\c", transport::PathStyle::Windows),
            (std::vector<std::string>{"C:/Users/u/c/.agents", "C:/Users/u/c/.codex"}));
  EXPECT_EQ(harness::codex::git_common_dir_command("/home/u/clones/c"),
            "git -C '/home/u/clones/c' rev-parse --path-format=absolute --git-common-dir");
  // A clone path is one shell word whatever it holds.
  EXPECT_EQ(harness::codex::git_common_dir_command("/c/it's; rm -rf ~"),
            "git -C '/c/it'\\''s; rm -rf ~' rev-parse --path-format=absolute --git-common-dir");
}

TEST(CodexMcp, OverridesPerMode) {
  const std::vector<std::string> asking = {
      "-c", R"(mcp_servers.vantory-browser.url="http://127.0.0.1:4711/mcp/a1")",
      "-c", R"(mcp_servers.vantory-browser.bearer_token_env_var="VANTORY_BROWSER_TOKEN")"};
  // The modes with approval policy "never" get the same arguments plus one pair that approves the
  // server's tools in advance; the other modes leave that setting out.
  std::vector<std::string> approving = asking;
  approving.push_back("-c");
  approving.push_back(R"(mcp_servers.vantory-browser.default_tools_approval_mode="approve")");
  const std::pair<const char*, const std::vector<std::string>*> cases[] = {
      {"ask", &asking},          {"autoReview", &asking}, {"plan", &asking},
      {"fullAccess", &approving}, {"autonomous", &approving},
  };
  for (const auto& [mode, want] : cases) {
    const auto reg = codex().mcp_registration(kServer, mode);
    ASSERT_TRUE(std::holds_alternative<harness::McpOverrides>(reg));
    EXPECT_EQ(std::get<harness::McpOverrides>(reg).args, *want) << mode;
  }
}

TEST(CodexCredential, AuthFileInTheCodexHome) {
  testing_support::TempDir dir{"codex-cred"};
  const fs::path with_file = dir.path() / "file";
  const fs::path with_dir = dir.path() / "dir";
  const fs::path with_link = dir.path() / "link";
  const fs::path with_dangling = dir.path() / "dangling";
  const fs::path empty = dir.path() / "empty";
  const fs::path home = dir.path() / "home";
  // For with_dir the path itself ends in auth.json, so a directory of that name is created. It
  // checks that only a file counts as a credential.
  for (const fs::path& p : {with_file, with_dir / "auth.json", with_link, with_dangling, empty, home / ".codex"})
    fs::create_directories(p);
  testing_support::spill(with_file / "auth.json", "{}");
  testing_support::spill(home / ".codex" / "auth.json", "{}");
  fs::create_symlink(with_file / "auth.json", with_link / "auth.json");
  fs::create_symlink(dir.path() / "nowhere", with_dangling / "auth.json");

  // A link counts when its target is a file, so the dangling one gives no. A folder that does not
  // exist also gives a definite no, not unknown.
  const std::pair<fs::path, harness::Credential> homes[] = {
      {with_file, harness::Credential::yes},    {with_link, harness::Credential::yes},
      {with_dir, harness::Credential::no},      {with_dangling, harness::Credential::no},
      {empty, harness::Credential::no},         {dir.path() / "missing", harness::Credential::no},
  };
  for (const auto& [folder, want] : homes) EXPECT_EQ(codex().credential_in_home(folder), want) << folder;

  struct Case {
    std::optional<std::string> codex_home;
    std::optional<std::string> home;
    bool present;
  };
  const Case cases[] = {
      {with_file.string(), std::nullopt, true},
      {with_dir.string(), home.string(), false},  // CODEX_HOME wins over HOME
      {"", home.string(), true},                   // an empty CODEX_HOME is unset
      {std::nullopt, home.string(), true},
      {std::nullopt, empty.string(), false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The guards need names: an unnamed one would be destroyed at the end of its own statement,
    // before credential_present reads the variables. Both are set up for each case, so the
    // tester's own login does not decide the result.
    const EnvGuard codex_home(EnvGuard::Unprefixed{}, "CODEX_HOME", c.codex_home);
    const EnvGuard home_var(EnvGuard::Unprefixed{}, "HOME", c.home);
    EXPECT_EQ(codex().credential_present(), c.present) << c.codex_home.value_or("unset") << " " << c.home.value_or("unset");
  }
}

// The marker with its equals sign must start a line. The value after it is trimmed, so " 0 " with
// a carriage return is Ok, and any other value, even an empty one, is Unavailable. Output without
// such a line is Unknown, as with the leading space or the absent equals sign.
TEST(CodexSandbox, VerdictOfTheMarkerLine) {
  const std::pair<const char*, harness::codex::SandboxVerdict> cases[] = {
      {"VANTORY_CODEX_SANDBOX_EXIT=0\n", harness::codex::SandboxVerdict::Ok},
      {"noise\nVANTORY_CODEX_SANDBOX_EXIT= 0 \r\n", harness::codex::SandboxVerdict::Ok},
      {"VANTORY_CODEX_SANDBOX_EXIT=1\n", harness::codex::SandboxVerdict::Unavailable},
      {"VANTORY_CODEX_SANDBOX_EXIT=127", harness::codex::SandboxVerdict::Unavailable},
      {"VANTORY_CODEX_SANDBOX_EXIT=\n", harness::codex::SandboxVerdict::Unavailable},
      {"VANTORY_CODEX_SANDBOX_EXIT 0\n", harness::codex::SandboxVerdict::Unknown},
      {" VANTORY_CODEX_SANDBOX_EXIT=0\n", harness::codex::SandboxVerdict::Unknown},
      {"", harness::codex::SandboxVerdict::Unknown},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(harness::codex::sandbox_verdict(output), want) << output;
}

}  // namespace

}  // namespace harness_codex_test
