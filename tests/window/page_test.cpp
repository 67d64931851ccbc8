// The application's page as a person uses it, through WebDriver: real key
// presses and clicks in the test build's window, the real engine under its
// keeper, and what the page shows checked against what the application keeps
// on disk (agents.json, the agents' clones) and what the engine said.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::page_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using Clock = std::chrono::steady_clock;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;

// How long the page and the engine get for each step.
struct Waits {
  Millis engine_ready{90000};   // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};           // a command's answer shown
  Millis clone{90000};          // the eager clone of a new agent finished
  Millis link_lost{2000};       // the badge leaves "ready" once the engine is killed
  Millis engine_back{60000};    // the keeper's engine linked again
};
const Waits kWaits;

// The engine's version as its welcome gave it: the last "corrald.ready" line
// of the program's log ("daemon_version=<v>", quoted when it has to be).
std::optional<std::string> daemon_version_in(const std::string& log) {
  const auto line = log.rfind("INFO corrald.ready ");
  if (line == std::string::npos) return std::nullopt;
  const std::string key = "daemon_version=";
  const auto at = log.find(key, line);
  if (at == std::string::npos || log.find('\n', line) < at) return std::nullopt;
  std::size_t from = at + key.size();
  if (from < log.size() && log[from] == '"') {
    const auto close = log.find('"', from + 1);
    if (close == std::string::npos) return std::nullopt;
    return log.substr(from + 1, close - from - 1);
  }
  const auto end = log.find_first_of(" \n", from);
  return log.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Every control of the page that says it is busy: a spinner left behind
// shows here.
std::vector<std::string> busy_controls(webdriver::Session& page) {
  auto busy = page.execute(R"(
    return [...document.querySelectorAll('[aria-busy="true"]')].map((e) => e.id || e.tagName)
      .concat(document.getElementById('conversation-opening').hidden ? [] : ['conversation-opening']);
  )");
  std::vector<std::string> out;
  if (!busy || !busy->is_array()) return {"(could not read the page)"};
  for (const json::Value& id : busy->as_array()) out.push_back(id.is_string() ? std::string(id.as_string()) : "?");
  return out;
}

std::string head_of(const fs::path& repository) { return sh_out(git_in(repository) + "rev-parse HEAD"); }

// The workspace as the application keeps it in the window's HOME.
fs::path workspace_file(const Window& window) {
  return window.home() / ".config/vantory/apps/agents/agents.json";
}

std::optional<json::Value> workspace_of(const Window& window) {
  return json::parse_value(slurp(workspace_file(window)));
}

// The agents of the project at `path` in agents.json, in their order.
std::vector<json::Object> agents_in(const json::Value& workspace, const fs::path& path) {
  std::vector<json::Object> out;
  const json::Object* root = workspace.if_object();
  const json::Value* projects = root ? root->if_contains("projects") : nullptr;
  if (projects == nullptr || !projects->is_array()) return out;
  for (const json::Value& project : projects->as_array()) {
    const json::Object* p = project.if_object();
    if (p == nullptr || !p->contains("path") || p->at("path") != json::Value(path.string())) continue;
    const json::Value* agents = p->if_contains("agents");
    if (agents == nullptr || !agents->is_array()) continue;
    for (const json::Value& agent : agents->as_array()) {
      if (agent.is_object()) out.push_back(agent.as_object());
    }
  }
  return out;
}

std::string string_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

// The agent buttons of the list: "<id> <label>" each, in order.
std::vector<std::string> listed_agents(webdriver::Session& page) {
  return strings_in_page(page, R"(
    return [...document.querySelectorAll('#projects button.agent')]
      .map((b) => b.dataset.agent + ' ' + b.querySelector('.agent-label').textContent);
  )");
}

TEST_F(WindowTest, AFreshHomeShowsAnEmptyListAndTheEngineReadyWithItsVersion) {
  // `claude` as the later conversations have it: the wrapper with settings
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  // the badge names the version of the engine the link's welcome came from
  const std::optional<std::string> version = daemon_version_in(window->log());
  ASSERT_TRUE(version && !version->empty()) << window->log();
  EXPECT_EQ(content_of(page, "#engine-text"), "Engine ready · " + *version);

  // the workspace's first draw and the engine's badge come by roads of their
  // own: either may be first
  auto empty = page.wait_for_text("#projects-empty", "No projects yet.", kWaits.step);
  EXPECT_TRUE(empty) << empty.error().describe() << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#projects-empty"));
  EXPECT_EQ(content_of(page, "#projects li.project"), "");
  EXPECT_TRUE(listed_agents(page).empty());
  EXPECT_FALSE(displayed(page, "#startup"));
  EXPECT_FALSE(displayed(page, "#conversation"));
  EXPECT_TRUE(displayed(page, "#no-agent"));
  EXPECT_FALSE(displayed(page, "#workspace-error")) << text_of(page, "#workspace-error");
  // the page revealed the window itself (the shell logs "window.reveal" for
  // the page's call only); the shell's fail-safe may have come first, as its
  // 3 s run from the shell's setup, while the web process is still starting
  EXPECT_TRUE(testing_support::eventually([&] { return window->log().find("INFO window.reveal ") != std::string::npos; },
                                          30s))
      << window->log();
  EXPECT_EQ(window->log().find("ERROR page."), std::string::npos) << window->log();
  // what is still busy (the hosts' facts, say) settles by itself
  auto unbusy = page.wait_until([&]() -> webdriver::Result<bool> { return busy_controls(page).empty(); },
                                kWaits.step, "nothing busy");
  EXPECT_TRUE(unbusy) << lines(busy_controls(page));
  // the login shell's PATH finds that `claude`
  const std::string log = window->log();
  EXPECT_NE(log.find(" probe=resolvable"), std::string::npos) << log;
  EXPECT_EQ(log.find("claude not found"), std::string::npos) << log;
}

// A rollback of the engine's store that wrote its hold and stopped before it
// wrote agents.json back leaves the file stamped: the window says the
// workspace is read-only and why, and a project typed and added is refused in
// words under the field, the typed path kept, the file untouched.
TEST_F(WindowTest, AWorkspaceLeftStampedByAStoppedRollbackSaysWhyItIsReadOnlyAndAnAddIsRefusedInWords) {
  testing_support::TempDir place{"vantory-page-held"};
  const fs::path folder = make_repository(place.path());
  const std::string stamped =
      R"({"schemaVersion":2,"projects":[],"tasks":[],"hosts":[],)"
      R"("migratedTo":{"engineId":"99999999-0000-4000-8000-000000000009","at":3,"backup":"premigration-3.json"}})";
  Options options;
  options.prepare = [&stamped](const fs::path& home) {
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << stamped;
    const fs::path engine_dir = home / ".config/vantory/engines/channels";
    fs::create_directories(engine_dir);
    std::ofstream(engine_dir / "store-hold.json") << R"({"since":5,"reason":"rollback"})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto said = page.wait_for_text("#workspace-compat",
                                 "The workspace is open read-only: a rollback of the engine's store put it on hold "
                                 "but did not write agents.json back. Changes are not saved.",
                                 kWaits.step);
  ASSERT_TRUE(said) << said.error().describe() << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#workspace-compat"));
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe();

  ASSERT_TRUE(type_project(page, folder.string()));
  auto refused = page.wait_for_text("#project-add-error",
                                    "Not done: the workspace is open read-only, so nothing is saved.", kWaits.step);
  EXPECT_TRUE(refused) << (refused ? "" : refused.error().describe()) << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#project-add-error"));
  auto field = page.find("#project-path");
  ASSERT_TRUE(field);
  EXPECT_EQ(page.property(*field, "value").value_or(json::Value(nullptr)), json::Value(folder.string()));
  EXPECT_TRUE(displayed(page, "#projects-empty"));
  EXPECT_TRUE(busy_controls(page).empty()) << lines(busy_controls(page));
  EXPECT_EQ(slurp(window->home() / ".config/vantory/apps/agents/agents.json"), stamped);
}

// ---- adding a project and an agent ------------------------------------------------

TEST_F(WindowTest, AProjectTypedAndEnteredAppearsWithItsFirstAgentAndItsClone) {
  testing_support::TempDir place{"vantory-page-project"};
  const fs::path folder = make_repository(place.path());
  const std::string head = head_of(folder);
  ASSERT_EQ(head.size(), 40u) << head;

  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();

  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << text_of(page, "#project-add-error") << "\n"
                     << window->log();
  EXPECT_EQ(content_of(page, ".project-name"), "shop");
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), folder.string());
  const std::string project_id = attribute_of(page, "li.project", "data-project");
  ASSERT_FALSE(project_id.empty());
  const std::string agent_line = listed_agents(page).at(0);
  const std::string agent_id = agent_line.substr(0, agent_line.find(' '));
  EXPECT_EQ(agent_line, agent_id + " agent 1");
  EXPECT_EQ(attribute_of(page, "#agent-" + agent_id + " .dot", "data-status"), "idle");
  // the field is emptied for the next one, and nothing is left waiting
  auto field = page.find("#project-path");
  ASSERT_TRUE(field);
  EXPECT_EQ(json::compact(page.property(*field, "value").value_or(json::Value(nullptr))), R"("")");
  EXPECT_FALSE(displayed(page, "#project-add-error"));
  EXPECT_TRUE(busy_controls(page).empty()) << lines(busy_controls(page));

  // agents.json holds the project and its agent under the ids the page shows
  auto workspace = workspace_of(*window);
  ASSERT_TRUE(workspace) << workspace_file(*window) << ":\n" << slurp(workspace_file(*window));
  const std::vector<json::Object> agents = agents_in(*workspace, folder);
  ASSERT_EQ(agents.size(), 1u) << json::compact(*workspace);
  EXPECT_EQ(string_in(agents[0], "id"), agent_id);
  EXPECT_EQ(string_in(agents[0], "label"), "agent 1");
  EXPECT_NE(json::compact(*workspace).find(R"("id":")" + project_id + '"'), std::string::npos);

  // the agent's clone, once the eager clone has finished, is a clone of the
  // folder at the folder's HEAD, in a place of its own
  const fs::path clone = string_in(agents[0], "clonePath");
  ASSERT_FALSE(clone.empty()) << json::compact(*workspace);
  EXPECT_NE(fs::weakly_canonical(clone), fs::weakly_canonical(folder));
  auto cloned = page.wait_until(
      [&]() -> webdriver::Result<bool> { return head_of(clone) == head && slurp(clone / "README") == "hello\n"; },
      kWaits.clone, "the agent's clone at the folder's HEAD");
  EXPECT_TRUE(cloned) << cloned.error().describe() << "\n" << sh_out("ls -la " + sh_quote(clone)) << "\n"
                      << sh_out(git_in(clone) + "status") << "\n" << window->log();
  EXPECT_TRUE(fs::is_directory(clone / ".git")) << "not a clone of its own: " << clone;

  // Add agent: a second agent of the same project, listed and kept
  auto add = click_in_list(page, "#add-agent-" + project_id);
  ASSERT_TRUE(add) << add.error().describe();
  auto second = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 2; },
                                kWaits.step, "a second agent listed");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  // the newest first, where agents.json keeps it: the list does not move
  // when the workspace is loaded again
  const std::vector<std::string> listed = listed_agents(page);
  EXPECT_EQ(listed.at(1), agent_line) << lines(listed);
  EXPECT_EQ(listed.at(0).substr(listed.at(0).find(' ')), " agent 2") << lines(listed);
  EXPECT_NE(listed.at(0), agent_line);
  EXPECT_TRUE(busy_controls(page).empty()) << lines(busy_controls(page));
  auto kept = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto now = workspace_of(*window);
        return now && agents_in(*now, folder).size() == 2;
      },
      kWaits.step, "agents.json with both agents");
  EXPECT_TRUE(kept) << kept.error().describe() << "\n" << slurp(workspace_file(*window));
  if (auto now = workspace_of(*window)) {
    const std::vector<json::Object> stored = agents_in(*now, folder);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(string_in(stored[0], "id") + " " + string_in(stored[0], "label"), listed.at(0));
    EXPECT_EQ(string_in(stored[1], "id"), agent_id);
  }
  EXPECT_EQ(listed_agents(page), listed);

  // the window as it looks now, kept as an artefact
  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  ASSERT_TRUE(png) << png.error().describe();
  EXPECT_GT(fs::file_size(*png), 1000u);
}

// ---- what the page refuses -------------------------------------------------------

// A path that is no folder shows project_add's refusal under the field and
// adds nothing; nothing stays busy after a refusal.
TEST_F(WindowTest, ABadProjectPathShowsWhyUnderTheFieldAndLeavesNothingWaiting) {
  testing_support::TempDir place{"vantory-page-bad"};
  const fs::path file = place.path() / "notes.txt";
  std::ofstream(file) << "not a folder\n";

  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();

  struct Case {
    const char* what;
    std::string typed;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"a file", file.string(), "project path is not a directory"},
      {"a path to nothing", (place.path() / "gone").string(), "project path does not exist"},
      // a relative path would be taken against the program's working folder
      {"a relative folder", "code/app", "Type the whole path of the folder, from / or ~/."},
      // the page's own word: nothing to send
      {"nothing typed", "", "Type the path of a folder."},
      {"only blanks", "   ", "Type the path of a folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(type_project(page, c.typed));
    auto shown = page.wait_for_text("#project-add-error", c.shown, kWaits.step);
    EXPECT_TRUE(shown) << (shown ? "" : shown.error().describe());
    EXPECT_TRUE(displayed(page, "#project-add-error"));
    EXPECT_EQ(attribute_of(page, "#project-add", "aria-busy"), "false");
    EXPECT_EQ(attribute_of(page, "#project-add", "aria-disabled"), "false");
    EXPECT_EQ(text_of(page, "#project-add"), "Add project");
    EXPECT_TRUE(busy_controls(page).empty()) << lines(busy_controls(page));
    // what was typed stays, to be mended
    auto field = page.find("#project-path");
    ASSERT_TRUE(field);
    EXPECT_EQ(page.property(*field, "value").value_or(json::Value(nullptr)), json::Value(c.typed));
    EXPECT_TRUE(displayed(page, "#projects-empty"));
  }
  // typing again clears the refusal
  auto field = page.find("#project-path");
  ASSERT_TRUE(field);
  ASSERT_TRUE(page.send_keys(*field, "x"));
  auto cleared = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#project-add-error"); },
                                 kWaits.step, "the refusal cleared");
  EXPECT_TRUE(cleared) << cleared.error().describe();

  // nothing was added
  auto workspace = workspace_of(*window);
  if (workspace) {
    const json::Object* root = workspace->if_object();
    const json::Value* projects = root ? root->if_contains("projects") : nullptr;
    EXPECT_TRUE(projects == nullptr || (projects->is_array() && projects->as_array().empty()))
        << json::compact(*workspace);
  }
}

// A folder typed from the home folder ("~/…") is added under its whole path.
TEST_F(WindowTest, AFolderTypedFromTheHomeIsAddedUnderItsWholePath) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  const fs::path folder = make_repository(window->home() / "src");
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();

  ASSERT_TRUE(type_project(page, "~/src/shop"));
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 1; },
                                kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#project-add-error") << "\n"
                      << window->log();
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), folder.string());
  auto workspace = workspace_of(*window);
  ASSERT_TRUE(workspace) << slurp(workspace_file(*window));
  EXPECT_EQ(agents_in(*workspace, folder).size(), 1u) << json::compact(*workspace);
}

// An empty message is not sent: Enter in an empty (or blank) composer adds no
// message, while a typed one shows at once. Opening the agent first runs the
// open's commands; whatever they answer, nothing is left showing as busy.
TEST_F(WindowTest, EnterInAnEmptyComposerSendsNothingAndAnOpenLeavesNothingBusy) {
  testing_support::TempDir place{"vantory-page-empty"};
  const fs::path folder = make_repository(place.path());
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  const std::string agent_line = listed_agents(page).at(0);
  const std::string agent_id = agent_line.substr(0, agent_line.find(' '));

  // the open's end: the conversation shown, "Opening…" gone and the input
  // open (an open that ends between two frames never shows "Opening…")
  ASSERT_TRUE(open_by_click(page, agent_id));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto done = page.execute(
            "return !document.getElementById('conversation').hidden &&"
            " document.getElementById('conversation-opening').hidden &&"
            " !document.getElementById('composer-input').disabled;");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      kWaits.clone, "the agent's open finished");
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#conversation"));
  EXPECT_EQ(text_of(page, "#conversation-title").rfind("agent 1 · shop", 0), 0u) << text_of(page, "#conversation-title");
  EXPECT_TRUE(busy_controls(page).empty()) << lines(busy_controls(page));
  const std::string open_error = content_of(page, "#conversation-error");
  std::printf("the open's refusal: \"%s\"\n", open_error.c_str());

  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_EQ(page.enabled(*input).value_or(false), true) << open_error;
  const auto messages = [&] {
    auto rows = page.find_all("#conversation-rows [data-message]", 2s);
    return rows ? rows->size() : 0u;
  };
  for (const char* typed : {"", "   ", "\n"}) {
    SCOPED_TRACE(std::string("typed \"") + typed + "\"");
    ASSERT_TRUE(page.click(*input));
    if (*typed != '\0') {
      if (std::string_view(typed) == "\n") ASSERT_TRUE(page.press({keys::kShift, keys::kEnter}));
      else ASSERT_TRUE(page.send_keys(*input, typed));
    }
    ASSERT_TRUE(page.press({keys::kEnter}));
    ASSERT_TRUE(page.wait_for_paint());
    EXPECT_EQ(messages(), 0u);
    EXPECT_EQ(text_of(page, "#composer-state"), "");
    ASSERT_TRUE(page.clear(*input));
  }
  // the same keys with a word typed do send, at once: the check above can see a send
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "hi"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  auto sent = page.wait_until([&]() -> webdriver::Result<bool> { return messages() == 1; }, kWaits.step,
                              "the typed message shown");
  EXPECT_TRUE(sent) << sent.error().describe() << "\nopen: " << open_error;
}

// ---- a long list, folding and the agents' providers -------------------------------

// An agents.json as the store writes it, in the window's HOME before the
// program starts: each project (its folder, how many agents) with agents
// "<project>-a<n>" of `kind`, and the workspace's default harness.
struct SeedProject {
  std::string id;
  fs::path folder;
  int agents = 0;
  std::string kind = "claude";
};

std::function<void(const fs::path&)> seed_workspace(std::vector<SeedProject> projects, std::string harness) {
  return [projects = std::move(projects), harness = std::move(harness)](const fs::path& home) {
    std::string text = R"({"schemaVersion":1,"projects":[)";
    for (std::size_t p = 0; p < projects.size(); ++p) {
      const SeedProject& project = projects[p];
      if (p > 0) text += ',';
      text += R"({"id":")" + project.id + R"(","name":")" + project.folder.filename().string() + R"(","path":)" +
              json::compact(json::Value(project.folder.string())) + R"(,"createdAt":1765990000,"agents":[)";
      for (int a = 1; a <= project.agents; ++a) {
        if (a > 1) text += ',';
        const std::string n = std::to_string(a);
        text += R"({"id":")" + project.id + "-a" + n + R"(","kind":")" + project.kind + R"(","label":"agent )" + n +
                R"(","createdAt":)" + std::to_string(1765990000 + a) + R"(,"uiMode":"gui"})";
      }
      text += "]}";
    }
    text += R"(],"tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default","uiMode":"gui","harness":")" +
            harness + R"("},"browserProfiles":[]})";
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
}

// How many agent buttons of the project the page lays out (shown, however
// far the list is scrolled).
int agents_shown(webdriver::Session& page, const std::string& project_id) {
  auto shown = page.execute(R"(
    return [...document.querySelectorAll(`#projects li.project[data-project="${arguments[0]}"] button.agent`)]
      .filter((b) => b.getClientRects().length > 0).length;
  )", json::Array{json::Value(project_id)});
  return shown && shown->is_number() ? shown->to_number<int>() : -1;
}

// Where the element `css` finds lies against the window: "in view" when it
// is laid out wholly inside it, else its rectangle and the window's height.
std::string placement(webdriver::Session& page, std::string_view css) {
  auto where = page.execute(R"(
    const el = document.querySelector(arguments[0]);
    if (!el) return 'missing';
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight &&
        r.right <= window.innerWidth) return 'in view';
    return `top ${r.top} bottom ${r.bottom} height ${r.height} in a window ${window.innerHeight} high`;
  )", json::Array{json::Value(std::string(css))});
  return where && where->is_string() ? std::string(where->as_string()) : "(could not read the page)";
}

// With fifty agents listed the project field and Add project stay in view,
// the list scrolls above them so its last agent can still be reached, and a
// project's agents fold away and back on its row's control, whatever else
// is drawn meanwhile.
TEST_F(WindowTest, FiftyAgentsLeaveTheProjectFieldInViewAndAProjectFoldsItsAgents) {
  testing_support::TempDir place{"vantory-page-many"};
  const fs::path many = make_repository(place.path() / "many");
  const fs::path other = make_repository(place.path() / "other");
  Options options;
  options.prepare = seed_workspace({{"pmany", many, 50}, {"pother", other, 1}}, "claude");
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 51; },
                                kWaits.step, "the fifty-one agents listed");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#workspace-error") << "\n"
                      << slurp(workspace_file(*window)) << "\n" << window->log();

  EXPECT_TRUE(displayed(page, "#project-path"));
  for (const char* css : {"#project-path", "#project-add"}) EXPECT_EQ(placement(page, css), "in view") << css;
  // the last agent, scrolled to, is shown above the field, not under it
  auto reached = page.execute(R"(
    const b = document.getElementById('agent-pother-a1');
    b.scrollIntoView({ block: 'nearest' });
    const r = b.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return Boolean(at && b.contains(at)) && r.bottom <= document.getElementById('project-form').getBoundingClientRect().top;
  )");
  EXPECT_TRUE(reached && reached->is_bool() && reached->as_bool()) << (reached ? json::compact(*reached) : "");
  EXPECT_EQ(placement(page, "#project-path"), "in view") << "after the list was scrolled";

  // folding the long project hides its agents and leaves the other's
  EXPECT_EQ(attribute_of(page, "#fold-pmany", "aria-expanded"), "true");
  ASSERT_TRUE(click_in_list(page, "#fold-pmany"));
  auto folded = page.wait_until([&]() -> webdriver::Result<bool> { return agents_shown(page, "pmany") == 0; },
                                kWaits.step, "the project's agents folded away");
  EXPECT_TRUE(folded) << folded.error().describe();
  EXPECT_EQ(attribute_of(page, "#fold-pmany", "aria-expanded"), "false");
  EXPECT_EQ(agents_shown(page, "pother"), 1);
  EXPECT_TRUE(displayed(page, "#add-agent-pmany"));

  // the fold is kept in the page, not in the elements: the list built
  // anew for a change elsewhere (a provider picked in the other project)
  // keeps the long project folded
  ASSERT_TRUE(click_in_list(page, "#agent-kind-of-pother option[value=\"muse\"]"));
  auto rebuilt = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#agent-kind-of-pother option[selected]", "value") == "muse"; },
      kWaits.step, "the other project's pick drawn");
  EXPECT_TRUE(rebuilt) << rebuilt.error().describe();
  EXPECT_EQ(agents_shown(page, "pmany"), 0);
  EXPECT_EQ(attribute_of(page, "#fold-pmany", "aria-expanded"), "false");

  ASSERT_TRUE(click_in_list(page, "#fold-pmany"));
  auto unfolded = page.wait_until([&]() -> webdriver::Result<bool> { return agents_shown(page, "pmany") == 50; },
                                  kWaits.step, "the project's agents shown again");
  EXPECT_TRUE(unfolded) << unfolded.error().describe();
  EXPECT_EQ(attribute_of(page, "#fold-pmany", "aria-expanded"), "true");
  EXPECT_EQ(placement(page, "#project-path"), "in view");

  // the long list as it looks, kept as an artefact
  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  ASSERT_TRUE(png) << png.error().describe();
}

// With the Disk part open beside fifty agents, the side column scrolls as a
// whole: no part but the project list becomes a scroll box of its own, the
// list keeps room for many rows, and the last orphan clone's Remove and the
// last agent are reached (scrolled into view, under the pointer, clicked).
TEST_F(WindowTest, WithDiskOpenAndFiftyAgentsTheSideColumnKeepsEveryPartReachable) {
  testing_support::TempDir place{"vantory-page-disk"};
  const fs::path many = make_repository(place.path() / "many");
  const fs::path other = make_repository(place.path() / "other");
  Options options;
  const auto seed = seed_workspace({{"pmany", many, 50}, {"pother", other, 1}}, "claude");
  constexpr int kOrphans = 8;
  options.prepare = [seed](const fs::path& home) {
    seed(home);
    // clones no agent owns, left by a project removed long ago
    for (int i = 0; i < kOrphans; ++i) {
      const fs::path stray = home / ".vantory/projects/p-gone" / ("a-stray-" + std::to_string(i));
      fs::create_directories(stray);
      std::ofstream(stray / "left.txt") << "left behind\n";
    }
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 51; },
                                kWaits.step, "the fifty-one agents listed");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  auto settled = wait_side_loaded(page, kWaits.step);
  ASSERT_TRUE(settled) << settled.error().describe() << "\n" << text_of(page, "#providers") << "\n" << window->log();
  ASSERT_TRUE(click_in_list(page, "#disk-title"));
  auto parts_open = page.execute(R"(
    const open = (id) => document.getElementById(id).open;
    return `disk ${open('disk')}, settings ${open('settings')}`;
  )");
  ASSERT_TRUE(parts_open) << parts_open.error().describe();
  EXPECT_EQ(json::compact(*parts_open), R"("disk true, settings false")");
  auto orphans = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return strings_in_page(page, "return [...document.querySelectorAll('#disk li.orphan')].map((o) => o.dataset.path);")
                   .size() == kOrphans;
      },
      kWaits.step, "the orphan clones listed");
  ASSERT_TRUE(orphans) << orphans.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window->log();
  ASSERT_TRUE(page.wait_for_paint());

  // every part shows all it holds: none scrolls within itself
  auto boxes = page.execute(R"(
    return ['#providers', '#hosts', '#disk', '#disk-list', '#tasks-unfiled', '#project-form'].map((css) => {
      const el = document.querySelector(css);
      return el && el.scrollHeight > el.clientHeight + 1 ? `${css} shows ${el.clientHeight} of ${el.scrollHeight} px` : '';
    }).filter(Boolean).join('; ');
  )");
  ASSERT_TRUE(boxes) << boxes.error().describe();
  EXPECT_EQ(json::compact(*boxes), R"("")");
  // the list keeps room for at least eight agents' rows
  auto room = page.execute(R"(
    const list = document.getElementById('projects');
    const row = document.getElementById('agent-pmany-a1').getBoundingClientRect().height;
    return list.clientHeight >= 8 * row ? 'ok' : `the list is ${list.clientHeight} px for rows of ${row} px`;
  )");
  ASSERT_TRUE(room) << room.error().describe();
  EXPECT_EQ(json::compact(*room), R"("ok")");

  // each of these, scrolled into view, lies under the pointer
  const std::string last_orphan = "#disk li.orphan:last-child button[data-action=\"orphan-remove\"]";
  for (const std::string& css : {last_orphan, std::string("#agent-pother-a1"), std::string("#agent-pmany-a50")}) {
    auto reached = page.execute(R"(
      const b = document.querySelector(arguments[0]);
      if (!b) return 'missing';
      b.scrollIntoView({ block: 'nearest' });
      const r = b.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return at && b.contains(at) && r.height > 0 ? 'reached' : `at ${r.top}..${r.bottom} lies ${at ? at.outerHTML.slice(0, 80) : 'nothing'}`;
    )", json::Array{json::Value(css)});
    ASSERT_TRUE(reached) << reached.error().describe();
    EXPECT_EQ(json::compact(*reached), R"("reached")") << css;
  }
  // and the last orphan's Remove answers a click: it asks before deleting
  const std::string title = "Delete the clone " + content_of(page, "#disk li.orphan:last-child .orphan-name") + "?";
  ASSERT_TRUE(click_in_list(page, last_orphan));
  auto asked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#ask-dialog") && content_of(page, "#ask-title") == title; },
      kWaits.step, "the orphan's question");
  EXPECT_TRUE(asked) << asked.error().describe() << "\n" << content_of(page, "#ask-title") << "\n" << window->log();
  ASSERT_TRUE(click_in_list(page, "#ask-cancel"));

  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  ASSERT_TRUE(png) << png.error().describe();
}

// Watches the side list from inside the page: every agent button is marked
// (a property of the element, so a button built anew has none), and each
// change made in the list is put down under the agent row it lies in.
// "drawn" counts the conversation's draws, one a streamed piece or a few.
constexpr const char* kWatchSideList = R"(
  const list = document.getElementById('projects');
  const watch = { touched: new Set(), removed: 0, drawn: 0 };
  window.sideWatch = watch;
  for (const b of list.querySelectorAll('button.agent')) b.sideMark = b.id;
  const rowOf = (node) => {
    const el = node.nodeType === 1 ? node : node.parentElement;
    const item = el && el.closest('li.agent-item');
    const button = item && item.querySelector('button.agent');
    return button ? button.id : 'outside the rows';
  };
  new MutationObserver((changes) => {
    for (const c of changes) {
      watch.touched.add(rowOf(c.target));
      for (const n of c.removedNodes) if (n.nodeType === 1) watch.removed += 1;
    }
  }).observe(list, { attributes: true, childList: true, characterData: true, subtree: true });
  new MutationObserver(() => { watch.drawn += 1; })
    .observe(document.getElementById('conversation-rows'), { childList: true, characterData: true, subtree: true });
  return true;
)";

// An agent's row clicked while another agent streams its reply opens the
// clicked agent at the one click, and the side list keeps every agent's
// button through the streamed events: the streaming agent's row turns busy
// in place and no other row is touched.
TEST_F(WindowTest, AnAgentsRowClickedWhileAnotherStreamsOpensItAtTheFirstClickAndKeepsTheRows) {
  testing_support::TempDir place{"vantory-page-stream"};
  const fs::path folder = make_repository(place.path());
  Options options;
  // 600 pieces 20 ms apart: about twelve seconds of reply
  options.claude_env = {{"FAKE_CLAUDE_REPLY", std::string(600, 'z')},
                        {"FAKE_CLAUDE_STREAM_MS", "20"},
                        {"FAKE_CLAUDE_STREAM_CHUNK", "1"}};
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();
  auto streaming = add_project_and_open_its_agent(page, folder, kWaits.step, kWaits.clone);
  ASSERT_TRUE(streaming) << streaming.error().describe() << "\n" << window->log();
  const std::string project_id = attribute_of(page, "li.project", "data-project");
  const std::string add = "#add-agent-" + project_id;
  ASSERT_TRUE(click_in_list(page, add));
  auto second = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return listed_agent_ids(page).size() == 2 && attribute_of(page, add, "aria-busy") == "false";
      },
      kWaits.step, "a second agent listed");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  // the other agent, wherever the list's order puts it
  std::string clicked;
  for (const std::string& id : listed_agent_ids(page)) {
    if (id != *streaming) clicked = id;
  }
  ASSERT_FALSE(clicked.empty());
  const std::string streaming_row = "#agent-" + *streaming;
  const std::string clicked_row = "#agent-" + clicked;

  auto watching = page.execute(kWatchSideList);
  ASSERT_TRUE(watching && watching->is_bool()) << (watching ? json::compact(*watching) : watching.error().describe());
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "go on"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  const auto drawn = [&] {
    auto got = page.execute("return window.sideWatch.drawn;");
    return got && got->is_number() ? got->to_number<int>() : -1;
  };
  auto streamed = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return attribute_of(page, streaming_row + " .dot", "data-status") == "busy" && drawn() >= 10;
      },
      kWaits.step, "the reply streaming, its agent busy");
  ASSERT_TRUE(streamed) << streamed.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();

  // The buttons the watch marked, as the list holds them now: "<id> kept"
  // when it is the element marked.
  const auto buttons = [&] {
    return strings_in_page(page, R"(
      return [...document.querySelectorAll('#projects button.agent')]
        .map((b) => b.id + (b.sideMark === b.id ? ' kept' : ' built anew'));
    )");
  };
  std::vector<std::string> kept;
  for (const std::string& id : listed_agent_ids(page)) kept.push_back("agent-" + id + " kept");
  EXPECT_EQ(buttons(), kept) << "after " << drawn() << " draws of the reply";
  // only the streaming agent's row changed: its dot, its label
  EXPECT_EQ(strings_in_page(page, "return [...window.sideWatch.touched];"),
            std::vector<std::string>{"agent-" + *streaming});
  EXPECT_EQ(json::compact(page.execute("return window.sideWatch.removed;").value_or(json::Value(-1))), "0");
  EXPECT_EQ(attribute_of(page, streaming_row, "aria-label"), "agent 1, busy");

  // one click, while the reply still streams, opens the clicked agent
  auto opened = open_by_click(page, clicked);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  EXPECT_EQ(attribute_of(page, streaming_row, "aria-current"), "");
  EXPECT_EQ(attribute_of(page, streaming_row + " .dot", "data-status"), "busy") << "the reply ended before the click";
  EXPECT_EQ(buttons(), kept);
  auto finished = wait_open_finished(page, kWaits.clone);
  EXPECT_TRUE(finished) << finished.error().describe() << "\n" << window->log();
  EXPECT_EQ(text_of(page, "#conversation-title").rfind("agent 2 · shop", 0), 0u) << text_of(page, "#conversation-title");
}

// An agent is added with the provider picked beside Add agent, and the
// workspace's default harness is the one picked at first; each agent's row
// and the open conversation's header name its provider.
TEST_F(WindowTest, AnAgentAddedAsCodexIsKeptAsCodexAndItsRowSaysSo) {
  testing_support::TempDir place{"vantory-page-kind"};
  const fs::path folder = make_repository(place.path());
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto empty = page.wait_for("#projects-empty", kWaits.step);
  ASSERT_TRUE(empty) << empty.error().describe() << "\n" << window->log();
  // Muse as the workspace's default harness, as the settings keep it
  auto set = page.execute_async(R"(
    const done = arguments[arguments.length - 1];
    window.vantory.invoke('plugin:agents|agent_defaults_set',
      { defaults: { model: 'opus', effort: 'default', uiMode: 'gui', harness: 'muse' } })
      .then(() => done('set'), (e) => done(String(e)));
  )");
  ASSERT_TRUE(set) << set.error().describe();
  ASSERT_EQ(json::compact(*set), R"("set")") << window->log();

  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << text_of(page, "#project-add-error") << "\n"
                     << window->log();
  const std::string project_id = attribute_of(page, "li.project", "data-project");
  const std::string first_line = listed_agents(page).at(0);
  const std::string first_id = first_line.substr(0, first_line.find(' '));
  const std::string pick = "#agent-kind-of-" + project_id;
  // once the workspace is loaded again after the add
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, pick + " option[selected]", "value") == "muse"; },
      kWaits.step, "Muse offered first");
  EXPECT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects");

  ASSERT_TRUE(click_in_list(page, pick + " option[value=\"codex\"]"));
  auto picked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, pick + " option[selected]", "value") == "codex"; },
      kWaits.step, "Codex picked");
  ASSERT_TRUE(picked) << picked.error().describe();

  ASSERT_TRUE(click_in_list(page, "#add-agent-" + project_id));
  auto second = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agents(page).size() == 2; },
                                kWaits.step, "a second agent listed");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  const std::string line = listed_agents(page).at(0);
  const std::string agent_id = line.substr(0, line.find(' '));
  ASSERT_NE(agent_id, first_id) << lines(listed_agents(page));

  auto kept = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto now = workspace_of(*window);
        return now && agents_in(*now, folder).size() == 2;
      },
      kWaits.step, "agents.json with both agents");
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << slurp(workspace_file(*window));
  const std::vector<json::Object> stored = agents_in(*workspace_of(*window), folder);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(string_in(stored[0], "id"), agent_id);
  EXPECT_EQ(string_in(stored[0], "kind"), "codex") << slurp(workspace_file(*window));
  EXPECT_EQ(text_of(page, "#agent-kind-" + agent_id), "Codex");
  // the first agent's row names the provider agents.json keeps for it
  const std::string first_kind = string_in(stored[1], "kind");
  const std::map<std::string, std::string> names = {{"claude", "Claude Code"}, {"codex", "Codex"}, {"muse", "Muse"}};
  ASSERT_TRUE(names.contains(first_kind)) << slurp(workspace_file(*window));
  EXPECT_EQ(text_of(page, "#agent-kind-" + first_id), names.at(first_kind));
  // the pick stays for the project's next agent
  EXPECT_EQ(attribute_of(page, pick + " option[selected]", "value"), "codex");

  // the open conversation's header names the provider
  ASSERT_TRUE(open_by_click(page, agent_id));
  auto header = page.wait_for_text("#conversation-kind", "Codex", kWaits.step);
  EXPECT_TRUE(header) << (header ? "" : header.error().describe());
  EXPECT_EQ(text_of(page, "#conversation-title").rfind("agent 2 · shop", 0), 0u) << text_of(page, "#conversation-title");
  ASSERT_TRUE(click_in_list(page, "#close-agent"));
}

// ---- the engine's badge ----------------------------------------------------------

TEST_F(WindowTest, AKilledEngineTurnsTheBadgeAwayFromReadyAndTheKeepersNewEngineBringsItBack) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  const std::vector<pid_t> engine = engine_processes(*window);
  ASSERT_EQ(engine.size(), 1u) << "the keeper's panes: " << window->engine_pids().size();

  // The badge follows corrald:status as the page hears it; every kind it
  // shows is recorded, so a turn that comes and goes between two looks counts.
  auto watched = page.execute(R"(
    const badge = document.getElementById('engine-badge');
    window.badgeKinds = [];
    new MutationObserver(() => window.badgeKinds.push([badge.dataset.kind, performance.now()]))
      .observe(badge, { attributes: true, attributeFilter: ['data-kind'] });
    return performance.now();
  )");
  ASSERT_TRUE(watched && watched->is_number()) << (watched ? "" : watched.error().describe());
  const double killed_at = watched->to_number<double>();
  ASSERT_EQ(::kill(engine[0], SIGKILL), 0);
  const auto killed = Clock::now();

  // within 2 s: connecting or unavailable
  auto away = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string kind = attribute_of(page, "#engine-badge", "data-kind");
        return kind == "connecting" || kind == "unavailable";
      },
      kWaits.link_lost + 2s, "the badge away from ready");
  ASSERT_TRUE(away) << away.error().describe() << "\n" << window->log();
  auto kinds = page.execute("return window.badgeKinds;");
  ASSERT_TRUE(kinds && kinds->is_array()) << (kinds ? json::compact(*kinds) : kinds.error().describe());
  std::optional<double> left_ready_after;
  for (const json::Value& change : kinds->as_array()) {
    const json::Array& pair = change.as_array();
    if (pair.at(0) != json::Value("ready")) {
      left_ready_after = pair.at(1).to_number<double>() - killed_at;
      break;
    }
  }
  ASSERT_TRUE(left_ready_after) << json::compact(*kinds);
  EXPECT_LE(*left_ready_after, static_cast<double>(kWaits.link_lost.count())) << json::compact(*kinds);
  std::printf("badge away from ready %.0f ms after the kill\n", *left_ready_after);

  // the application's supervisor starts the engine again through its keeper
  auto back = wait_for_badge(page, "ready", kWaits.engine_back);
  ASSERT_TRUE(back) << back.error().describe() << "\n" << window->log();
  std::printf("badge ready again %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<Millis>(Clock::now() - killed).count()));
  const std::vector<pid_t> again = engine_processes(*window);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], engine[0]);
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(engine[0])));
  const std::optional<std::string> version = daemon_version_in(window->log());
  ASSERT_TRUE(version) << window->log();
  EXPECT_EQ(content_of(page, "#engine-text"), "Engine ready · " + *version);
  // the keeper launched it: a second launch in the log, in a tmux session again
  const std::string log = window->log();
  std::size_t launches = 0;
  for (auto at = log.find("INFO corrald.launched session=vantory-engine-"); at != std::string::npos;
       at = log.find("INFO corrald.launched session=vantory-engine-", at + 1)) {
    ++launches;
  }
  EXPECT_EQ(launches, 2u) << log;
}

// ---- the settings handed to the engine's `claude` --------------------------------

// The command the harness puts on the login shell's PATH runs the fake with
// the settings given, whatever the environment it is started with, and a
// change of them reaches the next start.
TEST(ClaudeCommand, RunsTheFakeWithTheSettingsItWasGiven) {
  testing_support::TempDir bin{"vantory-claude-command"};
  const std::string user_line =
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
  // One turn of the command, started with an empty environment.
  const auto turn = [&] {
    return sh_out("printf '%s\\n' " + sh_quote(std::string_view(user_line)) + " | env -i " + sh_quote(bin.path() / "claude") +
                  " -p --input-format stream-json --output-format stream-json");
  };
  ASSERT_TRUE(write_claude_command(bin.path(), VANTORY_FAKE_CLAUDE,
                                   {{"FAKE_CLAUDE_REPLY", "it's \"quoted\" $HOME `x`"}, {"FAKE_CLAUDE_STREAM_MS", "1"}}));
  const std::string first = turn();
  EXPECT_NE(first.find(R"(it's \"quoted\" $HOME `x`)"), std::string::npos) << first;

  ASSERT_TRUE(write_claude_command(bin.path(), VANTORY_FAKE_CLAUDE, {{"FAKE_CLAUDE_REPLY", "second"}}));
  const std::string second = turn();
  EXPECT_NE(second.find("second"), std::string::npos) << second;
  EXPECT_EQ(second.find("quoted"), std::string::npos) << second;

  // no settings: the fake itself, as a person's install would be a program
  ASSERT_TRUE(write_claude_command(bin.path(), VANTORY_FAKE_CLAUDE, {}));
  EXPECT_TRUE(fs::is_symlink(bin.path() / "claude"));
  EXPECT_NE(turn().find("Not logged in"), std::string::npos);

  // a name no shell could export is refused, and the command stays as it was
  EXPECT_FALSE(write_claude_command(bin.path(), VANTORY_FAKE_CLAUDE, {{"NOT-A-NAME", "x"}}));
  EXPECT_FALSE(write_claude_command(bin.path(), VANTORY_FAKE_CLAUDE, {{"", "x"}}));
  EXPECT_TRUE(fs::is_symlink(bin.path() / "claude"));
  EXPECT_FALSE(fs::exists(bin.path() / ".claude.part"));
}

}  // namespace
}  // namespace window_test::page_test
