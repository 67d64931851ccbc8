// An agent shown as a terminal, as a person uses it: opening it attaches the
// agent's tmux session to an xterm.js screen, what is typed runs in the pane,
// a new window size reaches the pane, closing detaches and opening again
// re-attaches the same session, and a refused attach shows its text; the
// terminal's tools (split, copy, restart) and copies reaching the desktop's
// clipboard; the shell dock of an agent shown as a conversation, with its
// command runs.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <csignal>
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
#include "testing/process.hpp"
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

// The desktop clipboard's text as the shell reads it ("" when it holds none),
// and a text put there.
std::string clipboard_text(webdriver::Session& page) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:clipboard-manager|read_text', {}).then((t) => done(String(t)), () => done(''));)");
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

bool put_on_clipboard(webdriver::Session& page, std::string_view text) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:clipboard-manager|write_text', { text: arguments[0] }).then(() => done(true), (e) => done(String(e)));)",
                                json::Array{json::Value(std::string(text))});
  return got && got->is_bool();
}

// The pane ids of the agent's session, in order, one string ("%1 %2 %3 ").
std::string agent_panes(const Window& window, std::string_view agent_id) {
  std::istringstream listing(tmux(window, "list-panes -a -F '#{session_name} #{pane_id}'"));
  std::string out;
  for (std::string line; std::getline(listing, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !std::string_view(line).substr(0, space).ends_with(agent_id)) continue;
    out += line.substr(space + 1) + " ";
  }
  return out;
}

// Where the cells of `row` (the screen's line that begins with `text`) from
// column `first` to column `last` lie on `screen` (an .xterm-screen): the
// centres of the two cells, in pixels from its top left.
struct CellSpan {
  webdriver::Session::Point from, to;
};
std::optional<CellSpan> cells_of(webdriver::Session& page, std::string_view css, std::string_view text, int cols,
                                 int first, int last) {
  auto got = page.execute(R"(const screen = document.querySelector(arguments[0]);
const rows = screen && screen.querySelector('.xterm-rows');
if (!rows) return null;
const lines = [...rows.children];
const at = lines.findIndex((r) => r.textContent.replace(/\u00a0/g, ' ').startsWith(arguments[1]));
if (at < 0) return null;
const box = screen.getBoundingClientRect();
const row = lines[at].getBoundingClientRect();
const w = box.width / arguments[4];
const y = Math.round(row.top - box.top + row.height / 2);
return [Math.round(w * arguments[2] + w / 2), y, Math.round(w * arguments[3] + w / 2), y];)",
                          json::Array{json::Value(std::string(css)), json::Value(std::string(text)),
                                      json::Value(first), json::Value(last), json::Value(cols)});
  if (!got || !got->is_array() || got->as_array().size() != 4) return std::nullopt;
  const auto& a = got->as_array();
  const auto n = [&](std::size_t i) { return static_cast<int>(a[i].to_number<double>()); };
  return CellSpan{{n(0), n(1)}, {n(2), n(3)}};
}

TEST_F(WindowTest, SplitCopyAndRestartTheTerminalAndCopiesReachTheClipboard) {
  testing_support::TempDir place{"vantory-page-terminal-tools"};
  Window* window = start(seeded(make_repository(place.path())));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));
  ASSERT_TRUE(page.set_window_size(1200, 800));
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  auto prompt = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "pane>"); }, kStep,
                                "the shell's prompt on the screen");
  ASSERT_TRUE(prompt) << prompt.error().describe() << "\n" << lines(screen_lines(page)) << window->log();
  const std::string first_pane = agent_pane(*window, "pt-a1");
  const auto pane_count = [&] {
    const std::string ids = agent_panes(*window, "pt-a1");
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), ' '));
  };
  const std::size_t built = pane_count();
  ASSERT_GT(built, 0u);

  // Split right: a pane more beside the agent's (offered once attached)
  ASSERT_TRUE(page.wait_for("#terminal-split-right[aria-disabled=\"false\"]", kStep));
  ASSERT_TRUE(click_in_list(page, "#terminal-split-right"));
  auto split = page.wait_until(
      [&]() -> webdriver::Result<bool> { return pane_count() == built + 1; }, kStep, "a pane more in the agent's window");
  ASSERT_TRUE(split) << split.error().describe() << "\n" << agent_panes(*window, "pt-a1") << text_of(page, "#terminal-error");
  const std::string panes = agent_panes(*window, "pt-a1");

  // detached and opened again: the same panes, shown side by side
  ASSERT_TRUE(click_in_list(page, "#close-terminal"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#terminal"); }, kStep,
                              "the Terminal view closed"));
  EXPECT_EQ(log_count(*window, R"(ERROR|WARN capture_split_ratio)"), 0u) << window->log();
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  auto beside = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& line : screen_lines(page))
          if (line.starts_with("pane>") && line.find("\u2502") != std::string::npos) return true;
        return false;
      },
      kStep, "the agent's pane and the new one side by side");
  EXPECT_TRUE(beside) << beside.error().describe() << "\n" << lines(screen_lines(page));
  EXPECT_EQ(agent_panes(*window, "pt-a1"), panes);
  EXPECT_EQ(agent_pane(*window, "pt-a1"), first_pane);

  // the agent's pane is the active one again for what follows
  tmux(*window, "select-pane -t " + first_pane.substr(0, first_pane.find(' ')));
  ASSERT_TRUE(type_in_terminal(page, "echo clipme"));
  ASSERT_TRUE(type_in_terminal(page, webdriver::keys::kEnter));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "clipme"); }, kStep,
                              "clipme on the screen"));

  // Copy screen: the active pane's text on the clipboard
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  ASSERT_TRUE(click_in_list(page, "#terminal-copy"));
  auto copied = page.wait_until(
      [&]() -> webdriver::Result<bool> { return clipboard_text(page).find("echo clipme\nclipme") != std::string::npos; },
      kStep, "the pane's text on the clipboard");
  EXPECT_TRUE(copied) << copied.error().describe() << "\n\"" << clipboard_text(page) << "\"";

  // a drag over "clipme": tmux's copy mode copies it, its clipboard escape
  // reaches the page, and the page puts the text on the desktop's clipboard
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  auto screen = page.find("#terminal-screen .xterm-screen");
  ASSERT_TRUE(screen);
  const std::string size = client_size(*window, "pt-a1");
  ASSERT_NE(size.find('x'), std::string::npos) << size;
  const int cols = std::stoi(size.substr(0, size.find('x')));
  auto span = cells_of(page, "#terminal-screen .xterm-screen", "clipme", cols, 0, 5);
  ASSERT_TRUE(span) << lines(screen_lines(page));
  auto dragged = page.drag(*screen, span->from, span->to);
  ASSERT_TRUE(dragged) << dragged.error().describe();
  // (the cells a drag begins and ends in are tmux's to choose: it starts
  // the selection at the drag's first move)
  auto selected = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string text = clipboard_text(page);
        return text.size() >= 4 && std::string("clipme").find(text) != std::string::npos;
      },
      kStep, "the dragged text on the clipboard");
  EXPECT_TRUE(selected) << selected.error().describe() << "\n\"" << clipboard_text(page) << "\"\n" << window->log();

  // Shift and a drag: the screen's own selection goes to the clipboard
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  auto line = cells_of(page, "#terminal-screen .xterm-screen", "pane> echo clipme", cols, 6, 9);
  ASSERT_TRUE(line) << lines(screen_lines(page));
  ASSERT_TRUE(page.drag(*screen, line->from, line->to, {webdriver::keys::kShift}));
  auto own = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string text = clipboard_text(page);
        return text != "before" && text.find("clipme") != std::string::npos;
      },
      kStep, "the screen's selection on the clipboard");
  EXPECT_TRUE(own) << own.error().describe() << "\n\"" << clipboard_text(page) << "\"";

  // a program in the pane sends a clipboard escape of its own ("stolen"): it
  // reaches neither tmux's copies (which a pane could read back) nor the
  // desktop's clipboard
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  ASSERT_TRUE(type_in_terminal(page, "printf '\\033]52;c;%s\\a' c3RvbGVu; echo osc-$((40+2))"));
  ASSERT_TRUE(type_in_terminal(page, webdriver::keys::kEnter));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "osc-42"); }, kStep,
                              "the program's output after its escape"));
  EXPECT_EQ(tmux(*window, "show -gv set-clipboard"), "external");
  EXPECT_EQ(tmux(*window, "list-buffers -F '#{buffer_sample}'").find("stolen"), std::string::npos)
      << tmux(*window, "list-buffers -F '#{buffer_sample}'");
  EXPECT_EQ(clipboard_text(page), "before");

  // Restart session, asked first: a new session with one pane and a new shell
  ASSERT_TRUE(click_in_list(page, "#terminal-restart"));
  ASSERT_TRUE(page.wait_for("#ask-dialog[open]", kStep));
  ASSERT_TRUE(click_in_list(page, "#ask-confirm"));
  auto restarted = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string now = agent_pane(*window, "pt-a1");
        return !now.empty() && now != first_pane && pane_count() == built;
      },
      kStep, "a new session, without the split");
  ASSERT_TRUE(restarted) << restarted.error().describe() << "\n" << agent_panes(*window, "pt-a1") << "\n"
                         << text_of(page, "#terminal-error") << window->log();
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return text_of(page, "#terminal-status").empty(); },
                              kStep, "the view attached again"));
  ASSERT_TRUE(type_in_terminal(page, "echo fresh"));
  ASSERT_TRUE(type_in_terminal(page, webdriver::keys::kEnter));
  auto fresh = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "fresh"); }, kStep,
                               "fresh on the new session's screen");
  EXPECT_TRUE(fresh) << fresh.error().describe() << "\n" << lines(screen_lines(page)) << text_of(page, "#terminal-error");
  EXPECT_FALSE(displayed(page, "#terminal-error")) << text_of(page, "#terminal-error");
  EXPECT_EQ(log_count(*window, R"(ERROR ui\.page\.)"), 0u) << window->log();
}

// The lines the shell dock's screen shows, trailing blanks cut.
std::vector<std::string> dock_lines(webdriver::Session& page) {
  auto got = page.execute(R"(const rows = document.querySelector('#shell-screens .shell-screen:not([hidden]) .xterm-rows');
return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()) : [];)");
  std::vector<std::string> out;
  if (!got || !got->is_array()) return {"(could not read the page)"};
  for (const json::Value& line : got->as_array()) out.push_back(line.is_string() ? std::string(line.as_string()) : "?");
  return out;
}

bool dock_shows(webdriver::Session& page, std::string_view want) {
  for (const std::string& line : dock_lines(page))
    if (line.find(want) != std::string::npos) return true;
  return false;
}

webdriver::Result<void> type_in_dock(webdriver::Session& page, std::string_view text) {
  auto field = page.find("#shell-screens .shell-screen:not([hidden]) .xterm-helper-textarea");
  if (!field) return std::unexpected(field.error());
  return page.send_keys(*field, text);
}

// The agent's record as the workspace holds it, its `key` member ("" when none).
std::string agent_field(webdriver::Session& page, std::string_view agent_id, std::string_view key) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:agents|workspace_load', {}).then((w) => {
  for (const p of w.projects || []) for (const a of p.agents || []) if (a.id === arguments[0]) return done(String(a[arguments[1]] ?? ''));
  done('');
}, (e) => done(''));)",
                                json::Array{json::Value(std::string(agent_id)), json::Value(std::string(key))});
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

std::string listed_runs(webdriver::Session& page, std::string_view agent_id) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:agents|gui_list_commands', { agentId: arguments[0] }).then((l) => done(JSON.stringify(l)), (e) => done(String(e)));)",
                                json::Array{json::Value(std::string(agent_id))});
  return got && got->is_string() ? std::string(got->as_string()) : "?";
}

TEST_F(WindowTest, TheShellDockOpensInTheClonesFolderAndARunWaitingForInputIsShownAnsweredAndDismissed) {
  testing_support::TempDir place{"vantory-page-shell-dock"};
  const fs::path folder = make_repository(place.path());
  Window* window = start(Options{});
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", Millis{90000}));
  auto agent = add_project_and_open_its_agent(page, folder, kStep, Millis{90000});
  ASSERT_TRUE(agent) << agent.error().describe() << "\n" << window->log();
  ASSERT_TRUE(page.wait_for("#shell-dock:not([hidden])", kStep));

  // Shell, pwd: the agent's clone
  ASSERT_TRUE(click_in_list(page, "#shell-toggle"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return dock_shows(page, "#") || dock_shows(page, "$"); },
                              kStep, "the shell's prompt in the dock"))
      << lines(dock_lines(page)) << text_of(page, "#shell-error") << window->log();
  const std::string clone = agent_field(page, *agent, "clonePath");
  ASSERT_FALSE(clone.empty());
  ASSERT_TRUE(type_in_dock(page, "pwd"));
  ASSERT_TRUE(type_in_dock(page, webdriver::keys::kEnter));
  auto in_clone = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        // a long path wraps at the screen's edge
        std::string shown;
        for (const std::string& line : dock_lines(page)) shown += line;
        return shown.find("pwd" + clone + "#") != std::string::npos ||
               shown.find("pwd" + fs::weakly_canonical(clone).string() + "#") != std::string::npos;
      },
      kStep, "the clone's path printed by pwd");
  EXPECT_TRUE(in_clone) << in_clone.error().describe() << "\nclone " << clone << "\n" << lines(dock_lines(page));

  // Shift and a drag over a line of the dock: its text on the clipboard, as
  // in the agent's terminal
  ASSERT_TRUE(type_in_dock(page, "echo dockcopy-$((1+1))"));
  ASSERT_TRUE(type_in_dock(page, webdriver::keys::kEnter));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return dock_shows(page, "dockcopy-2"); }, kStep,
                              "the line to copy in the dock"));
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  const std::string dock_screen = "#shell-screens .shell-screen:not([hidden]) .xterm-screen";
  auto row = page.execute(R"(const screen = document.querySelector(arguments[0]);
const lines = [...screen.querySelector('.xterm-rows').children];
const at = lines.findIndex((r) => r.textContent.replace(/\u00a0/g, ' ').startsWith('dockcopy-2'));
if (at < 0) return -1;
const row = lines[at].getBoundingClientRect();
return Math.round(row.top - screen.getBoundingClientRect().top + row.height / 2);)",
                          json::Array{json::Value(dock_screen)});
  ASSERT_TRUE(row && row->is_number() && row->to_number<double>() >= 0) << lines(dock_lines(page));
  const int y = static_cast<int>(row->to_number<double>());
  auto dock = page.find(dock_screen);
  ASSERT_TRUE(dock);
  ASSERT_TRUE(page.drag(*dock, {2, y}, {60, y}, {webdriver::keys::kShift}));
  auto copied = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string text = clipboard_text(page);
        return text.size() >= 3 && std::string("dockcopy-2").starts_with(text);
      },
      kStep, "the dock's selection on the clipboard");
  EXPECT_TRUE(copied) << copied.error().describe() << "\n\"" << clipboard_text(page) << "\"";

  // a plain drag over the same line: tmux's copy mode copies it, and its
  // clipboard escape reaches the desktop's clipboard through the page (the
  // cells a drag begins and ends in are tmux's to choose)
  ASSERT_TRUE(put_on_clipboard(page, "before"));
  ASSERT_TRUE(page.drag(*dock, {2, y}, {60, y}));
  auto tmux_copied = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::string text = clipboard_text(page);
        return text != "before" && text.size() >= 3 && std::string("dockcopy-2").find(text) != std::string::npos;
      },
      kStep, "tmux's copy of the dock's line on the clipboard");
  EXPECT_TRUE(tmux_copied) << tmux_copied.error().describe() << "\n\"" << clipboard_text(page) << "\"\n"
                           << window->log();

  // a run that reads input: listed as waiting, Show brings it into the dock
  auto input = page.find("#run-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "read -p 'your name? ' who; echo \"hello $who\""));
  ASSERT_TRUE(click_in_list(page, "#run-start"));
  auto waiting = page.wait_for("#shell-runs li[data-state=\"needsInput\"] button.show", Millis{60000});
  ASSERT_TRUE(waiting) << waiting.error().describe() << "\n" << content_of(page, "#shell-runs") << "\n"
                       << listed_runs(page, *agent) << window->log();
  ASSERT_TRUE(click_in_list(page, "#shell-runs li[data-state=\"needsInput\"] button.show"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return dock_shows(page, "your name?"); }, kStep,
                              "the run's prompt in the dock"))
      << lines(dock_lines(page)) << text_of(page, "#shell-error");

  // typed: the run finishes, then Dismiss takes it off the list and out of the registry
  ASSERT_TRUE(type_in_dock(page, "Ada"));
  ASSERT_TRUE(type_in_dock(page, webdriver::keys::kEnter));
  auto finished = page.wait_for("#shell-runs li[data-state=\"finished\"] button.dismiss", Millis{60000});
  ASSERT_TRUE(finished) << finished.error().describe() << "\n" << content_of(page, "#shell-runs") << "\n"
                        << listed_runs(page, *agent);
  EXPECT_NE(listed_runs(page, *agent).find("hello Ada"), std::string::npos) << listed_runs(page, *agent);
  EXPECT_NE(content_of(page, "#shell-runs").find("exit 0"), std::string::npos) << content_of(page, "#shell-runs");
  ASSERT_TRUE(click_in_list(page, "#shell-runs li[data-state=\"finished\"] button.dismiss"));
  auto dismissed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#shell-runs li"); },
                                   kStep, "the run off the list");
  EXPECT_TRUE(dismissed) << dismissed.error().describe() << "\n" << content_of(page, "#shell-runs");
  EXPECT_EQ(listed_runs(page, *agent), "[]");
  EXPECT_FALSE(displayed(page, "#shell-error")) << text_of(page, "#shell-error");
  EXPECT_EQ(log_count(*window, R"(ERROR ui\.page\.)"), 0u) << window->log();
}

// The panes of tmux session `name` exactly, one "<window>.<pane id> <pid>" a
// line ("" when there is no such session).
std::string session_panes(const Window& window, std::string_view name) {
  std::istringstream listing(tmux(window, "list-panes -a -F '#{session_name} #{window_index}.#{pane_id} #{pane_pid}'"));
  std::string out;
  for (std::string line; std::getline(listing, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(0, space) == name) out += line.substr(space + 1) + "\n";
  }
  return out;
}

// The pid of the tmux client attached to session `name` exactly, or -1.
pid_t client_of(const Window& window, std::string_view name) {
  std::istringstream listing(tmux(window, "list-clients -F '#{client_pid} #{client_session}'"));
  for (std::string line; std::getline(listing, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(space + 1) == name)
      return static_cast<pid_t>(std::stol(line.substr(0, space)));
  }
  return -1;
}

// The agent's own tmux session ends from outside while its shell session
// ("-shell", whose name begins with the agent's) lives, and Split right is
// clicked before the view has heard of the end: the split is refused in
// words where it was clicked and the shell session keeps its panes. (tmux
// takes a bare session name for a unique prefix of one, so a split aimed at
// the agent's session by its bare name lands in the shell session.) The
// view's tmux client is held stopped over the end, so that the page still
// shows the terminal attached when the click comes, as it does for the
// moment the client takes to go.
TEST_F(WindowTest, ASplitAfterTheAgentsSessionEndedIsRefusedInWordsAndTheShellSessionIsUntouched) {
  testing_support::TempDir place{"vantory-page-terminal-ended"};
  Window* window = start(seeded(make_repository(place.path())));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));
  ASSERT_TRUE(open_by_click(page, "pt-a1"));
  auto prompt = page.wait_until([&]() -> webdriver::Result<bool> { return shows_line(page, "pane>"); }, kStep,
                                "the shell's prompt on the screen");
  ASSERT_TRUE(prompt) << prompt.error().describe() << "\n" << lines(screen_lines(page)) << window->log();
  ASSERT_TRUE(page.wait_for("#terminal-split-right[aria-disabled=\"false\"]", kStep));

  // the agent's shell session, as the shell dock opens it
  const std::string agent_session = "vantory-pt-pt-a1";
  const std::string shell_session = agent_session + "-shell";
  auto shell = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:agents|gui_open_shell', { projectId: 'pt', agentId: 'pt-a1', rows: 24, cols: 80 })
  .then((k) => done(String(k)), (e) => done('refused: ' + String(e)));)");
  ASSERT_TRUE(shell && shell->is_string()) << (shell ? json::compact(*shell) : shell.error().describe());
  ASSERT_EQ(shell->as_string(), "gui-shell:pt-a1") << window->log();
  const std::string shell_panes = session_panes(*window, shell_session);
  ASSERT_FALSE(shell_panes.empty()) << tmux(*window, "list-sessions");
  ASSERT_FALSE(session_panes(*window, agent_session).empty()) << tmux(*window, "list-sessions");

  // the view's client held; the agent's session ended from outside
  const pid_t client = client_of(*window, agent_session);
  ASSERT_GT(client, 0) << tmux(*window, "list-clients -F '#{client_pid} #{client_session}'");
  ASSERT_TRUE(testing_support::stop_process(client));
  struct Resume {
    pid_t pid;
    void now() {
      if (pid > 0) ::kill(pid, SIGCONT);
      pid = -1;
    }
    ~Resume() { now(); }
  } resume{client};
  const std::string exact = "=" + agent_session;
  tmux(*window, "kill-session -t " + sh_quote(std::string_view(exact)));
  ASSERT_TRUE(session_panes(*window, agent_session).empty()) << tmux(*window, "list-sessions");
  ASSERT_EQ(attribute_of(page, "#terminal-split-right", "aria-disabled"), "false");

  // Split right: refused in words in the view, the shell session as it was
  ASSERT_TRUE(click_in_list(page, "#terminal-split-right"));
  const std::string refusal = "the agent's terminal session has ended: attach it again to split it";
  auto refused = page.wait_for_text("#terminal-error", refusal, kStep);
  EXPECT_TRUE(refused) << refused.error().describe() << "\n" << text_of(page, "#terminal-error") << "\n"
                       << window->log();
  EXPECT_EQ(session_panes(*window, shell_session), shell_panes) << tmux(*window, "list-sessions");
  EXPECT_TRUE(session_panes(*window, agent_session).empty()) << tmux(*window, "list-sessions");

  // the client let go: the view says the terminal ended and keeps the refusal
  resume.now();
  auto ended = page.wait_until(
      [&]() -> webdriver::Result<bool> { return text_of(page, "#terminal-status").starts_with("The terminal ended"); },
      kStep, "the view told of the end");
  EXPECT_TRUE(ended) << text_of(page, "#terminal-status") << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#terminal-error"), refusal);
  EXPECT_EQ(attribute_of(page, "#terminal-split-right", "aria-disabled"), "true");
  EXPECT_EQ(session_panes(*window, shell_session), shell_panes) << tmux(*window, "list-sessions");
  EXPECT_EQ(log_count(*window, R"(ERROR ui\.page\.)"), 0u) << window->log();
}

}  // namespace
}  // namespace window_test::terminal_test
