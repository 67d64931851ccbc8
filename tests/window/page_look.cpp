/*
 * Drives the application's page through a WebDriver session and prepares the files, programs and
 * repositories its tests run against. An input, such as a typed project path or a clicked agent
 * row, is followed by a wait that polls the DOM for its effect, so the longer flows go from the
 * engine badge to the project, the agent's row and its finished open. Errors travel back as
 * results, while some helpers record a test failure themselves or answer with an empty value. A
 * last group looks outside the page: at /proc for running processes, and at the X clipboard
 * through a child program.
 */
#include "tests/window/page_look.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"

namespace window_test {

// `what` is one of four words (text, content, displayed, enabled) or else an attribute's name.
// "text" is innerText, which leaves out what is not rendered; "content" is textContent, which
// includes it. The two state words answer with the strings "true" and "false", not with booleans.
std::string read_in_page(webdriver::Session& page, std::string_view css, std::string_view what) {
  auto got = page.execute(
      "const e = document.querySelector(arguments[0]); if (!e) return null;"
      "const what = arguments[1];"
      "if (what === 'text') return e.innerText; if (what === 'content') return e.textContent;"
      "if (what === 'displayed') return String(!e.hidden && e.getClientRects().length > 0);"
      "if (what === 'enabled') return String(!e.disabled);"
      "return e.getAttribute(what);",
      json::Array{json::Value(css), json::Value(what)});
  // A refused script (a session gone, a page not answering) is not "nothing
  // matches": the test fails with what the driver said.
  if (!got) {
    // ADD_FAILURE does not stop the test, so the caller carries on with the empty string.
    ADD_FAILURE() << "reading " << what << " of " << css << " in the page: " << got.error().describe();
    return "";
  }
  // The script gives null both for no matching element and for an absent attribute. Both become
  // "", the same as an attribute that is present but empty.
  return got->is_string() ? std::string(got->as_string()) : "";
}

// A list redrawn between the find and the click leaves the found element stale, so each attempt
// finds it anew. Any other outcome, success or a different error, ends the loop at once; after ten
// stale attempts the last stale error is returned.
webdriver::Result<void> click_in_list(webdriver::Session& page, std::string_view css) {
  webdriver::Result<void> clicked;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto element = page.find(css);
    if (!element) return std::unexpected(element.error());
    clicked = page.click(*element);
    if (clicked || clicked.error().code != "stale element reference") break;
  }
  return clicked;
}

namespace {

// Waits (in the page, 5 s at most) until the element of `css` has kept its
// place for ten looks 16 ms apart: a line that comes into a part above it
// meanwhile (a status loaded, a state's words growing a line) would move it
// between the click's look and its landing, and the click would press what
// moved under it.
webdriver::Result<void> wait_still(webdriver::Session& page, std::string_view css) {
  // The driver appends its callback as the last argument, which is why `done` follows `css`. The
  // first look differs from the empty `last` and leaves the count at 0, so ten equal looks after
  // it take about 160 ms, and any change of place or size starts the count over. An absent element
  // reads 'gone' each time and counts as still too; the caller's find then reports it.
  auto still = page.execute_async(R"(
    const [css, done] = arguments;
    const until = performance.now() + 5000;
    let last = '';
    let looks = 0;
    const look = () => {
      const e = document.querySelector(css);
      const r = e ? e.getBoundingClientRect() : null;
      const now = r ? `${r.left},${r.top},${r.width},${r.height}` : 'gone';
      looks = now === last ? looks + 1 : 0;
      last = now;
      if (looks >= 10 || performance.now() > until) done(looks >= 10);
      else setTimeout(look, 16);
    };
    look();
  )", json::Array{json::Value(css)});
  // Only a script that could not run is an error. An element still moving when the time is up is
  // clicked all the same.
  if (!still) return std::unexpected(still.error());
  return {};
}

}  // namespace

// Clicks a single time with no second try, unlike click_in_list: an element replaced after the
// find comes back as an error. A refused click's error also tells where the element lay and what
// was at its centre, which shows an element covering it.
webdriver::Result<void> click_once(webdriver::Session& page, std::string_view css) {
  if (auto still = wait_still(page, css); !still) return still;
  auto element = page.find(css);
  if (!element) return std::unexpected(element.error());
  auto clicked = page.click(*element);
  if (clicked) return {};
  // where the element lay when the click was refused, for the failure's message
  auto where = page.execute(R"(
    const b = document.querySelector(arguments[0]);
    if (!b) return 'gone';
    const r = b.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return `rect ${r.left},${r.top} ${r.width}x${r.height} in ${window.innerWidth}x${window.innerHeight},` +
      ` at its centre ${at ? at.tagName + '#' + at.id + '.' + at.className : 'nothing'}, connected ${b.isConnected}`;
  )", json::Array{json::Value(css)});
  // The copy keeps the driver's error code, so callers can still tell errors apart by it; only the
  // message grows. When the look itself failed, "?" stands in for the place.
  webdriver::Error error = clicked.error();
  error.message += " (" + std::string(css) + ": " +
                   (where && where->is_string() ? std::string(where->as_string()) : "?") + ")";
  return std::unexpected(error);
}

webdriver::Result<void> wait_hosts_loaded(webdriver::Session& page, Millis limit) {
  return page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#host-list", "aria-busy") == "false"; }, limit,
      "the hosts and their facts loaded");
}

// Waits for both parts in one script, so they are seen loaded at the same moment.
webdriver::Result<void> wait_side_loaded(webdriver::Session& page, Millis limit) {
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        // The length check is needed because every() is true for an empty list, which would pass
        // before any provider is drawn. The presence of data-installed is what counts, whatever
        // its value: a provider reported as not installed is loaded too.
        auto done = page.execute(R"(
          const lines = [...document.querySelectorAll('#providers li.provider')];
          return lines.length > 0 && lines.every((l) => l.dataset.installed !== undefined) &&
            document.getElementById('host-list').getAttribute('aria-busy') === 'false';
        )");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      limit, "the providers' statuses and the hosts loaded");
}

// Success means the row is current and its conversation or terminal is visible, not that the agent
// is ready for input; wait_open_finished waits for that. The id goes into the selector unescaped,
// so it must be valid within a CSS id.
webdriver::Result<void> open_by_click(webdriver::Session& page, std::string_view agent_id) {
  const std::string row = "#agent-" + std::string(agent_id);
  // the workspace's first draw may come after what the caller awaited (the
  // engine's badge, say)
  if (auto listed = page.wait_for(row, std::chrono::seconds(30)); !listed) return std::unexpected(listed.error());
  if (auto clicked = click_once(page, row); !clicked) return clicked;
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        // The row is looked up again on each poll, so a list redrawn after the click does no harm.
        auto shown_now = page.execute(
            "const row = document.querySelector(arguments[0]);"
            "return !!row && row.getAttribute('aria-current') === 'true' &&"
            " (!document.getElementById('conversation').hidden || !document.getElementById('terminal').hidden);",
            json::Array{json::Value(row)});
        if (!shown_now) return std::unexpected(shown_now.error());
        return shown_now->is_bool() && shown_now->as_bool();
      },
      std::chrono::seconds(10), "the clicked agent's row the open one (" + row + ")");
}

webdriver::Result<void> type_browser_address(webdriver::Session& page, std::string_view text) {
  auto field = page.find("#browser-address");
  if (!field) return std::unexpected(field.error());
  if (auto clicked = page.click(*field); !clicked) return clicked;
  // Setting `value` from a script fires no event by itself, so the input event is sent by hand for
  // the page's listeners to learn that the field is empty.
  if (auto cleared = page.execute("const f = document.getElementById('browser-address'); f.value = ''; "
                                  "f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
      !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto typed = page.send_keys(*field, text); !typed) return typed;
  return page.press({webdriver::keys::kEnter});
}

webdriver::Result<void> type_project(webdriver::Session& page, std::string_view path) {
  auto field = page.find("#project-path");
  if (!field) return std::unexpected(field.error());
  if (auto cleared = page.clear(*field); !cleared) return cleared;
  // Typing focuses the field itself. A click is aimed where the field was
  // drawn, and the parts below it fill in as their answers come and move the
  // form up: a click once landed on the unfiled tasks' Add task under it and
  // opened that dialog. Only with nothing to type is the field clicked.
  if (path.empty()) {
    if (auto clicked = page.click(*field); !clicked) return clicked;
  } else if (auto typed = page.send_keys(*field, path); !typed) {
    return typed;
  }
  // Enter goes to whatever has the focus, so it relies on the typing or the click above having put
  // it in the field.
  return page.press({webdriver::keys::kEnter});
}

webdriver::Result<void> wait_for_badge(webdriver::Session& page, std::string_view kind, Millis limit) {
  return page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#engine-badge", "data-kind") == kind; }, limit,
      std::string("the engine badge ") + std::string(kind));
}

// Ids come in document order. A failed read gives an empty list, the same as a page with no
// agents, so a wait on the list's size sees it as "not yet".
std::vector<std::string> listed_agent_ids(webdriver::Session& page) {
  auto got = page.execute("return [...document.querySelectorAll('#projects button.agent')].map((b) => b.dataset.agent);");
  std::vector<std::string> out;
  if (!got || !got->is_array()) return out;
  for (const json::Value& id : got->as_array()) {
    if (id.is_string()) out.emplace_back(id.as_string());
  }
  return out;
}

// All three conditions must hold at once: the conversation visible, its opening notice hidden and
// the composer enabled. An agent shown in the terminal with the conversation hidden never meets
// them, and the wait runs to its limit.
webdriver::Result<void> wait_open_finished(webdriver::Session& page, Millis limit) {
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto done = page.execute(
            "return !document.getElementById('conversation').hidden &&"
            " document.getElementById('conversation-opening').hidden &&"
            " !document.getElementById('composer-input').disabled;");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      limit, "the agent's open finished");
}

// Needs a page that lists no agents yet: the wait is for exactly one, so an agent already there
// would make it two and time out. `step` bounds the listing and `open` the finish, while the click
// between them keeps open_by_click's own limits.
webdriver::Result<std::string> add_project_and_open_its_agent(webdriver::Session& page, const fs::path& folder,
                                                             Millis step, Millis open) {
  if (auto typed = type_project(page, folder.string()); !typed) return std::unexpected(typed.error());
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, step,
                                "the project's first agent listed");
  if (!listed) return std::unexpected(listed.error());
  std::string agent = listed_agent_ids(page).at(0);
  if (auto clicked = open_by_click(page, agent); !clicked) return std::unexpected(clicked.error());
  if (auto opened = wait_open_finished(page, open); !opened) return std::unexpected(opened.error());
  return agent;
}

// Turns driver errors into plain text with the window's log added, and once the badge was ready
// also with the page's own conversation error.
std::expected<std::string, std::string> open_first_agent(Window& window, const fs::path& folder, Millis ready,
                                                         Millis step, Millis open) {
  webdriver::Session& page = window.page();
  if (auto badge = wait_for_badge(page, "ready", ready); !badge) return std::unexpected(badge.error().describe() + "\n" + window.log());
  auto agent = add_project_and_open_its_agent(page, folder, step, open);
  if (!agent) {
    return std::unexpected(agent.error().describe() + "\n" + content_of(page, "#conversation-error") + "\n" + window.log());
  }
  return *agent;
}

// Writes a shell script that sets the environment and then becomes `program`. Values are quoted
// but keys are not, so a key must be a valid shell variable name. An existing file of that name is
// overwritten.
void write_command(const fs::path& bin, const std::string& name, const fs::path& program,
                   const std::map<std::string, std::string>& settings) {
  using testing_support::sh_quote;
  std::string script = "#!/bin/sh\n";
  for (const auto& [key, value] : settings) script += key + "=" + sh_quote(std::string_view(value)) + "\nexport " + key + "\n";
  // exec replaces the shell, so the process id the caller started belongs to the program itself,
  // and "$@" hands on each argument whole, spaces included.
  script += "exec " + sh_quote(program) + " \"$@\"\n";
  fs::create_directories(bin);
  // The unnamed stream is closed at the end of this statement, so the script is fully written
  // before it is made executable.
  std::ofstream(bin / name, std::ios::binary) << script;
  fs::permissions(bin / name, fs::perms::owner_all);
}

Options signed_in_fake_codex(const fs::path& fake_codex) {
  Options options;
  // `prepare` is stored and called after this function has returned, so the path is captured by
  // value; a reference could dangle.
  options.prepare = [fake_codex](const fs::path& home) {
    write_command(home / ".local/bin", "codex", fake_codex, {{"FAKE_CODEX_REPLY", "ok"}});
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
  };
  return options;
}

// The page does not hand back the new id, so it is found by comparing the list before and after.
// Any failed step returns "" without recording a failure; reporting is left to the caller.
std::string add_agent(webdriver::Session& page, const std::string& project_id, const std::string& kind, Millis step) {
  const std::vector<std::string> before = listed_agent_ids(page);
  const std::string pick = "#agent-kind-of-" + project_id;
  if (!click_in_list(page, pick + " option[value=\"" + kind + "\"]")) return "";
  // The `selected` attribute is awaited, not the select's live value. A user's choice changes only
  // the live value, so the attribute shows that the page itself has taken up the choice.
  auto picked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, pick + " option[selected]", "value") == kind; },
      step, "the provider picked");
  if (!picked) return "";
  if (!click_in_list(page, "#add-agent-" + project_id)) return "";
  auto added = page.wait_until(
      [&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == before.size() + 1; }, step,
      "the new agent listed");
  if (!added) return "";
  for (const std::string& id : listed_agent_ids(page)) {
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  }
  return "";
}

// The project brings a first agent of its own, so the one returned is the second. As in
// add_project_and_open_its_agent, the list must start out empty.
std::string add_codex_in_new_project(Window& window, const fs::path& folder, Millis engine_ready, Millis step) {
  webdriver::Session& page = window.page();
  auto ready = wait_for_badge(page, "ready", engine_ready);
  if (!ready) {
    ADD_FAILURE() << ready.error().describe() << "\n" << window.log();
    return "";
  }
  if (auto typed = type_project(page, folder.string()); !typed) {
    ADD_FAILURE() << typed.error().describe();
    return "";
  }
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, step,
                               "the project's first agent listed");
  if (!first) {
    ADD_FAILURE() << first.error().describe() << "\n" << window.log();
    return "";
  }
  const std::string agent_id = add_agent(page, attribute_of(page, "li.project", "data-project"), "codex", step);
  // add_agent fails silently, so the failure is recorded here, with the projects as shown and the
  // log.
  if (agent_id.empty()) ADD_FAILURE() << text_of(page, "#projects") << "\n" << window.log();
  return agent_id;
}

// Returns the first process, in the directory's order, whose command line contains `needle`, with
// its arguments and environment split up. Kernel threads have an empty command line and match only
// an empty needle.
std::optional<ProcessSeen> process_with_arg(std::string_view needle) {
  using testing_support::slurp;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<ProcessSeen> found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Processes are the entries of /proc named by digits alone; this skips "self", "meminfo" and
    // the like, and keeps std::stol below from meeting a name it cannot parse.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = slurp(fs::path("/proc") / name / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    ProcessSeen seen;
    seen.pid = static_cast<pid_t>(std::stol(name));
    // Arguments are each ended by a NUL. For "ls\0-l\0", six bytes, the first round takes "ls" and
    // moves to 3, the second takes "-l" and moves to 6, the size, so no empty argument is added at
    // the end. Text without a final NUL is taken up to its end.
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      seen.argv.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    const std::string environ = slurp(fs::path("/proc") / name / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      const std::string pair = environ.substr(at, end - at);
      // Splits at the first '=' only, so "A=b=c" gives A the value "b=c". An entry without '=' is
      // left out.
      if (const auto eq = pair.find('='); eq != std::string::npos) seen.env[pair.substr(0, eq)] = pair.substr(eq + 1);
      at = end == std::string::npos ? environ.size() : end + 1;
    }
    found = std::move(seen);
    break;
  }
  ::closedir(proc);
  return found;
}

// The predicate fills `child` as it polls, so the process returned is the very one that ended the
// wait. Running out of time gives nullopt without recording a failure.
std::optional<ProcessSeen> wait_for_browser_child(webdriver::Session& page, Window& window,
                                                  const std::string& endpoint, Millis limit) {
  std::optional<ProcessSeen> child;
  auto started = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        if (window.log().find("INFO browser.mcp.listen port=3028 outcome=bound") == std::string::npos) return false;
        // The closing quote is part of the needle, so an endpoint does not match a longer one that
        // merely begins with it.
        child = process_with_arg("mcp_servers.vantory-browser.url=\"" + endpoint + "\"");
        return child.has_value();
      },
      limit, "the listener bound and the Codex child started");
  if (!started) return std::nullopt;
  return child;
}

// Makes a small script the desktop's default opener for https links under `home`. Each opened
// address becomes one line of "opened" in the HOME the script runs with, so the program under test
// needs that same home.
void put_url_recorder(const fs::path& home) {
  const fs::path program = home / ".local/bin/record-url";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/record-url.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(home / ".config");
  // The handler is named by the desktop entry's file name, so this line and the file written above
  // must change together.
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n";
}

// Builds a working folder with one commit, pushed to a bare repository beside it. The folder is
// returned even when a step failed, since EXPECT_TRUE only records the failure.
fs::path make_repository(const fs::path& under) {
  using testing_support::git_in;
  using testing_support::kGit;
  using testing_support::sh_ok;
  using testing_support::sh_quote;
  const fs::path origin = under / "origin.git";
  const fs::path folder = under / "shop";
  fs::create_directories(folder);
  std::ofstream(folder / "README") << "hello\n";
  // The chain stops at the first command that fails, and the order matters: a branch can be pushed
  // only once it has a commit, and "push origin main" needs that commit to be on a branch called
  // main.
  const bool made = sh_ok(std::string(kGit) + " init -q --bare " + sh_quote(origin)) &&
                    sh_ok(std::string(kGit) + " init -q " + sh_quote(folder)) &&
                    sh_ok(git_in(folder) + "add README") && sh_ok(git_in(folder) + "commit -q -m first") &&
                    sh_ok(git_in(folder) + "remote add origin " + sh_quote(origin)) &&
                    sh_ok(git_in(folder) + "push -q origin main");
  EXPECT_TRUE(made) << "the project folder could not be made in " << under;
  return folder;
}

// Walks down the process tree from the window's engine pids. A process running another program,
// such as a wrapper, is not returned, but its children are looked at.
std::vector<pid_t> engine_processes(const Window& window) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = window.engine_pids();
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::error_code ec;
    // With the error code overload, a process that ended meanwhile sets `ec` instead of throwing.
    // Comparing only the start of the name still matches when Linux adds " (deleted)" to the link
    // of a replaced program.
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename().string().starts_with("vantory-engine")) {
      // an engine's own children are not walked: one it has forked but not
      // yet exec'd (a git or ps it runs) still shows the engine's program
      out.push_back(pid);
      continue;
    }
    for (const pid_t child : testing_support::children_of(pid)) todo.push_back(child);
  }
  return out;
}

// Formats a list for a failure message: {"a", "b"} becomes "\n  a\n  b", so each entry starts on
// its own indented line.
std::string lines(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& line : list) out += "\n  " + line;
  return out.empty() ? " (none)" : out;
}

// The script must return an array. Entries that are not strings are dropped, and a failed script
// looks the same as an empty list.
std::vector<std::string> strings_in_page(webdriver::Session& page, std::string_view script) {
  auto listed = page.execute(script);
  std::vector<std::string> out;
  if (!listed || !listed->is_array()) return out;
  for (const json::Value& line : listed->as_array()) {
    if (line.is_string()) out.emplace_back(line.as_string());
  }
  return out;
}

std::vector<std::string> history_results_shown(webdriver::Session& page) {
  return strings_in_page(
      page, "return [...document.querySelectorAll('#history-results li.history-result')].map((li) => li.textContent);");
}

// Presses no Enter and does not wait for results, so history_results_shown right after it may
// still read the previous ones.
webdriver::Result<void> search_history(webdriver::Session& page, std::string_view text) {
  auto field = page.find("#history-query");
  if (!field) return std::unexpected(field.error());
  if (auto cleared = page.clear(*field); !cleared) return cleared;
  return page.send_keys(*field, text);
}

// The link points at bin/ssh beside the scratch folder: /t/x/sshd leads to /t/x/bin/ssh. A
// trailing slash would make parent_path the scratch folder itself. create_symlink throws when
// something already lies at target().
void HostSshLink::to_host(const fs::path& sshd_scratch) const {
  fs::create_symlink(sshd_scratch.parent_path() / "bin" / "ssh", target());
}

// Gives one string per row, prefixed by its kind, so a test can compare the whole conversation at
// once. With the state asked for, a user's row reads like "you: hi [queued]"; a row without a
// state element gets no brackets. The class checks run in order, and a row matching none of them
// is a notice.
std::vector<std::string> rows_shown(webdriver::Session& page, bool with_send_state) {
  auto got = page.execute(R"(
    const withState = arguments[0];
    return [...document.querySelectorAll('#conversation-rows .entry')].map((e) => {
      if (e.classList.contains('user')) {
        const state = withState ? e.querySelector('.send-state') : null;
        return 'you: ' + e.querySelector('.text').textContent + (state ? ' [' + state.textContent + ']' : '');
      }
      if (e.classList.contains('assistant'))
        return 'assistant: ' + [...e.querySelectorAll('.text')].map((t) => t.textContent).join('');
      if (e.classList.contains('prompt')) return 'prompt: ' + e.querySelector('.prompt-question').textContent;
      return 'notice: ' + e.textContent;
    });
  )",
                          json::Array{json::Value(with_send_state)});
  std::vector<std::string> out;
  if (!got || !got->is_array()) return out;
  for (const json::Value& row : got->as_array()) {
    if (row.is_string()) out.emplace_back(row.as_string());
  }
  return out;
}

namespace {
constexpr unsigned char kPastedPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x18, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x83, 0x46, 0x28, 0xc2, 0x00, 0x00, 0x00, 0x1a, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0x40, 0x15, 0xc4, 0x30, 0x6a, 0xd0, 0xa8, 0x41, 0xa3, 0x06,
    0x8d, 0x1a, 0x44, 0x19, 0x02, 0x00, 0x4a, 0x46, 0x7e, 0x90, 0xa8, 0xff, 0x06, 0x49, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};
}  // namespace

// The length is given explicitly because the data holds zero bytes, at which a view built from a
// plain C string would end. The view owns nothing; the array lives as long as the program.
const std::string_view kPastedPng(reinterpret_cast<const char*>(kPastedPngBytes), sizeof kPastedPngBytes);

// An X selection is served by the process that owns it, so xclip has to keep running for the image
// to stay pasteable. With -quiet it stays in the foreground, so `pid_` is the process that holds
// the clipboard.
ClipboardImage::ClipboardImage(const fs::path& png) {
  const std::string file = png.string();
  const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file.c_str(), nullptr};
  // posix_spawnp returns an error number and leaves the pid unspecified on failure, hence the
  // explicit -1.
  if (::posix_spawnp(&pid_, "xclip", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
}

ClipboardImage::~ClipboardImage() {
  // This guard matters beyond tidiness: kill with -1 signals every process the user may signal,
  // and with 0 the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child, so no zombie is left and xclip has ended by the time the destructor
  // returns.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace window_test
