// The agent's own controls in the window, used as a person uses them: Take
// over of an agent whose owner lock another window holds, Sign in of an
// agent refused for its provider's sign-in, a Muse workflow's script shown
// and the workflow cancelled from the conversation, the agent's MCP servers
// listed and acted on, and a terminal agent's finished turn
// shown in the side list without a click and cleared by opening it; a
// removed agent's provider process, left running while the program was
// down, ended at its start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fleet/scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/agent_ids.hpp"
#include "testing/flock_holder.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::agent_controls_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};
constexpr Millis kOpen{90000};

// agents.json with project "pt" at `folder` and agents "pt-a1" and "pt-a2"
// of `kind`, shown as `ui_mode`, working in the folder itself.
void ac_seed(const fs::path& home, const fs::path& folder, const std::string& kind, const std::string& ui_mode) {
  const std::string path = json::compact(json::Value(folder.string()));
  std::string agents;
  for (const char* n : {"1", "2"}) {
    if (!agents.empty()) agents += ',';
    agents += R"({"id":"pt-a)" + std::string(n) + R"(","kind":")" + kind + R"(","label":"agent )" + n +
              R"(","createdAt":176599000)" + n + R"(,"uiMode":")" + ui_mode + R"(","inPlace":true,"portSlot":)" +
              std::to_string(std::stoi(n) - 1) + "}";
  }
  const std::string text = R"({"schemaVersion":1,"projects":[{"id":"pt","name":"app","path":)" + path +
                           R"(,"createdAt":1765990000,"agents":[)" + agents +
                           R"(]}],"tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default",)"
                           R"("uiMode":")" + ui_mode + R"(","harness":")" + kind + R"("},"browserProfiles":[]})";
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// `bin`/`name`: a /bin/sh script that exports `settings` and execs `program`.
void ac_command(const fs::path& bin, const std::string& name, const fs::path& program,
                const std::map<std::string, std::string>& settings) {
  std::string script = "#!/bin/sh\n";
  for (const auto& [k, v] : settings) script += k + "=" + sh_quote(std::string_view(v)) + "\nexport " + k + "\n";
  script += "exec " + sh_quote(program) + " \"$@\"\n";
  fs::create_directories(bin);
  fs::remove(bin / name);
  std::ofstream(bin / name, std::ios::binary) << script;
  fs::permissions(bin / name, fs::perms::owner_all);
}

std::string ac_tmux(const Window& window, const std::string& args) {
  return "TMUX_TMPDIR=" + sh_quote(window.home().parent_path() / "tmux") + " tmux -L vantory " + args;
}

// The open of `agent` by a click has ended: with the error shown, or with
// the composer ready.
webdriver::Result<void> ac_open_ended(webdriver::Session& page, const std::string& agent) {
  if (auto clicked = open_by_click(page, agent); !clicked) return clicked;
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto done = page.execute(
            "return document.getElementById('conversation-opening').hidden &&"
            " (document.getElementById('conversation-error').textContent !== '' ||"
            "  !document.getElementById('composer-input').disabled);");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      kOpen, "the open of " + agent + " ended");
}

webdriver::Result<void> ac_send(webdriver::Session& page, std::string_view text) {
  auto input = page.find("#composer-input");
  if (!input) return std::unexpected(input.error());
  if (auto clicked = page.click(*input); !clicked) return clicked;
  if (auto typed = page.send_keys(*input, text); !typed) return typed;
  return page.press({keys::kEnter});
}

bool ac_reply_shown(webdriver::Session& page, std::string_view text) {
  for (const std::string& row : rows_shown(page))
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// Another window holds the agent's owner lock: the open is refused with the
// holder named and the conversation offers Take over, whose outcome shows in
// words; once the other window has let go, the agent opens and answers here.
TEST_F(WindowTest, AnAgentOwnedByAnotherWindowOffersTakeOverWithItsOutcomeInWordsAndRunsHereOnceLetGo) {
  testing_support::TempDir place{"vantory-page-take"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "answered here"}};
  options.prepare = [folder](const fs::path& home) {
    ac_seed(home, folder, "claude", "gui");
    const fs::path owners = home / ".config/vantory/runtime/owners";
    fs::create_directories(owners);
    std::ofstream(owners / "pt-a1.lock") << "other window";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto held = std::make_unique<testing_support::FlockHolder>(
      window->home() / ".config/vantory/runtime/owners/pt-a1.lock", 120s);
  ASSERT_TRUE(held->held());
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));

  ASSERT_TRUE(ac_open_ended(page, "pt-a1")) << window->log();
  auto offered = page.wait_for("#agent-take", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\nerror \"" << content_of(page, "#conversation-error")
                       << "\"\nsettings \"" << content_of(page, "#agent-settings") << "\"\n" << window->log();
  EXPECT_NE(content_of(page, "#agent-settings").find("Another Vantory runs this agent (held by other window)"),
            std::string::npos)
      << content_of(page, "#agent-settings");

  // Take over: the instances of this build share one engine, so there is
  // nothing to take from it, and the part says so in words
  ASSERT_TRUE(click_in_list(page, "#agent-take"));
  auto outcome = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !content_of(page, "#agent-take-outcome").empty(); }, kStep,
      "the take-over's outcome");
  ASSERT_TRUE(outcome) << outcome.error().describe() << "\n" << content_of(page, "#agent-settings") << "\n"
                       << window->log();
  EXPECT_NE(content_of(page, "#agent-take-outcome").find("share the engine: there is nothing to take over."),
            std::string::npos)
      << content_of(page, "#agent-take-outcome");
  EXPECT_NE(window->log().find("INFO gui.take outcome=sharedEngine agent=pt-a1"), std::string::npos);

  // the other window lets go: opened again, the agent runs here
  held.reset();
  ASSERT_TRUE(ac_open_ended(page, "pt-a2")) << window->log();
  ASSERT_TRUE(ac_open_ended(page, "pt-a1")) << window->log();
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#conversation-error").empty() && enabled(page, "#composer-input");
      },
      kOpen, "the agent opened here");
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << content_of(page, "#conversation-error") << "\n"
                     << window->log();
  EXPECT_TRUE(content_of(page, "#agent-take").empty()) << "Take over is offered only while refused";
  ASSERT_TRUE(ac_send(page, "hello"));
  auto replied = page.wait_until([&]() -> webdriver::Result<bool> { return ac_reply_shown(page, "answered here"); },
                                 kStep, "the reply shown");
  EXPECT_TRUE(replied) << replied.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();
  EXPECT_NE(testing_support::slurp(window->home() / ".config/vantory/runtime/owners/pt-a1.lock"), "other window")
      << "the owner file names this side now";
}

// Provider processes started with this program's hooks settings before it
// starts: one of the listed agent pt-a2, one of an agent removed while the
// program was down. Within seconds of the start the second is gone, said
// once in the log; the first runs on.
TEST_F(WindowTest, ARemovedAgentsProviderLeftRunningIsGoneSoonAfterTheStartAndAListedOnesStays) {
  testing_support::TempDir place{"vantory-page-stray"};
  const fs::path folder = make_repository(place.path());
  const std::string gone = testing_support::own_agent_id("pt-gone");
  std::unique_ptr<fleet::testing::Child> listed;
  std::unique_ptr<fleet::testing::Child> removed;
  Options options;
  options.prepare = [&](const fs::path& home) {
    ac_seed(home, folder, "claude", "gui");
    const std::string settings = (home / ".config/vantory/vantory-hooks-settings.json").string();
    const std::vector<std::string> provider{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
    listed = std::make_unique<fleet::testing::Child>(provider, home, std::vector<std::string>{"VANTORY_AGENT_ID=pt-a2"});
    removed = std::make_unique<fleet::testing::Child>(provider, home, std::vector<std::string>{"VANTORY_AGENT_ID=" + gone});
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(listed && listed->started() && removed && removed->started());
  const auto running = [](const fleet::testing::Child& c) {
    const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
    return state && *state != 'Z';
  };
  const std::string line = "INFO gui.stray_agent_ended agent=" + gone + " pid=" + std::to_string(removed->pid());
  // the sweep says so once the process it ended is gone
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !running(*removed) && window->log().find(line) != std::string::npos; }, 20s))
      << window->log();
  EXPECT_TRUE(running(*listed));
  const std::string log = window->log();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
  EXPECT_EQ(log.find("gui.stray_agent_ended agent=pt-a2"), std::string::npos);
  // the test's own processes go before the window's end counts what is left
  listed.reset();
  removed.reset();
}

// How agents.json is spoiled before the start.
enum class Spoiled { folder, fifo, older_backup, missing_with_cut_backup };

class SpoiledWorkspaceTest : public WindowTest {
 protected:
  void start_over(Spoiled spoiled);
};

// Both listed agents' providers run before the program starts over an
// agents.json that cannot be read (a folder or a FIFO at its path: failures
// that root, who runs these tests, cannot read past either), or that is
// corrupt with a backup made before pt-a2 was added, or missing with its
// backup, the only copy, cut short. The start's sweep of stray providers is
// skipped, so both run on; an unreadable file is said in the window (a cut
// backup by its own name, with the way out), and a project the person adds
// then leaves the only copy as it was, also once the person has mended the
// backup by hand while the program runs. After the recovery the program starts again over the workspace
// it rewrote from the backup, which lists pt-a1 only: pt-a2's provider still
// runs, and one of an agent that was never listed is ended.
void SpoiledWorkspaceTest::start_over(Spoiled spoiled) {
  testing_support::TempDir place{"vantory-page-spoiled"};
  const fs::path folder = make_repository(place.path());
  std::unique_ptr<fleet::testing::Child> first;
  std::unique_ptr<fleet::testing::Child> second;
  Options options;
  options.prepare = [&](const fs::path& home) {
    ac_seed(home, folder, "claude", "gui");
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    if (spoiled == Spoiled::older_backup) {
      // the backup as it was when pt-a1 was the only agent
      std::string text = testing_support::slurp(file);
      const std::size_t second_agent = text.find(R"(,{"id":"pt-a2")");
      const std::size_t agents_end = text.find("]}]", second_agent);
      ASSERT_TRUE(second_agent != std::string::npos && agents_end != std::string::npos) << text;
      text.erase(second_agent, agents_end - second_agent);
      fs::create_directories(home / ".vantory");
      std::ofstream(home / ".vantory/workspace-backup.json") << text;
      std::ofstream(file) << R"({"schemaVersion":1,"projects":[)";
    } else if (spoiled == Spoiled::missing_with_cut_backup) {
      const std::string text = testing_support::slurp(file);
      const std::size_t second_agent = text.find(R"({"id":"pt-a2")");
      ASSERT_NE(second_agent, std::string::npos) << text;
      fs::remove(file);
      fs::create_directories(home / ".vantory");
      std::ofstream(home / ".vantory/workspace-backup.json") << text.substr(0, second_agent + 8);
    } else {
      fs::remove(file);
      if (spoiled == Spoiled::folder) fs::create_directories(file);
      if (spoiled == Spoiled::fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      }
    }
    const std::string settings = (home / ".config/vantory/vantory-hooks-settings.json").string();
    const std::vector<std::string> provider{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
    first = std::make_unique<fleet::testing::Child>(provider, home, std::vector<std::string>{"VANTORY_AGENT_ID=pt-a1"});
    second = std::make_unique<fleet::testing::Child>(provider, home, std::vector<std::string>{"VANTORY_AGENT_ID=pt-a2"});
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(first && first->started() && second && second->started());
  const auto running = [](const fleet::testing::Child& c) {
    const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
    return state && *state != 'Z';
  };
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kEngineReady);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return window->log().find("INFO gui.stray_sweep_skipped") != std::string::npos; }, 20s))
      << window->log();
  const std::string said =
      spoiled == Spoiled::missing_with_cut_backup
          ? "The workspace is open read-only: there is no readable agents.json, and its backup "
            "~/.vantory/workspace-backup.json could not be read either. Put agents.json back, or mend the backup or "
            "move it aside, then start again. Changes are not saved."
          : "The workspace is open read-only: agents.json could not be read. Changes are not saved.";
  if (spoiled == Spoiled::older_backup) {
    auto listed = page.wait_until(
        [&]() -> webdriver::Result<bool> { return listed_agent_ids(page) == std::vector<std::string>{"pt-a1"}; },
        kStep, "the backup's agent listed");
    EXPECT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  } else {
    auto shown = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          return displayed(page, "#workspace-compat") && text_of(page, "#workspace-compat") == said;
        },
        kStep, "the window saying the workspace could not be read");
    EXPECT_TRUE(shown) << shown.error().describe() << "\n\"" << text_of(page, "#workspace-compat") << "\"\n"
                       << window->log();
  }
  if (spoiled == Spoiled::missing_with_cut_backup) {
    const fs::path backup = window->home() / ".vantory/workspace-backup.json";
    // a project the person adds is refused and leaves `kept`, the only copy, as it was
    const auto add_refused = [&](const std::string& kept) {
      const std::string refusal = "WARN workspace.save refused reason=unreadAtLoad held=workspaceBackupUnreadable";
      const std::size_t seen = window->log().size();
      ASSERT_TRUE(type_project(page, folder.string()));
      EXPECT_TRUE(testing_support::eventually(
          [&] { return window->log().find(refusal, seen) != std::string::npos; }, 20s))
          << window->log().substr(seen);
      auto refused = page.wait_until(
          [&]() -> webdriver::Result<bool> { return !text_of(page, "#project-add-error").empty(); }, kStep,
          "the project's add refused");
      EXPECT_TRUE(refused) << refused.error().describe() << "\n" << window->log();
      EXPECT_EQ(testing_support::slurp(backup), kept) << "the only copy was written over";
      EXPECT_FALSE(fs::exists(window->home() / ".config/vantory/apps/agents/agents.json"));
    };
    add_refused(testing_support::slurp(backup));
    EXPECT_TRUE(listed_agent_ids(page).empty());

    // the person writes a whole backup by hand; the program never read it, so
    // the next add is refused too and leaves it as the person wrote it
    const std::string mended =
        R"({"schemaVersion":1,"projects":[{"id":"shop","name":"shop","path":"/srv/shop","createdAt":1765990000,)"
        R"("agents":[]}],"tasks":[],"hosts":[],"browserProfiles":[]})";
    std::ofstream(backup, std::ios::binary | std::ios::trunc) << mended;
    add_refused(mended);
    EXPECT_EQ(text_of(page, "#workspace-compat"), said);
  }
  EXPECT_TRUE(running(*first));
  EXPECT_TRUE(running(*second));
  EXPECT_EQ(window->log().find("gui.stray_agent_ended"), std::string::npos) << window->log();
  if (spoiled == Spoiled::older_backup) {
    const std::string spared =
        "INFO gui.stray_spared agent=pt-a2 pid=" + std::to_string(second->pid()) + " reason=recovered";
    std::string log = window->log();
    EXPECT_NE(log.find(spared), std::string::npos) << log;
    EXPECT_EQ(log.find("gui.stray_spared agent=pt-a1"), std::string::npos) << log;

    // started after pt-a2's, so the second start's sweep comes to it last
    const std::string gone = testing_support::own_agent_id("pt-gone");
    const std::string settings = (window->home() / ".config/vantory/vantory-hooks-settings.json").string();
    auto stray = std::make_unique<fleet::testing::Child>(
        std::vector<std::string>{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings}, window->home(),
        std::vector<std::string>{"VANTORY_AGENT_ID=" + gone});
    ASSERT_TRUE(stray->started());
    ASSERT_TRUE(window->quit().has_value()) << window->log();
    const std::size_t before = window->log().size();
    auto reopened = window->open();
    ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window->log();
    auto again = wait_for_badge(window->page(), "ready", kEngineReady);
    ASSERT_TRUE(again) << again.error().describe() << "\n" << window->log();
    const std::string ended = "INFO gui.stray_agent_ended agent=" + gone + " pid=" + std::to_string(stray->pid());
    EXPECT_TRUE(testing_support::eventually(
        [&] { return !running(*stray) && window->log().find(ended, before) != std::string::npos; }, 20s))
        << window->log().substr(before);
    log = window->log().substr(before);
    EXPECT_TRUE(running(*first));
    EXPECT_TRUE(running(*second)) << log;
    EXPECT_EQ(log.find("gui.stray_agent_ended agent=pt-a"), std::string::npos) << log;
    EXPECT_EQ(log.find("gui.stray_sweep_skipped"), std::string::npos) << "the second start reads it whole\n" << log;
    stray.reset();
  }
  // the test's own processes go before the window's end counts what is left
  first.reset();
  second.reset();
}

TEST_F(SpoiledWorkspaceTest, AFolderAtTheWorkspaceFileEndsNoProviderAndTheWindowSaysItCouldNotBeRead) {
  start_over(Spoiled::folder);
}

TEST_F(SpoiledWorkspaceTest, AWorkspaceFileThatCannotBeReadEndsNoProviderAndTheWindowSaysSo) {
  start_over(Spoiled::fifo);
}

TEST_F(SpoiledWorkspaceTest, AWorkspaceRecoveredFromAnOlderBackupEndsNotTheProviderOfTheAgentAddedSince) {
  start_over(Spoiled::older_backup);
}

TEST_F(SpoiledWorkspaceTest, AMissingWorkspaceFileWhoseBackupIsCutShortIsSaidAndTheBackupKept) {
  start_over(Spoiled::missing_with_cut_backup);
}

// A Muse agent whose first turn starts a workflow: the conversation shows it
// running with Cancel and its Script, which shows the script's text; Cancel
// reaches Muse, which ends the run, and the line says so with no Cancel left.
TEST_F(WindowTest, AMuseWorkflowShowsRunningWithItsScriptAndIsCancelledFromTheConversation) {
  testing_support::TempDir place{"vantory-page-workflow"};
  const fs::path folder = make_repository(place.path());
  const fs::path record = place.path() / "muse-record";
  const fs::path script = folder / "flows/review.muse";
  const std::string script_text = "phase(\"plan\")\nspawn(\"Survey\", { files: \"src/<all>\" })\n";
  fs::create_directories(script.parent_path());
  std::ofstream(script) << script_text;
  Options options;
  options.prepare = [folder, record, script](const fs::path& home) {
    ac_seed(home, folder, "muse", "gui");
    ac_command(home / ".local/bin", "muse", VANTORY_FAKE_MUSE,
               {{"FAKE_MUSE_REPLY", "workflow launched"}, {"FAKE_MUSE_WORKFLOW", "wf-77"},
                {"FAKE_MUSE_WORKFLOW_SCRIPT", script.string()}, {"FAKE_MUSE_RECORD", record.string()}});
    // signed in, as Muse's own login leaves it
    fs::create_directories(home / ".config/muse");
    std::ofstream(home / ".config/muse/auth.json") << R"({"token":"test"})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));
  ASSERT_TRUE(ac_open_ended(page, "pt-a1")) << window->log();
  ASSERT_EQ(content_of(page, "#conversation-error"), "") << window->log();

  ASSERT_TRUE(ac_send(page, "run the workflow"));
  auto running = page.wait_for("#workflow-cancel", kStep);
  ASSERT_TRUE(running) << running.error().describe() << "\n" << content_of(page, "#session-tools") << "\n"
                       << lines(rows_shown(page)) << "\n" << window->log();
  EXPECT_NE(content_of(page, "#workflow-state").find("running"), std::string::npos)
      << content_of(page, "#workflow-state");
  EXPECT_EQ(attribute_of(page, "#muse-workflow", "data-run"), "wf-77");

  // Script: the file the workflow runs, read from the agent's folder
  ASSERT_TRUE(click_in_list(page, "#workflow-script"));
  auto scripted = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, "#workflow-script-text") == script_text; }, kStep,
      "the script's text shown");
  EXPECT_TRUE(scripted) << scripted.error().describe() << "\n\"" << content_of(page, "#muse-workflow") << "\"\n"
                        << window->log();

  ASSERT_TRUE(click_in_list(page, "#workflow-cancel"));
  auto ended = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#workflow-state").find("cancelled") != std::string::npos &&
               content_of(page, "#workflow-cancel").empty();
      },
      kStep, "the workflow cancelled");
  EXPECT_TRUE(ended) << ended.error().describe() << "\n" << content_of(page, "#session-tools") << "\n"
                     << window->log();
  EXPECT_NE(testing_support::slurp(record).find("\"workflow/cancel\""), std::string::npos) << testing_support::slurp(record);
}

// The row of MCP server `name` in the list, as CSS.
std::string ac_mcp_row(std::string_view name) {
  return "#mcp-server-rows li[data-server=\"" + std::string(name) + "\"]";
}

// A line fake_claude read holds `needle`.
bool ac_received(const fs::path& record, std::string_view needle) {
  std::error_code ec;
  return fs::exists(record, ec) && testing_support::slurp(record).find(needle) != std::string::npos;
}

// A Claude Code agent with three MCP servers: the list shows each with its
// state as Claude Code reports it; Turn off reaches the provider and the list
// shows the server off; Sign in on the server that needs one opens its
// address outside the page, and the address the sign-in ended on, handed
// back, leaves it connected.
TEST_F(WindowTest, AnAgentsMcpServersAreListedWithTheirStatesAndTurnedOffAndSignedInFromTheConversation) {
  testing_support::TempDir place{"vantory-page-mcp"};
  const fs::path folder = make_repository(place.path());
  const fs::path record = place.path() / "claude-record";
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "answered"},
                        {"FAKE_CLAUDE_MCP_SERVERS", "docs=connected,tracker=needs-auth,archive=disabled"},
                        {"FAKE_CLAUDE_RECORD", record.string()}};
  options.prepare = [folder](const fs::path& home) {
    put_url_recorder(home);
    ac_seed(home, folder, "claude", "gui");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));
  ASSERT_TRUE(ac_open_ended(page, "pt-a1")) << window->log();
  ASSERT_EQ(content_of(page, "#conversation-error"), "") << window->log();

  // opened, the list asks Claude Code and shows what it answered
  ASSERT_TRUE(click_in_list(page, "#mcp-servers > summary"));
  const auto state_of = [&](std::string_view name) { return content_of(page, ac_mcp_row(name) + " .mcp-state"); };
  const auto status_of = [&](std::string_view name) {
    return attribute_of(page, ac_mcp_row(name) + " .mcp-state", "data-status");
  };
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return !state_of("archive").empty(); }, kStep,
                                "the servers listed");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n\"" << content_of(page, "#mcp-servers") << "\"\n"
                      << window->log();
  EXPECT_EQ(state_of("docs"), "docs: connected · http · https://docs.mcp.example · 2 tools · project");
  EXPECT_EQ(state_of("tracker"), "tracker: needs sign-in · http · https://tracker.mcp.example · 0 tools · project");
  EXPECT_EQ(state_of("archive"), "archive: off · http · https://archive.mcp.example · 0 tools · project");
  EXPECT_TRUE(ac_received(record, R"("request":{"subtype":"mcp_status"})")) << testing_support::slurp(record);
  // each offers what its state allows
  EXPECT_FALSE(content_of(page, ac_mcp_row("tracker") + " button[data-op=\"authenticate\"]").empty());
  EXPECT_TRUE(content_of(page, ac_mcp_row("docs") + " button[data-op=\"authenticate\"]").empty());
  EXPECT_FALSE(content_of(page, ac_mcp_row("archive") + " button[data-op=\"enable\"]").empty());

  // Turn off: the provider is told, and the list shows the server off
  ASSERT_TRUE(click_in_list(page, ac_mcp_row("docs") + " button[data-op=\"disable\"]"));
  auto off = page.wait_until(
      [&]() -> webdriver::Result<bool> { return status_of("docs") == "disabled"; }, kStep, "docs shown off");
  EXPECT_TRUE(off) << off.error().describe() << "\n\"" << content_of(page, "#mcp-servers") << "\"\n"
                   << testing_support::slurp(record) << "\n" << window->log();
  EXPECT_TRUE(ac_received(record, R"("request":{"subtype":"mcp_toggle","serverName":"docs","enabled":false})"))
      << testing_support::slurp(record);
  EXPECT_EQ(state_of("docs"), "docs: off · http · https://docs.mcp.example · 0 tools · project");
  EXPECT_FALSE(content_of(page, ac_mcp_row("docs") + " button[data-op=\"enable\"]").empty());
  EXPECT_NE(window->log().find("INFO gui.mcp agent=pt-a1 op=toggle"), std::string::npos);

  // Sign in: the server's sign-in address opens outside the page
  const std::string url = "https://tracker.mcp.example/authorize?state=fake";
  ASSERT_TRUE(click_in_list(page, ac_mcp_row("tracker") + " button[data-op=\"authenticate\"]"));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> { return testing_support::slurp(window->home() / "opened") == url + "\n"; },
      kStep, "the sign-in address opened");
  EXPECT_TRUE(opened) << opened.error().describe() << "\n\"" << content_of(page, "#mcp-servers") << "\"\n"
                      << window->log();
  EXPECT_TRUE(ac_received(record, R"("request":{"subtype":"mcp_authenticate","serverName":"tracker"})"))
      << testing_support::slurp(record);

  // the address the browser ended on, handed back: signed in
  const std::string callback = "http://localhost:45411/callback?code=good&state=fake";
  ASSERT_TRUE(page.wait_for(ac_mcp_row("tracker") + " input.mcp-callback", kStep)) << content_of(page, "#mcp-servers");
  auto field = page.find(ac_mcp_row("tracker") + " input.mcp-callback");
  ASSERT_TRUE(field);
  ASSERT_TRUE(page.send_keys(*field, callback));
  ASSERT_TRUE(click_in_list(page, ac_mcp_row("tracker") + " button[data-op=\"submitCallback\"]"));
  auto signed_in = page.wait_until(
      [&]() -> webdriver::Result<bool> { return status_of("tracker") == "connected"; }, kStep, "tracker connected");
  EXPECT_TRUE(signed_in) << signed_in.error().describe() << "\n\"" << content_of(page, "#mcp-servers") << "\"\n"
                         << window->log();
  EXPECT_TRUE(ac_received(record, R"("subtype":"mcp_oauth_callback_url","serverName":"tracker","callbackUrl":")" +
                                      callback + "\""))
      << testing_support::slurp(record);
  EXPECT_EQ(attribute_of(page, ac_mcp_row("tracker") + " input.mcp-callback", "class"), "")
      << "the field goes once signed in";
}

// A local Muse agent with no Muse sign-in on this computer: its open is
// refused "harnessLoginRequired" in words and the conversation offers Sign
// in; Muse's own sign-in runs for the agent (its address opened outside the
// page, the code pasted back, a Cancel before that ends the first one), and
// once signed in the agent opens and answers.
TEST_F(WindowTest, AnAgentRefusedForItsSignInSignsInWhereItRunsAndThenOpens) {
  testing_support::TempDir place{"vantory-page-agent-sign-in"};
  const fs::path folder = make_repository(place.path());
  const fs::path codes = place.path() / "codes";
  Options options;
  options.prepare = [folder, codes](const fs::path& home) {
    put_url_recorder(home);
    ac_seed(home, folder, "muse", "gui");
    ac_command(home / ".local/bin", "muse", VANTORY_FAKE_MUSE,
               {{"FAKE_MUSE_REPLY", "signed in and answering"}, {"FAKE_MUSE_LOGIN_MODE", "paste"},
                {"FAKE_MUSE_LOGIN_CODES", codes.string()}});
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const fs::path auth = window->home() / ".config/muse/auth.json";
  ASSERT_FALSE(fs::exists(auth));
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));

  // the open is refused in words, and Sign in is offered where the agent runs
  ASSERT_TRUE(ac_open_ended(page, "pt-a1")) << window->log();
  auto offered = page.wait_for("#agent-sign-in-begin", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\nerror \"" << content_of(page, "#conversation-error")
                       << "\"\nsettings \"" << content_of(page, "#agent-settings") << "\"\n" << window->log();
  EXPECT_NE(content_of(page, "#conversation-error").find("Muse is not signed in on this computer"), std::string::npos)
      << content_of(page, "#conversation-error");
  EXPECT_NE(content_of(page, "#agent-sign-in").find("Sign in to Muse where this agent runs."), std::string::npos)
      << content_of(page, "#agent-sign-in");

  // Sign in: Muse's address shown and opened outside the page; Cancel ends it
  const std::string url = "https://muse.meta.example/device?session=fake-session";
  ASSERT_TRUE(click_in_list(page, "#agent-sign-in-begin"));
  auto began = page.wait_until([&]() -> webdriver::Result<bool> { return content_of(page, "#agent-sign-in-url") == url; },
                               kStep, "the sign-in's address");
  ASSERT_TRUE(began) << began.error().describe() << "\n" << content_of(page, "#agent-settings") << "\n"
                     << window->log();
  EXPECT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return testing_support::slurp(window->home() / "opened") == url + "\n"; },
      kStep, "the address opened"));
  EXPECT_NE(window->log().find("INFO muse_login.begin agent=pt-a1"), std::string::npos) << window->log();
  ASSERT_TRUE(click_in_list(page, "#agent-sign-in-cancel"));
  ASSERT_TRUE(page.wait_for("#agent-sign-in-begin", kStep)) << content_of(page, "#agent-settings");
  EXPECT_TRUE(content_of(page, "#agent-sign-in-url").empty());
  EXPECT_NE(window->log().find("INFO muse_login.cancel agent=pt-a1"), std::string::npos) << window->log();
  EXPECT_FALSE(fs::exists(auth));

  // again, and the code pasted back: signed in, the agent opens here
  ASSERT_TRUE(click_in_list(page, "#agent-sign-in-begin"));
  ASSERT_TRUE(page.wait_for("#agent-sign-in-code", kStep)) << content_of(page, "#agent-settings") << "\n"
                                                           << window->log();
  auto field = page.find("#agent-sign-in-code");
  ASSERT_TRUE(field);
  ASSERT_TRUE(page.send_keys(*field, "good-code"));
  ASSERT_TRUE(click_in_list(page, "#agent-sign-in-submit"));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#agent-sign-in").empty() && content_of(page, "#conversation-error").empty() &&
               enabled(page, "#composer-input");
      },
      kOpen, "signed in and opened");
  ASSERT_TRUE(opened) << opened.error().describe() << "\nsettings \"" << content_of(page, "#agent-settings")
                      << "\"\nerror \"" << content_of(page, "#conversation-error") << "\"\n" << window->log();
  EXPECT_TRUE(fs::exists(auth));
  EXPECT_EQ(testing_support::slurp(codes), "good-code\n");
  EXPECT_NE(window->log().find("INFO muse_login.verified agent=pt-a1"), std::string::npos) << window->log();
  ASSERT_TRUE(ac_send(page, "hello"));
  auto replied = page.wait_until(
      [&]() -> webdriver::Result<bool> { return ac_reply_shown(page, "signed in and answering"); }, kStep,
      "the reply shown");
  EXPECT_TRUE(replied) << replied.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();
}

// The tmux session of a terminal agent, named as the keeper names it
// (ending in the agent's id); "" while there is none.
std::string ac_session_of(const Window& window, std::string_view agent_id) {
  std::istringstream listing(sh_out(ac_tmux(window, "list-sessions -F '#{session_name}' 2>/dev/null")));
  for (std::string line; std::getline(listing, line);)
    if (std::string_view(line).ends_with(agent_id)) return line;
  return "";
}

std::string ac_dot(webdriver::Session& page, const std::string& agent_id) {
  return attribute_of(page, "#agent-" + agent_id + " .dot", "data-status");
}

// A terminal agent whose turn ends while another agent is shown: Claude
// Code's Stop hook marks its window done, the side list shows done within
// a few seconds without a click, and opening the agent clears the mark.
TEST_F(WindowTest, ATerminalAgentsFinishedTurnShowsDoneWithoutAClickAndOpeningItClearsIt) {
  testing_support::TempDir place{"vantory-page-terminal-done"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.prepare = [folder](const fs::path& home) {
    ac_seed(home, folder, "claude", "terminal");
    const fs::path command = home / ".local/bin/claude";
    fs::remove(command);
    std::ofstream(command) << "#!/bin/sh\nexport PS1='pane> '\nexec /bin/sh\n";
    fs::permissions(command, fs::perms::owner_all);
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));

  // pt-a1 opened once (its session made), then pt-a2 shown in its place
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  std::string session;
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return !(session = ac_session_of(*window, "pt-a1")).empty(); }, kOpen,
      "pt-a1's session"))
      << window->log();
  ASSERT_TRUE(open_by_click(page, "pt-a2"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return !ac_session_of(*window, "pt-a2").empty(); },
                              kOpen, "pt-a2's session"))
      << window->log();

  // the turn: busy, then the Stop hook's done on pt-a1's window
  const auto mark = [&](const std::string& state) {
    return sh_ok(ac_tmux(*window, "set-option -w -t " + sh_quote(std::string_view("=" + session + ":")) + " @vantory_claude_state " + state));
  };
  ASSERT_TRUE(mark("busy"));
  EXPECT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return ac_dot(page, "pt-a1") == "busy"; }, 10000ms,
                              "busy shown"))
      << ac_dot(page, "pt-a1");
  const auto marked = std::chrono::steady_clock::now();
  ASSERT_TRUE(mark("done"));
  auto done = page.wait_until([&]() -> webdriver::Result<bool> { return ac_dot(page, "pt-a1") == "done"; }, 10000ms,
                              "done shown without a click");
  ASSERT_TRUE(done) << done.error().describe() << " dot \"" << ac_dot(page, "pt-a1") << "\"\n" << window->log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - marked);
  std::printf("done shown %lld ms after the hook's mark\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5000ms);

  // opening it acknowledges the mark
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  auto cleared = page.wait_until([&]() -> webdriver::Result<bool> { return ac_dot(page, "pt-a1") != "done"; }, kStep,
                                 "the mark cleared");
  EXPECT_TRUE(cleared) << cleared.error().describe() << " dot \"" << ac_dot(page, "pt-a1") << "\"\n" << window->log();
  EXPECT_NE(sh_out(ac_tmux(*window, "show-options -wv -t " + sh_quote(std::string_view("=" + session + ":")) +
                                        " @vantory_claude_state 2>/dev/null")),
            "done\n");
}

}  // namespace
}  // namespace window_test::agent_controls_test
