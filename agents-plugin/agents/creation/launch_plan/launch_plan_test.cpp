// The launch plan and its spawn request: a golden table over the three
// harnesses (local, bare, resume; an old engine; a working directory that is
// not UTF-8), the browser MCP files on the real file system, and the edge
// cases of options, environment, browser wiring, Codex roots and project
// mods as tables.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_gate.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace launch_plan_test {

namespace fs = std::filesystem;
using testing_support::sh_ok;

// The Codex catalog of this computer, as a test gives it.
class LpCatalog final : public codex_models::CodexCatalog {
 public:
  // A host has no rows, so a remote Codex agent finds no slug; locally the family "sol" resolves
  // to "gpt-9-sol".
  std::optional<std::vector<codex_models::CatalogRow>> rows(bool remote) const override {
    if (remote) return std::nullopt;
    return std::vector<codex_models::CatalogRow>{{"sol", "Sol", "gpt-9-sol", {}, std::nullopt}};
  }
};

// A probe that says what it is told.
class LpProbe final : public gui::HarnessProbe {
 public:
  bool installed = true;
  bool signed_in = true;
  bool is_remote = false;
  std::optional<std::string> path;
  bool binary_installed(std::string_view) const override { return installed; }
  bool logged_in(workspace::AgentKind) const override { return signed_in; }
  std::optional<std::string> binary_path(std::string_view) const override { return path; }
  bool remote() const override { return is_remote; }
};

// Keeps what it was handed.
class LpSink final : public gui::SpawnSink {
 public:
  // nullopt stands for an engine that is not ready, which is different from a ready engine with an
  // empty list.
  std::optional<std::vector<std::string>> features = std::vector<std::string>{"codexAppServer", "museMsp"};
  std::vector<std::pair<protocol::Spawn, bool>> sent;
  std::optional<std::vector<std::string>> engine_features() const override { return features; }
  std::expected<void, std::string> send_spawn_frame(std::string_view, const protocol::Spawn& request,
                                                    bool bypass) override {
    // Records the request and always succeeds, so a refusal in the table comes from harness_gate
    // and not from the sink.
    sent.emplace_back(request, bypass);
    return {};
  }
};

// The harness's own default model and permission mode, with the effort "default", keep a plain
// agent free of harness.invalid_value warnings. Tests then change just the field they are about.
workspace::Agent lp_agent(workspace::AgentKind kind, std::string id, const fs::path& clone) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.clone_path = clone.string();
  const harness::Harness& h = harness::for_kind(kind);
  a.model = std::string(h.default_model());
  a.effort = "default";
  a.permission_mode = std::string(h.default_permission_mode());
  return a;
}

// A git clone with a commit, the usual working directory of these tests.
fs::path lp_clone(const fs::path& at) {
  fs::create_directories(at);
  // The branch is named so that the machine's git settings do not decide it. EXPECT is used
  // because ASSERT returns without a value and does not compile in a function that returns one.
  EXPECT_TRUE(sh_ok(testing_support::git_in(at) + "init -q -b main"));
  // The identity is given on the command line, so the commit works on a machine where git has none
  // set up.
  EXPECT_TRUE(sh_ok(testing_support::git_in(at) + "-c user.name=t -c user.email=t@t commit -q --allow-empty -m one"));
  return at;
}

std::string lp_replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would never end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One line of the golden table: the agent, its inputs and what the probe and the engine answer. It
// is a plain value, so a row can be copied and varied.
struct LpRow {
  std::string name;
  workspace::Agent agent;
  gui::LaunchPlanInputs in;
  LpProbe probe;
  std::optional<std::vector<std::string>> features = std::vector<std::string>{"codexAppServer", "museMsp"};
};

// "-" marks an absent value; an empty one prints as nothing, so the two differ in the table.
std::string lp_shown(const std::optional<std::string>& s) { return s ? *s : std::string("-"); }

// One line: the plan's argv, env and provider part, then the spawn request
// the gate sent (or its refusal).
std::string lp_render(LpRow& row, const fs::path& tmp) {
  // A new sink for each row, so sent.at(0) below is the request of this row.
  LpSink sink;
  sink.features = row.features;
  std::ostringstream out;
  out << row.name << " |";
  auto plan = gui::build_launch_plan_wired(row.agent, row.in);
  // A plan error ends the line here, and the gate is not asked.
  if (!plan) return out.str() + " plan error: " + plan.error() + "\n";
  out << " argv:";
  for (std::size_t i = 0; i < plan->argv.size(); ++i) {
    // The text after --append-system-prompt is shown as "<rules>", so rewording the rules does not
    // change the golden file.
    const bool rules = i > 0 && plan->argv[i - 1] == "--append-system-prompt";
    out << ' ' << (rules ? std::string("<rules>") : plan->argv[i]);
  }
  out << " | env:";
  // The environment is an ordered map, which keeps the line stable. The locale depends on what the
  // machine has installed, so its value is masked.
  for (const auto& [k, v] : plan->env) {
    out << ' ' << k << '=' << ((k == "LANG" || k == "LC_CTYPE") ? std::string("<locale>") : v);
  }
  // The index of the variant selects its name, so kWireSpawnKinds has to list the names in the
  // order of the variant's alternatives.
  out << " | provider: " << protocol::kWireSpawnKinds[plan->provider.index()];
  if (const auto* m = std::get_if<protocol::MuseMsp>(&plan->provider)) {
    out << " modelId=" << m->model_id << " reasoningEffort=" << m->reasoning_effort
        << " approvalMode=" << m->approval_mode << " workspaceRoot=" << m->workspace_root
        << " permissionProfile=" << lp_shown(m->permission_profile)
        << " houseRules=" << (m->house_rules.empty() ? "\"\"" : "<rules>");
  }
  if (const auto* c = std::get_if<protocol::CodexWireSpawn>(&plan->provider)) {
    out << " model=" << lp_shown(c->model) << " effort=" << lp_shown(c->effort)
        << " approvalPolicy=" << c->approval_policy << " sandbox=" << c->sandbox << " writableRoots=[";
    for (std::size_t i = 0; i < c->writable_roots.size(); ++i) out << (i ? "," : "") << c->writable_roots[i];
    out << "] networkAccess=" << (c->network_access ? "true" : "false")
        << " approvalsReviewer=" << lp_shown(c->approvals_reviewer) << " cwd=" << c->cwd
        << " houseRules=" << (c->house_rules.empty() ? "\"\"" : "<rules>");
  }
  out << " | plan: resume=" << lp_shown(plan->resume_session_id) << " token=" << (plan->browser_mcp_token ? "yes" : "no")
      << " bare=" << (plan->bare ? "yes" : "no") << " relay=" << (plan->browser_relay ? "yes" : "no");
  // Takes the plan through the real gate, so the line shows both what was planned and what would
  // reach the engine. An agent without a host goes by "local".
  auto gate = gui::harness_gate(sink, row.probe, row.agent, *plan, row.agent.host_id.value_or("local"));
  if (!gate) {
    out << " | gate: " << gate.error();
  } else {
    // at(0) throws if the gate reports success without having sent anything. The first argument is
    // printed by itself and left out of the comparison, so a program path put there does not count
    // as a difference.
    const auto& [spawn, bypass] = sink.sent.at(0);
    out << " | spawn: argv0=" << spawn.argv.at(0) << " argc=" << spawn.argv.size()
        << " same-args=" << (std::equal(spawn.argv.begin() + 1, spawn.argv.end(), plan->argv.begin() + 1) ? "yes" : "no")
        << " cwd=" << spawn.cwd << " env=" << (spawn.env == plan->env ? "plan" : "differs")
        << " resumeSessionId=" << lp_shown(spawn.resume_session_id)
        << " kind=" << protocol::kWireSpawnKinds[spawn.wire.index()]
        << " browserRelay=" << (spawn.browser_relay ? "true" : "false") << " bypass=" << (bypass ? "yes" : "no");
  }
  std::string line = out.str();
  // Tokens and file names are random on each run and have to be masked before the comparison.
  if (plan->browser_mcp_token) line = lp_replace_all(line, *plan->browser_mcp_token, "<token>");
  // The loop stops one short of the end, because the path is the argument after the flag. It runs
  // before the "<tmp>" replacements, which would change the path so that it was no longer found.
  for (std::size_t i = 0; i + 1 < plan->argv.size(); ++i) {
    if (plan->argv[i] == "--mcp-config") line = lp_replace_all(line, plan->argv[i + 1], "<mcp-file>");
  }
  // The resolved spelling goes first. Where /tmp is a link to /private/tmp, replacing the short
  // spelling first would leave "/private<tmp>" behind.
  line = lp_replace_all(line, fs::canonical(tmp).string(), "<tmp>");
  line = lp_replace_all(line, tmp.string(), "<tmp>");
  return line + "\n";
}

TEST(LaunchPlan, GoldenTable) {
  const testing_support::OwnTmpdir tmpdir;  // the plans' browser MCP folder goes there
  testing_support::TempDir dir;
  const fs::path tmp = dir.path();
  const fs::path clone = lp_clone(tmp / "clone");
  // A project mod: Claude's rows get its --plugin-dir.
  fs::create_directories(clone / ".claude" / "skills" / "tidy" / "hooks");
  fs::create_directories(clone / ".claude" / "skills" / "tidy" / ".claude-plugin");
  testing_support::spill(clone / ".claude" / "skills" / "tidy" / "hooks" / "hooks.json", "{}");
  testing_support::spill(clone / ".claude" / "skills" / "tidy" / ".claude-plugin" / "plugin.json", R"({"name":"tidy"})");
  const fs::path bare_home = tmp / "bare-home";
  fs::create_directories(bare_home);
  const LpCatalog catalog;
  // Fields not named keep their defaults: no browser route, an empty reason, a listener that is
  // down, and no hooks file. The old-engine rows run with just these.
  const gui::LaunchPlanInputs base{.project_id = "p1",
                                   .project_path = tmp / "project",
                                   .port_base = 3100,
                                   .dark = true,
                                   .codex_catalog = &catalog};
  std::vector<LpRow> rows;
  // Four rows for each of the three harnesses make 12; three single rows, three remote ones and a
  // remote resume bring the table to 19.
  for (workspace::AgentKind kind : {workspace::AgentKind::claude, workspace::AgentKind::codex, workspace::AgentKind::muse}) {
    const std::string h(harness::for_kind(kind).name());
    LpRow local{h + " local", lp_agent(kind, "a-" + h, clone), base, {}};
    // Engine is asked for with the listener up, so a harness without relay support falls back to
    // the application's server within the same row.
    local.in.browser = {gui::BrowserRoute::Engine, ""};
    local.in.listener_up = true;
    local.in.mod_status_dir = tmp / "mod-status";
    rows.push_back(local);

    LpRow bare{h + " bare", lp_agent(kind, "a-" + h, clone), base, {}};
    bare.agent.bare = true;
    bare.in.bare_home = bare_home;
    bare.in.dark = false;
    bare.in.browser = {gui::BrowserRoute::None, "userOff"};
    rows.push_back(bare);

    LpRow resume{h + " resume", lp_agent(kind, "a-" + h, clone), base, {}};
    resume.in.resume_session_id = "sess-1";
    resume.in.browser = {gui::BrowserRoute::App, "userChoice"};
    resume.in.listener_up = true;
    // The path found by the probe appears as argv0 or not, depending on what the gate does with
    // it; the other local rows leave it unset.
    resume.probe.path = "/opt/bin/" + std::string(harness::for_kind(kind).binary());
    rows.push_back(resume);

    LpRow old_engine{h + " old-engine", lp_agent(kind, "a-" + h, clone), base, {}};
    // "MuseMsp" and "codexappserver" differ from the sink's usual names in case only, so a lookup
    // that ignored case would change these rows.
    old_engine.features = std::vector<std::string>{"browserRelay", "MuseMsp", "codexappserver"};
    rows.push_back(old_engine);
  }
  LpRow bypass{"claude bypass", lp_agent(workspace::AgentKind::claude, "a-claude", clone), base, {}};
  bypass.agent.permission_mode = "bypassPermissions";
  rows.push_back(bypass);
  // The byte FF occurs in no valid UTF-8, so this row has a path that lossy_path_text must alter.
  // The folder itself is not created.
  LpRow not_utf8{"claude cwd-not-utf8", lp_agent(workspace::AgentKind::claude, "a-claude", tmp / "cl\xff" "one"), base, {}};
  rows.push_back(not_utf8);
  LpRow not_ready{"codex engine-not-ready", lp_agent(workspace::AgentKind::codex, "a-codex", clone), base, {}};
  not_ready.features = std::nullopt;
  rows.push_back(not_ready);

  // Agents on a host: the host's clone and hooks, its program paths, no
  // browser relay (the host's engine lists none).
  for (workspace::AgentKind kind : {workspace::AgentKind::claude, workspace::AgentKind::codex, workspace::AgentKind::muse}) {
    const std::string h(harness::for_kind(kind).name());
    const std::string binary(harness::for_kind(kind).binary());
    // The clone path belongs to the host and need not exist on the machine that runs the test.
    LpRow remote{h + " remote", lp_agent(kind, "a-" + h, "/srv/vantory/clones/p1/a-" + h), base, {}};
    remote.agent.host_id = "h1";
    remote.in.port_base = 3200;
    // Host id and host name are set together because the plan reads both: the id for the catalog
    // and the browser, the name for the writable roots and the harness's input.
    remote.in.remote_host_name = "box";
    remote.in.hooks_settings = fs::path("/srv/vantory/support/claude-hooks/settings.json");
    remote.in.browser = {gui::BrowserRoute::None, "hostWithoutRelay"};
    remote.probe.is_remote = true;
    remote.probe.path = "/home/u/.local/bin/" + binary;
    rows.push_back(remote);
  }
  // 18 rows exist at this point, so the index is 15, the first of the three remote rows. Another
  // row added between the loop and this line would shift it.
  LpRow remote_resume = rows[rows.size() - 3];  // claude remote
  remote_resume.name = "claude remote resume";
  remote_resume.in.resume_session_id = "sess-2";
  rows.push_back(remote_resume);

  testing_support::LogCapture logs;  // the rows' lines stay out of the output
  std::string table;
  for (LpRow& row : rows) table += lp_render(row, tmp);

  const std::string path = VANTORY_GUI_DIR + "/testdata/launch_plan.golden";
  // Any value that begins with "1" rewrites the file from the current table. The test is then
  // skipped and not passed, as nothing was compared.
  if (const char* update = std::getenv("VANTORY_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << table;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << path;
  const std::string golden{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Compared line by line, so a failure shows one row instead of the whole table.
  std::istringstream want(golden), got(table);
  std::string w, g;
  for (int line = 1;; ++line) {
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    if (!more_w && !more_g) break;
    // "<end>" stands for the side that ran out, so a missing or an additional row is reported as
    // well. ASSERT stops at the first difference, since later lines would often just follow from
    // it.
    ASSERT_EQ(more_g ? g : "<end>", more_w ? w : "<end>") << "line " << line;
  }
}


// A plan of `agent` on a clone of its own, with the given inputs' browser part.
struct LpFixture {
  testing_support::OwnTmpdir tmpdir;  // the plans' browser MCP folder goes there
  testing_support::TempDir dir;
  // Members are initialised in the order of their declaration, so `dir` has to stay above `clone`
  // and `in`, which both use its path.
  fs::path clone = lp_clone(dir.path() / "clone");
  gui::LaunchPlanInputs in{.project_id = "p1", .project_path = dir.path(), .port_base = 3000};
};

std::vector<std::string> lp_events(const testing_support::LogCapture& logs, std::string_view needle) {
  std::vector<std::string> out;
  // Cuts the line after its first space, leaving the level, the event and its fields. A line
  // without a space stays whole, because npos + 1 wraps around to 0.
  for (const std::string& line : logs.matching(needle)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

TEST(LaunchPlan, InvalidOptionsOnlyWarnInOrder) {
  LpFixture f;
  struct Case {
    workspace::AgentKind kind;
    std::string model, effort, mode;
    std::vector<std::string> lines;
  };
  // An empty effort is not the word "default", so it warns. The row with three bad values fixes
  // the order of the lines; an empty list demands that nothing is logged.
  const std::vector<Case> cases = {
      {workspace::AgentKind::claude, "opus", "default", "auto", {}},
      {workspace::AgentKind::codex, "sol", "default", "ask", {}},  // "default" is no row of Codex's, and fine
      {workspace::AgentKind::claude, "opus", "", "auto",
       {"WARN harness.invalid_value agent=a field=effort value= fallback=medium"}},
      {workspace::AgentKind::claude, "gpt", "huge", "nope",
       {"WARN harness.invalid_value agent=a field=model value=gpt fallback=none",
        "WARN harness.invalid_value agent=a field=effort value=huge fallback=high",
        "WARN harness.invalid_value agent=a field=permissionMode value=nope fallback=auto"}},
      {workspace::AgentKind::codex, "luna", "turbo", "plan",
       {"WARN harness.invalid_value agent=a field=effort value=turbo fallback=max",
        "WARN harness.invalid_value agent=a field=permissionMode value=plan fallback=ask"}},
      {workspace::AgentKind::muse, "muse-spark-1.3", "low", "sure",
       {"WARN harness.invalid_value agent=a field=permissionMode value=sure fallback=askMe"}},
  };
  for (const Case& c : cases) {
    workspace::Agent agent = lp_agent(c.kind, "a", f.clone);
    agent.model = c.model;
    agent.effort = c.effort;
    agent.permission_mode = c.mode;
    // A new capture for each case keeps the lines of one case out of the next.
    testing_support::LogCapture logs;
    auto plan = gui::build_launch_plan_wired(agent, f.in);
    // Invalid options must still give a plan; the warning is their only effect checked here.
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(lp_events(logs, "harness.invalid_value"), c.lines) << c.model << "/" << c.effort << "/" << c.mode;
  }
}

TEST(LaunchPlan, FailuresBeforeAnythingRuns) {
  LpFixture f;
  workspace::Agent waiting = lp_agent(workspace::AgentKind::claude, "a", f.clone);
  // Without a clone path the agent has no folder to run in yet. The same agent then gives two
  // errors, depending on whether the project folder exists.
  waiting.clone_path.reset();
  gui::LaunchPlanInputs gone = f.in;
  gone.project_path = f.dir.path() / "missing";
  // With both the project folder and the clone missing, the project folder is the one reported.
  EXPECT_EQ(gui::build_launch_plan_wired(waiting, gone).error(), "projectFolderMissing");
  EXPECT_EQ(gui::build_launch_plan_wired(waiting, f.in).error(), "cloneNotReady");

  workspace::Agent bare = lp_agent(workspace::AgentKind::codex, "a", f.clone);
  bare.bare = true;
  // The clone is in order here, so the plan gets past the working directory and stops at the
  // missing bare home.
  EXPECT_EQ(gui::build_launch_plan_wired(bare, f.in).error(), "bare config dir unavailable");
}

TEST(LaunchPlan, BrowserWiringTable) {
  LpFixture f;
  struct Case {
    std::string name;
    workspace::AgentKind kind;
    bool remote;
    gui::BrowserRoute route;
    bool listener;
    std::string line;  // the browser line, "" for none
    bool relay, token, mcp_config;
  };
  using R = gui::BrowserRoute;
  // The first row keeps the listener down to show that the relay does without it. The Codex rows
  // show the same fallback twice: locally it ends with a token, on a host with no browser. Codex
  // takes its registration as plain arguments, hence a token without --mcp-config.
  const std::vector<Case> cases = {
      {"claude engine", workspace::AgentKind::claude, false, R::Engine, false,
       "INFO browser.relay.wired agent=a via=engine", true, false, false},
      {"claude app", workspace::AgentKind::claude, false, R::App, true,
       "INFO browser.relay.wired agent=a via=app reason=why", false, true, true},
      {"claude app, listener down", workspace::AgentKind::claude, false, R::App, false,
       "WARN browser.mcp.unregistered agent=a reason=listenerDown", false, false, false},
      {"claude none", workspace::AgentKind::claude, false, R::None, true,
       "INFO browser.relay.wired agent=a via=none reason=why", false, false, false},
      {"claude remote app", workspace::AgentKind::claude, true, R::App, true,
       "INFO browser.relay.wired agent=a via=none reason=why", false, false, false},
      {"claude remote engine", workspace::AgentKind::claude, true, R::Engine, true,
       "INFO browser.relay.wired agent=a via=engine", true, false, false},
      {"codex engine without relay", workspace::AgentKind::codex, false, R::Engine, true,
       "INFO browser.relay.wired agent=a via=app reason=harnessWithoutRelay", false, true, false},
      {"codex remote engine", workspace::AgentKind::codex, true, R::Engine, true,
       "INFO browser.relay.wired agent=a via=none reason=harnessWithoutRelay", false, false, false},
      {"muse is not wired", workspace::AgentKind::muse, false, R::App, true, "", false, false, false},
  };
  for (const Case& c : cases) {
    workspace::Agent agent = lp_agent(c.kind, "a", f.clone);
    gui::LaunchPlanInputs in = f.in;
    if (c.remote) {
      // Both fields are needed: the browser part of the plan looks at the agent's host id, not at
      // the host name.
      agent.host_id = "h1";
      in.remote_host_name = "box";
    }
    // Engine rows give no reason, so the "harnessWithoutRelay" in the Codex rows can come only
    // from the plan itself.
    in.browser = {c.route, c.route == R::Engine ? "" : "why"};
    in.listener_up = c.listener;
    testing_support::LogCapture logs;
    auto plan = gui::build_launch_plan_wired(agent, in);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    std::vector<std::string> lines = lp_events(logs, "browser.");
    // The whole list is compared, so a second browser line would fail the case too.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector{c.line}) << c.name;
    EXPECT_EQ(plan->browser_relay, c.relay) << c.name;
    EXPECT_EQ(plan->browser_mcp_token.has_value(), c.token) << c.name;
    EXPECT_EQ(plan->env.contains("VANTORY_BROWSER_MCP_TOKEN"), c.token) << c.name;
    // Counting also catches a flag that was added twice, which a mere search would miss.
    EXPECT_EQ(std::count(plan->argv.begin(), plan->argv.end(), "--mcp-config"), c.mcp_config ? 1 : 0) << c.name;
    if (plan->browser_mcp_token) {
      const std::string& token = *plan->browser_mcp_token;
      EXPECT_EQ(token.size(), 32u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
      // In the hyphenated form the version digit is at index 14 behind two hyphens, so it moves to
      // 12. The variant digit, one of 8, 9, a or b, is at 19 behind three hyphens and moves to 16.
      EXPECT_EQ(token[12], '4');  // version 4
      EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos) << token;
      EXPECT_EQ(plan->env.at("VANTORY_BROWSER_MCP_TOKEN"), token);
      // Looks at every captured line, not only the browser ones, since the token must not be
      // logged anywhere.
      for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }
}

TEST(BrowserMcpFiles, PrivateFolderAndFilesWithoutTheToken) {
  LpFixture f;
  // The slash and the space must become "_" in the file name, while the server address in the file
  // keeps the id as it is.
  workspace::Agent agent = lp_agent(workspace::AgentKind::claude, "team/a b", f.clone);
  f.in.browser = {gui::BrowserRoute::App, "userChoice"};
  f.in.listener_up = true;
  std::vector<fs::path> files;
  // Two launches of the same agent: the second must take the first one's file away and use the
  // same folder.
  for (int launch = 0; launch < 2; ++launch) {
    auto plan = gui::build_launch_plan_wired(agent, f.in);
    ASSERT_TRUE(plan) << plan.error();
    auto at = std::find(plan->argv.begin(), plan->argv.end(), "--mcp-config");
    ASSERT_NE(at, plan->argv.end());
    // The path is the argument after the flag; the ASSERT above keeps `at` from being the end.
    const fs::path file = *(at + 1);
    files.push_back(file);
    struct stat st {};
    // lstat does not follow a link, so a link in the file's place would fail the S_ISREG check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = testing_support::slurp(file);
    EXPECT_EQ(text.find(*plan->browser_mcp_token), std::string::npos);
    // The file holds just the name of the variable; the value is in the environment that the plan
    // passes on.
    EXPECT_NE(text.find("Bearer ${VANTORY_BROWSER_MCP_TOKEN}"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:3028/mcp/team/a b"), std::string::npos) << text;
    EXPECT_TRUE(file.filename().string().starts_with("browser-mcp-team_a_b-")) << file;
  }
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(files[0].parent_path(), files[1].parent_path());
  EXPECT_FALSE(fs::exists(files[0])) << "the next launch of the agent replaces its file";
  EXPECT_TRUE(fs::exists(files[1]));
  const fs::path dir = files[0].parent_path();
  EXPECT_TRUE(dir.filename().string().starts_with("vantory-browser-mcp-")) << dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(BrowserMcpFiles, RememberedFolderIsReusedOnlyWhilePrivate) {
  const testing_support::OwnTmpdir tmpdir;
  auto first = gui::browser_mcp_dir();
  ASSERT_TRUE(first) << kit::describe(first.error());
  // Nothing has changed in between, so the second call must answer the same path and not make
  // another folder.
  EXPECT_EQ(gui::browser_mcp_dir().value(), *first);

  // Opened up to the group: a new folder.
  ASSERT_EQ(::chmod(first->c_str(), 0750), 0);
  auto second = gui::browser_mcp_dir();
  ASSERT_TRUE(second);
  // The first folder stays on disk: browser_mcp_dir only forgets a folder that is no longer
  // private. That is why the test removes it at the end.
  EXPECT_NE(*second, *first);

  // A link put where the remembered folder was, even to a private folder of
  // this user: not followed, a new folder.
  testing_support::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  fs::remove_all(*second);
  // The target is private and owned by this user, so a check that followed the link would accept
  // it. Only one that looks at the link itself turns it down.
  fs::create_directory_symlink(elsewhere.path(), *second);
  auto third = gui::browser_mcp_dir();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  // Nothing was written through the link, not even a lock file.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  auto file = gui::write_browser_mcp_config("a", "{}");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), *third);
  // remove takes away the link alone and leaves its target, which belongs to `elsewhere`.
  fs::remove(*second);
  fs::remove_all(*first);
}

TEST(BrowserMcpFiles, UnwritableFolderFailsTheLaunch) {
  LpFixture f;
  // Forget the remembered folder, then leave no temporary folder to make one in.
  auto remembered = gui::browser_mcp_dir();
  ASSERT_TRUE(remembered);
  // With the folder gone the remembered path fails its check, so the next launch has to make a new
  // one. Otherwise it would reuse the old folder and never look at TMPDIR.
  fs::remove_all(*remembered);
  // Set only after the first browser_mcp_dir call, which still needs a temporary folder that
  // exists.
  testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR",
                                   (f.dir.path() / "no-such-folder").string());
  workspace::Agent agent = lp_agent(workspace::AgentKind::claude, "a", f.clone);
  f.in.browser = {gui::BrowserRoute::App, "userChoice"};
  f.in.listener_up = true;
  testing_support::LogCapture logs;
  auto plan = gui::build_launch_plan_wired(agent, f.in);
  ASSERT_FALSE(plan);
  // Only the start is compared, as the cause behind it is the system's own text.
  EXPECT_TRUE(plan.error().starts_with("browser MCP config unwritable: ")) << plan.error();
  EXPECT_EQ(lp_events(logs, "config.write_failed"),
            std::vector<std::string>{"WARN config.write_failed file=browser-mcp.json kind=NotFound"});
}

TEST(LaunchPlan, CodexRootsAndModel) {
  LpFixture f;
  // A linked worktree: its .git is a file, its common directory the main clone's.
  const fs::path worktree = f.dir.path() / "wt";
  // The worktree gets a branch of its own because git does not check out "main" a second time
  // while the clone has it.
  ASSERT_TRUE(sh_ok(testing_support::git_in(f.clone) + "worktree add -q -b side " + testing_support::sh_quote(worktree)));
  const LpCatalog catalog;
  workspace::Agent agent = lp_agent(workspace::AgentKind::codex, "a", worktree);
  agent.permission_mode = "autonomous";
  agent.model = "sol";
  f.in.codex_catalog = &catalog;
  {
    testing_support::LogCapture logs;
    auto plan = gui::build_launch_plan_wired(agent, f.in);
    ASSERT_TRUE(plan) << plan.error();
    const auto& codex = std::get<protocol::CodexWireSpawn>(plan->provider);
    // git answers with the resolved path, hence the canonical form for the first root; the other
    // two are joined to the working directory as it was given.
    EXPECT_EQ(codex.writable_roots, (std::vector<std::string>{fs::canonical(f.clone / ".git").string(),
                                                              (worktree / ".agents").string(),
                                                              (worktree / ".codex").string()}));
    EXPECT_EQ(codex.cwd, worktree.string());
    EXPECT_EQ(codex.model, "gpt-9-sol");
    EXPECT_EQ(lp_events(logs, "codex."), std::vector<std::string>{"INFO codex.model_resolved agent=a family=sol slug=gpt-9-sol"});
  }
  {
    // Not a git tree: the roots without the git folder; no catalog: no model.
    const fs::path plain = f.dir.path() / "plain";
    // git searches the parent folders as well, so this part relies on the test's temporary folder
    // not lying inside a git tree.
    fs::create_directories(plain);
    workspace::Agent lost = lp_agent(workspace::AgentKind::codex, "a", plain);
    lost.permission_mode = "nonsense-falls-back-to-ask";
    lost.model = "sol";
    gui::LaunchPlanInputs in = f.in;
    in.codex_catalog = nullptr;
    lost.permission_mode = "autonomous";
    testing_support::LogCapture logs;
    auto plan = gui::build_launch_plan_wired(lost, in);
    ASSERT_TRUE(plan) << plan.error();
    const auto& codex = std::get<protocol::CodexWireSpawn>(plan->provider);
    EXPECT_EQ(codex.writable_roots, (std::vector<std::string>{(plain / ".agents").string(), (plain / ".codex").string()}));
    EXPECT_EQ(codex.model, std::nullopt);
    // The order follows lp_fix_codex, which settles the roots before the model.
    EXPECT_EQ(lp_events(logs, "codex."), (std::vector<std::string>{"WARN codex.git_dir_unresolved agent=a",
                                                                 "INFO codex.model_unresolved agent=a family=sol"}));
  }
  {
    // On a host: the host's roots, no git run here; modes other than
    // autonomous (or unknown ones, which count as ask) keep the harness's roots.
    workspace::Agent remote = lp_agent(workspace::AgentKind::codex, "a", "/home/u/clone");
    remote.host_id = "h1";
    remote.permission_mode = "autonomous";
    gui::LaunchPlanInputs in = f.in;
    in.remote_host_name = "box";
    auto plan = gui::build_launch_plan_wired(remote, in);
    ASSERT_TRUE(plan) << plan.error();
    // No .git root is listed: for an agent on a host the roots come from the path alone, and the
    // clone does not have to exist here.
    EXPECT_EQ(std::get<protocol::CodexWireSpawn>(plan->provider).writable_roots,
              (std::vector<std::string>{"/home/u/clone/.agents", "/home/u/clone/.codex"}));
    // "unknown" counts as Codex's asking mode, "ask", so it must not gain the roots of autonomous.
    for (const char* mode : {"ask", "fullAccess", "unknown"}) {
      remote.permission_mode = mode;
      auto other = gui::build_launch_plan_wired(remote, in);
      ASSERT_TRUE(other);
      EXPECT_TRUE(std::get<protocol::CodexWireSpawn>(other->provider).writable_roots.empty()) << mode;
    }
  }
}

TEST(SessionEnv, LocaleChoiceTable) {
  struct Case {
    std::optional<std::string> lang;
    std::vector<std::string> installed;
    std::string want;
    bool warns;
  };
  // A German locale that is not UTF-8 is not swapped for its UTF-8 sibling: the fourth row goes to
  // the preferred en_US. The fifth has neither preferred locale and returns the listed spelling
  // "fr_FR.utf8". The last finds no UTF-8 locale and is the only one to warn.
  const std::vector<Case> cases = {
      {"de_DE.UTF-8", {"C", "C.utf8", "de_DE.utf8"}, "de_DE.UTF-8", false},
      {"de_DE.UTF-8", {}, "de_DE.UTF-8", false},                      // nothing listed: trusted
      {"de_DE.UTF-8", {"C", "C.utf8"}, "C.UTF-8", false},             // not installed
      {"de_DE.ISO-8859-1", {"de_DE.utf8", "en_US.utf8"}, "en_US.UTF-8", false},
      {std::nullopt, {"POSIX", "fr_FR.utf8"}, "fr_FR.utf8", false},
      {"C", {"C", "POSIX"}, "en_US.UTF-8", true},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture logs;
    std::optional<std::string_view> lang;
    // `lang` is a view into the case's own text, which outlives the call; a case without a value
    // stands for an unset LANG.
    if (c.lang) lang = *c.lang;
    EXPECT_EQ(gui::choose_utf8_locale(lang, c.installed), c.want) << c.lang.value_or("-");
    // Also checks that the other cases do not warn, and that the warning comes once and not
    // several times.
    EXPECT_EQ(logs.matching("locale_env.choose outcome=noUtf8Installed").size(), c.warns ? 1u : 0u);
  }
  const auto env = gui::session_env("a", "p", 3100, false);
  // The checks below go by position, so they hold session_env to its order as well as to its
  // values.
  ASSERT_EQ(env.size(), 7u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"VANTORY_AGENT_ID", "a"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"VANTORY_PORT_BASE", "3100"}));
  // Which locale is chosen depends on the machine, so the test asks only that the two agree.
  EXPECT_EQ(env[3].second, env[4].second);  // LANG and LC_CTYPE
  EXPECT_EQ(env[5].second, "light");
  EXPECT_EQ(env[6].second, "0;15");
}

TEST(ProjectMods, OnlyCompleteModsInNameOrder) {
  testing_support::TempDir dir;
  const fs::path skills = dir.path() / ".claude" / "skills";
  // Builds one folder below skills and can leave parts out: without `hooks` there is no
  // hooks.json, and an empty `manifest` writes no plugin.json.
  auto mod = [&](const std::string& name, bool hooks, std::string manifest) {
    fs::create_directories(skills / name / ".claude-plugin");
    if (hooks) {
      fs::create_directories(skills / name / "hooks");
      testing_support::spill(skills / name / "hooks" / "hooks.json", "{}");
    }
    if (!manifest.empty()) testing_support::spill(skills / name / ".claude-plugin" / "plugin.json", manifest);
  };
  // Created in reverse, so a list that merely kept the order of creation would fail.
  mod("b-second", true, R"({"name":"Second"})");
  mod("a-first", true, R"({"name":"First"})");
  mod("no-hooks", false, R"({"name":"x"})");
  mod("no-manifest", true, "");
  // The name is a number and not a text, so the mod is incomplete; "broken" below has a manifest
  // that is not valid JSON.
  mod("number-name", true, R"({"name":7})");
  mod("broken", true, "{");
  // Here hooks.json is a folder, so a check for mere existence would wrongly accept it.
  fs::create_directories(skills / "hooks-dir" / "hooks" / "hooks.json");
  testing_support::spill(skills / "hooks-dir" / ".claude-plugin" / "plugin.json", R"({"name":"d"})");
  testing_support::spill(skills / "loose-file", "x");
  const auto mods = gui::project_mods(dir.path());
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].name, "First");
  // The name comes from the manifest and the path from the folder, and the two need not agree:
  // "First" is in "a-first".
  EXPECT_EQ(mods[0].dir, skills / "a-first");
  EXPECT_EQ(mods[1].name, "Second");
  // A working tree that does not exist gives an empty list and not an error.
  EXPECT_TRUE(gui::project_mods(dir.path() / "nowhere").empty());
}

}  // namespace launch_plan_test
