// What the window's tests read of the page and lay out around it, shared by
// the test programs: looks at the page taken in one script each (several
// parts, the Providers part among them, are built anew on every change, so
// an element found by one call may be gone by the next), the
// project folder a person adds, and the engine's processes in the keeper's
// panes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/webdriver.hpp"
#include "tests/window/window.hpp"

namespace window_test {

// What the first element `css` finds shows, read in one script: `what` is
// "text" (as the style shows it, its case and all), "content" (as written),
// "displayed" or "enabled" ("true"/"false"), else the attribute of that
// name. "" when nothing matches, which no check waits for; a script the
// driver refuses fails the test (and answers "").
std::string read_in_page(webdriver::Session& page, std::string_view css, std::string_view what);

inline std::string text_of(webdriver::Session& page, std::string_view css) { return read_in_page(page, css, "text"); }
inline std::string content_of(webdriver::Session& page, std::string_view css) {
  return read_in_page(page, css, "content");
}
inline std::string attribute_of(webdriver::Session& page, std::string_view css, std::string_view name) {
  return read_in_page(page, css, name);
}
inline bool displayed(webdriver::Session& page, std::string_view css) {
  return read_in_page(page, css, "displayed") == "true";
}
inline bool enabled(webdriver::Session& page, std::string_view css) {
  return read_in_page(page, css, "enabled") == "true";
}

// Clicks what `css` finds in a part that is built anew on every change (the
// Providers and Disk parts, the dialogs): an element found just before a
// redraw is gone by the click, and is looked for again (ten times at most).
// The side list and the Hosts part keep their rows' elements, so a click in
// them needs no second look (click_once).
webdriver::Result<void> click_in_list(webdriver::Session& page, std::string_view css);

// Clicks what `css` finds, once, as a person does: once it has stopped
// moving (lines still loading into the parts above would move it under the
// click), and the parts it is used in keep a control's element across their
// redraws, so the click is never lost and is never made again. A refused click's error says where the element
// lay and what was at its centre.
webdriver::Result<void> click_once(webdriver::Session& page, std::string_view css);

// Waits for the Hosts part to have its hosts and their facts (the list's
// aria-busy "false"): until then lines still come into the hosts' rows and
// move the buttons below them, so a click could land where a button was.
webdriver::Result<void> wait_hosts_loaded(webdriver::Session& page, Millis limit);

// Waits for the side column's parts above its foot to have what the start
// loads into them: each provider's status (its line grows by its buttons)
// and the hosts with their facts. Until then the Settings and Disk summaries
// move down, and a click found at a summary's place can land on the one
// above it.
webdriver::Result<void> wait_side_loaded(webdriver::Session& page, Millis limit);

// Clicks the agent's row once and waits (ten seconds) for its row to be the
// open one (aria-current) with its conversation or its Terminal view shown.
// The side list keeps a row's button while other agents stream, so the
// first click is the one that opens it; the row is awaited first.
webdriver::Result<void> open_by_click(webdriver::Session& page, std::string_view agent_id);

// The agent buttons' ids, in the side list's order.
std::vector<std::string> listed_agent_ids(webdriver::Session& page);

// Waits for an agent's open to end with the composer ready: the conversation
// shown, "Opening…" gone and the input enabled.
webdriver::Result<void> wait_open_finished(webdriver::Session& page, Millis limit);

// Types `path` into the project field and presses Enter, as a person adds a
// project.
webdriver::Result<void> type_project(webdriver::Session& page, std::string_view path);

// Types `text` into the Browser pane's address field in place of what it
// holds, emptied as a person's deletion would (an input event: a value a
// script sets alone is no typing, and the field goes back to the view's
// address at its next draw), and enters it.
webdriver::Result<void> type_browser_address(webdriver::Session& page, std::string_view text);

// Adds `folder` as a project as a person does, waits for its first agent
// in the side list and opens it until the composer is ready: the agent's id.
webdriver::Result<std::string> add_project_and_open_its_agent(webdriver::Session& page, const fs::path& folder,
                                                             Millis step, Millis open);

// In a window just opened: waits for the engine's badge to say ready within
// `ready`, then adds `folder` and opens its first agent: the agent's id, or
// what went wrong with what the page and the program's log say.
std::expected<std::string, std::string> open_first_agent(Window& window, const fs::path& folder, Millis ready,
                                                         Millis step, Millis open);

// Waits for the engine badge's kind ("ready", "connecting", ...).
webdriver::Result<void> wait_for_badge(webdriver::Session& page, std::string_view kind, Millis limit);

// A project folder as a person has one: `under`/shop, a git repository with
// a commit, pushed to a bare origin beside it (`under`/origin.git). A
// folder that could not be made fails the test.
fs::path make_repository(const fs::path& under);

// Writes `bin`/`name`: a /bin/sh script that exports `settings` and execs
// `program`, as a person's install puts a CLI on the login shell's PATH.
void write_command(const fs::path& bin, const std::string& name, const fs::path& program,
                   const std::map<std::string, std::string>& settings);

// A window whose HOME has `fake_codex` as `codex` on its path (replying
// "ok"), signed in with an API key.
Options signed_in_fake_codex(const fs::path& fake_codex);

// Adds an agent of `kind` to the project, picked beside Add agent as a
// person picks it, each step awaited up to `step`; answers its id ("" when
// none was listed).
std::string add_agent(webdriver::Session& page, const std::string& project_id, const std::string& kind, Millis step);

// Once the engine is ready (within `engine_ready`): the project at `folder`
// added from the page, then a Codex agent beside its first agent; the Codex
// agent's id, or "" (the test has failed then).
std::string add_codex_in_new_project(Window& window, const fs::path& folder, Millis engine_ready, Millis step);

// A process seen in /proc: its pid, arguments and environment.
struct ProcessSeen {
  pid_t pid = -1;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};
// The process whose command line holds `needle`; none when no process has it.
std::optional<ProcessSeen> process_with_arg(std::string_view needle);

// The Codex child whose arguments name `endpoint` (the agent's path on the
// application's loopback browser server): it starts after the agent's view
// has opened, once the server is bound. None when it did not within `limit`.
std::optional<ProcessSeen> wait_for_browser_child(webdriver::Session& page, Window& window,
                                                  const std::string& endpoint, Millis limit);

// The desktop's handler of https addresses in the window's HOME: a program
// that appends each address it is given to <home>/opened (for
// `Options::prepare`).
void put_url_recorder(const fs::path& home);

// The engine's processes in the keeper's panes (the pane's own process or
// one below it): the program installed as the engines directory's
// "vantory-engine-<build>-<hash>"; processes an engine forked are not
// counted.
std::vector<pid_t> engine_processes(const Window& window);

// The strings a script answers (an array of them), read in one script;
// nothing when it answers anything else.
std::vector<std::string> strings_in_page(webdriver::Session& page, std::string_view script);

// The past-session search's results as listed, each item's text.
std::vector<std::string> history_results_shown(webdriver::Session& page);

// Types `text` into the past-session search field, emptied first.
webdriver::Result<void> search_history(webdriver::Session& page, std::string_view text);

// The loopback SSH host of a window: the program's ssh (~/.local/bin stays
// first on its login shell's PATH) points into a folder of the test's, where
// the host's wrapper goes once the host runs, since the host is made after
// the window, inside the window's network namespace.
class HostSshLink {
 public:
  // The link to put at the HOME's ~/.local/bin/ssh (from Options::prepare).
  fs::path target() const { return dir_.path() / "ssh"; }
  // Points the link at the running host's ssh wrapper.
  void to_host(const fs::path& sshd_scratch) const;

 private:
  testing_support::TempDir dir_{"vantory-window-ssh"};
};

// The conversation's rows as the window shows them, in order: "you: <text>"
// (with " [<send state>]" when `with_send_state` and the row shows one),
// "assistant: <text>", "prompt: <question>", "notice: <text>".
std::vector<std::string> rows_shown(webdriver::Session& page, bool with_send_state = false);

// The list one item a line, for a failure's message.
std::string lines(const std::vector<std::string>& list);

// A 24 × 16 opaque red PNG, the image the tests paste.
extern const std::string_view kPastedPng;

// xclip serving a PNG file on the display's clipboard until it is ended.
class ClipboardImage {
 public:
  explicit ClipboardImage(const fs::path& png);
  ~ClipboardImage();
  ClipboardImage(const ClipboardImage&) = delete;
  ClipboardImage& operator=(const ClipboardImage&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace window_test
