// An agent shown as a terminal, as a person uses it: opening it attaches the
// agent's tmux session to an xterm.js screen, what is typed runs in the pane,
// a new window size reaches the pane, closing detaches and opening again
// re-attaches the same session, and a refused attach shows its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::terminal_test {
namespace {

using namespace std::chrono_literals;
using testing_support::sh_out;
using testing_support::sh_quote;

constexpr Millis kStep{30000};

// agents.json with project "pt" at `folder` and two agents shown as
// terminals, "pt-a1" and "pt-a2".
void seed(const fs::path& home, const fs::path& folder) {
  const std::string path = json::compact(json::Value(folder.string()));
  std::string agents;
  for (const char* n : {"1", "2"}) {
    if (!agents.empty()) agents += ',';
    agents += R"({"id":"pt-a)" + std::string(n) + R"(","kind":"claude","label":"agent )" + n +
              R"(","createdAt":176599000)" + n + R"(,"uiMode":"terminal"})";
  }
  const std::string text = R"({"schemaVersion":1,"projects":[{"id":"pt","name":"app","path":)" + path +
                           R"(,"createdAt":1765990000,"agents":[)" + agents +
                           R"(]}],"tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default",)"
                           R"("uiMode":"terminal","harness":"claude"},"browserProfiles":[]})";
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// `claude` in the agent's pane is a plain shell with the prompt "pane> ", so
// what is typed there runs.
void shell_as_claude(const fs::path& home) {
  const fs::path command = home / ".local/bin/claude";
  fs::remove(command);
  std::ofstream(command) << "#!/bin/sh\nexport PS1='pane> '\nexec /bin/sh\n";
  fs::permissions(command, fs::perms::owner_all);
}

// tmux on the application's server of the window's run.
std::string tmux(const Window& window, const std::string& args) {
  return sh_out("TMUX_TMPDIR=" + sh_quote(window.home().parent_path() / "tmux") + " tmux -L vantory " + args +
                " 2>/dev/null");
}

// The lines the Terminal view's screen shows, trailing blanks cut.
std::vector<std::string> screen_lines(webdriver::Session& page) {
  auto got = page.execute(R"(const rows = document.querySelector('#terminal-screen .xterm-rows');
return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()) : [];)");
  std::vector<std::string> out;
  if (!got || !got->is_array()) return {"(could not read the page)"};
  for (const json::Value& line : got->as_array()) out.push_back(line.is_string() ? std::string(line.as_string()) : "?");
  return out;
}

// Whether a line of the agent's pane, the window's left one, begins with
// `want` (followed by blanks or the border of the panes beside it).
bool shows_line(webdriver::Session& page, std::string_view want) {
  for (const std::string& line : screen_lines(page)) {
    if (!line.starts_with(want)) continue;
    const std::string_view rest = std::string_view(line).substr(want.size());
    if (rest.empty() || rest.front() == ' ' || rest.starts_with("\u2502")) return true;
  }
  return false;
}

// How often the log says `pattern` (a regular expression).
std::size_t log_count(const Window& window, const std::string& pattern) {
  const std::string log = window.log();
  const std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

// What follows "<session> " on the first line of tmux's `listing` (one
// "<session name> <rest>" a line) whose session is the agent's and whose rest
// begins with `prefix`, the prefix left out; "" when none is.
std::string agent_line(const std::string& listing, std::string_view agent_id, std::string_view prefix = "") {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !std::string_view(line).substr(0, space).ends_with(agent_id)) continue;
    const std::string_view rest = std::string_view(line).substr(space + 1);
    if (rest.starts_with(prefix)) return std::string(rest.substr(prefix.size()));
  }
  return "";
}

// The size of the tmux client attached to the agent's session, "<cols>x<rows>",
// "" while none is.
std::string client_size(const Window& window, std::string_view agent_id) {
  return agent_line(tmux(window, "list-clients -F '#{client_session} #{client_width}x#{client_height}'"), agent_id);
}

// The agent's own pane, the top left one of its session: "<pane id> <pid>"
// ("" when there is no such session).
std::string agent_pane(const Window& window, std::string_view agent_id) {
  return agent_line(tmux(window, "list-panes -a -F '#{session_name} #{pane_left},#{pane_top} #{pane_id} #{pane_pid}'"),
                    agent_id, "0,0 ");
}

// The pty events of `agent_id` the page hears, counted in window.ptyHeard,
// through a listener of the test's own beside the page's.
webdriver::Result<json::Value> count_pty_events(webdriver::Session& page, std::string_view agent_id) {
  return page.execute_async(R"(const done = arguments[arguments.length - 1];
window.ptyHeard = 0;
window.vantory.listen('pty:data:' + arguments[0], () => { window.ptyHeard += 1; })
  .then(() => done(true), (e) => done(String(e)));)",
                            json::Array{json::Value(std::string(agent_id))});
}

long pty_heard(webdriver::Session& page) {
  auto got = page.execute("return window.ptyHeard;");
  if (!got) return -1;
  if (got->is_int64()) return static_cast<long>(got->as_int64());
  if (got->is_uint64()) return static_cast<long>(got->as_uint64());
  if (got->is_double()) return static_cast<long>(got->as_double());
  return -1;
}

webdriver::Result<void> type_in_terminal(webdriver::Session& page, std::string_view text) {
  auto field = page.find("#terminal-screen .xterm-helper-textarea");
  if (!field) return std::unexpected(field.error());
  return page.send_keys(*field, text);
}

// The window's options: the workspace seeded for `folder`, a shell as
// `claude`, then what `more` lays out in the HOME.
Options seeded(const fs::path& folder, std::function<void(const fs::path&)> more = {}) {
  Options options;
  options.prepare = [folder, more = std::move(more)](const fs::path& home) {
    seed(home, folder);
    shell_as_claude(home);
    if (more) more(home);
  };
  return options;
}

TEST_F(WindowTest, ATerminalAgentAttachesTakesKeysFollowsTheWindowAndReattachesWithoutASpawn) {
  testing_support::TempDir place{"vantory-page-terminal"};
  Window* window = start(seeded(make_repository(place.path())));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));
  ASSERT_TRUE(page.set_window_size(1000, 700));
  auto counting = count_pty_events(page, "pt-a1");
  ASSERT_TRUE(counting && counting->is_bool()) << (counting ? json::compact(*counting) : counting.error().describe());

  // opened: attached and subscribed, the shell's prompt on the screen
  auto opened = open_by_click(page, "pt-a1");
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_FALSE(displayed(page, "#conversation"));
  auto prompt = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "pane>"); }, kStep,
                                "the shell's prompt on the screen");
  ASSERT_TRUE(prompt) << prompt.error().describe() << "\n" << lines(screen_lines(page))
                      << text_of(page, "#terminal-error") << "\n" << window->log();
  EXPECT_EQ(log_count(*window, R"(\[vantory\] INFO spawn agent=pt-a1 )"), 1u) << window->log();
  EXPECT_GT(pty_heard(page), 0);
  EXPECT_FALSE(displayed(page, "#terminal-error")) << text_of(page, "#terminal-error");
  const std::string shell = agent_pane(*window, "pt-a1");
  ASSERT_FALSE(shell.empty()) << tmux(*window, "list-panes -a -F '#{session_name} #{pane_left},#{pane_top}'");
  const std::string pane = shell.substr(0, shell.find(' '));

  // typed: the line runs in the pane
  ASSERT_TRUE(type_in_terminal(page, "echo hi"));
  ASSERT_TRUE(type_in_terminal(page, webdriver::keys::kEnter));
  auto echoed = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "hi"); }, kStep,
                                "hi on the screen");
  ASSERT_TRUE(echoed) << echoed.error().describe() << "\n" << lines(screen_lines(page));

  // a wider and taller window: the pane's client takes the screen's new size
  const std::string before = client_size(*window, "pt-a1");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(page.set_window_size(1400, 900));
  auto grown = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string now = client_size(*window, "pt-a1");
        const std::size_t x = now.find('x');
        const std::size_t was = before.find('x');
        if (x == std::string::npos) return false;
        return std::stoi(now.substr(0, x)) > std::stoi(before.substr(0, was)) &&
               std::stoi(now.substr(x + 1)) > std::stoi(before.substr(was + 1));
      },
      kStep, "the pane's client grown with the window");
  ASSERT_TRUE(grown) << grown.error().describe() << "\nbefore " << before << ", now "
                     << client_size(*window, "pt-a1");
  // the screen lays out as many rows as the client has
  const std::string after = client_size(*window, "pt-a1");
  auto rows = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return std::to_string(screen_lines(page).size()) == after.substr(after.find('x') + 1);
      },
      kStep, "the screen's rows those of the pane's client");
  EXPECT_TRUE(rows) << rows.error().describe() << "\n" << after << " " << screen_lines(page).size();

  // closed: the view goes, the session keeps running and sends the page nothing
  ASSERT_TRUE(click_in_list(page, "#close-terminal"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#terminal"); }, kStep,
                                "the Terminal view closed");
  ASSERT_TRUE(closed) << closed.error().describe();
  std::this_thread::sleep_for(1s);
  const long heard = pty_heard(page);
  tmux(*window, "send-keys -t " + pane + " 'echo late' Enter");
  auto ran = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return tmux(*window, "capture-pane -p -t " + pane).find("\nlate") != std::string::npos;
      },
      kStep, "late in the pane");
  EXPECT_TRUE(ran) << ran.error().describe() << "\n" << tmux(*window, "list-sessions");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pty_heard(page), heard) << "output sent after the view was closed";
  EXPECT_EQ(agent_pane(*window, "pt-a1"), shell);

  // opened again: the same session, attached again and repainted, no spawn
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  auto repainted = page.wait_until(
      [&]() -> webdriver::Result<bool> { return shows_line(page, "hi") && shows_line(page, "late"); }, kStep,
      "the pane repainted on the new screen");
  EXPECT_TRUE(repainted) << repainted.error().describe() << "\n" << lines(screen_lines(page)) << window->log();
  EXPECT_EQ(log_count(*window, R"(\[vantory\] INFO spawn agent=pt-a1 )"), 1u) << window->log();
  EXPECT_GE(log_count(*window, R"(\[vantory\] INFO agent_attach reattach agent=pt-a1 )"), 1u) << window->log();
  EXPECT_EQ(agent_pane(*window, "pt-a1"), shell);
  ASSERT_TRUE(type_in_terminal(page, "echo again"));
  ASSERT_TRUE(type_in_terminal(page, webdriver::keys::kEnter));
  auto again = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "again"); }, kStep,
                               "again on the screen");
  EXPECT_TRUE(again) << again.error().describe() << "\n" << lines(screen_lines(page));
  // and the page met no error of its own on the way
  EXPECT_EQ(log_count(*window, R"(ERROR ui\.page\.)"), 0u) << window->log();
}

// Another process holds the agent's owner lock: the attach is refused with
// its holder, the view says so, and nothing is spawned.
TEST_F(WindowTest, ARefusedAttachShowsItsTextInTheTerminalView) {
  testing_support::TempDir place{"vantory-page-terminal-refused"};
  Window* window = start(seeded(make_repository(place.path()), [](const fs::path& home) {
    const fs::path owners = home / ".config/vantory/runtime/owners";
    fs::create_directories(owners);
    std::ofstream(owners / "pt-a2.lock") << "other window\n";
  }));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  testing_support::FlockHolder held(window->home() / ".config/vantory/runtime/owners/pt-a2.lock", 120s);
  ASSERT_TRUE(held.held());
  ASSERT_TRUE(page.wait_for("#agent-pt-a2", kStep));

  ASSERT_TRUE(open_by_click(page, "pt-a2"));
  auto refused = page.wait_for_text("#terminal-error", "agentOwnedElsewhere:other window", kStep);
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#terminal-error"));
  EXPECT_EQ(log_count(*window, R"(\[vantory\] INFO spawn agent=pt-a2 )"), 0u) << window->log();
  EXPECT_TRUE(agent_pane(*window, "pt-a2").empty()) << tmux(*window, "list-panes -a -F '#{session_name}'");
}

}  // namespace
}  // namespace window_test::terminal_test
