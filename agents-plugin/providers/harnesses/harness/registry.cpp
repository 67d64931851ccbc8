// Lookup of the harnesses, the effort and mode checks, the shared default
// bodies of the interface and the house rules text.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/modes.hpp"
#include "agents-plugin/workspace_store/workspace/defaults.hpp"

namespace harness {

// Maps an agent kind or a harness name to one of three shared harness objects, checks effort and
// mode ids against the rows that object lists, and builds the house rules text for a launch. The
// lookups return references or pointers to the shared instances, so callers compare addresses and
// free nothing. The checks come in two forms: a yes or no answer, or a replacement id taken from
// the harness when the asked one is not listed. The member bodies here are what a harness gets
// when it does not override them. The house rules are put together in a fixed order of sections,
// some of which depend on the launch input.
std::string Harness::permission_wire_mode(std::string_view mode) const { return std::string(mode); }

// Ignores the second argument, so a harness whose payload depends on it has to override this.
std::string Harness::permission_live_payload(std::string_view mode, std::span<const std::string>) const {
  return std::string(mode);
}

// An empty list stands for no roots at all; path and style are not looked at.
std::vector<std::string> Harness::permission_live_roots(std::string_view, const std::filesystem::path&,
                                                        std::optional<transport::PathStyle>) const {
  return {};
}

// Answers unknown rather than claiming that a credential is there or absent, since the directory
// is not read.
Credential Harness::credential_in_home(const std::filesystem::path&) const { return Credential::unknown; }

// Ends the line with name(), so one body serves all harnesses and the text differs by the harness
// asked.
std::string Harness::daemon_too_old_log(std::string_view agent, std::string_view host) const {
  return fmt::format("[vantory] WARN gui.harness_daemon_too_old agent={} host={} harness={}", agent, host, name());
}

// Total: a kind without a harness of its own still gets one. The switch has no default label, so a
// compiler can warn when a new enumerator is not handled here.
const Harness& for_kind(workspace::AgentKind kind) {
  switch (kind) {
    case workspace::AgentKind::codex:
      return codex::instance();
    case workspace::AgentKind::muse:
      return muse::instance();
    case workspace::AgentKind::claude:
    case workspace::AgentKind::unknown:
      break;
  }
  return claude::instance();
}

// Exact, case-sensitive match: "Claude" or "" gives null, unlike for_kind, which falls back to
// Claude. Callers must check the result.
const Harness* for_name(std::string_view name) {
  for (const Harness* h : {&claude::instance(), &codex::instance(), &muse::instance()})
    if (h->name() == name) return h;
  return nullptr;
}

bool is_listed_mode(const Harness& harness, std::string_view mode) {
  const auto modes = harness.permission_modes();
  return std::any_of(modes.begin(), modes.end(), [&](const ModeRow& row) { return row.id == mode; });
}

// An unlisted mode gives nullopt before the harness is asked, so permission_surviving_restart sees
// listed modes only when called from here.
std::optional<std::string> mode_after_restart(workspace::AgentKind kind, std::string_view mode) {
  const Harness& h = for_kind(kind);
  if (!is_listed_mode(h, mode)) return std::nullopt;
  return h.permission_surviving_restart(mode);
}

bool effort_is_listed(const Harness& harness, std::string_view effort) {
  // "default" passes for any harness although it need not be a row; listed_effort_or_default has
  // no such exception and resolves it to a concrete effort.
  if (effort == "default") return true;
  const auto efforts = harness.efforts();
  return std::any_of(efforts.begin(), efforts.end(), [&](const EffortRow& row) { return row.id == effort; });
}

// The stored effort is kept when the harness lists it, otherwise "default" replaces it: "minimal"
// stored for opus becomes "default" under claude. With an unknown harness name there is no table
// to check against, so the stored value goes back unchanged.
std::string effort_for_model(std::string_view harness_name, std::string_view model,
                             const workspace::AgentDefaults& defaults) {
  std::string effort = workspace::default_effort_for(defaults, harness_name, model);
  const Harness* h = for_name(harness_name);
  if (h == nullptr || effort_is_listed(*h, effort)) return effort;
  return "default";
}

// Unlike effort_for_model, the replacement depends on the model: "turbo" for codex with luna gives
// "max".
std::string listed_effort_or_default(const Harness& harness, std::string_view model, std::string_view effort) {
  for (const EffortRow& row : harness.efforts())
    if (row.id == effort) return std::string(row.id);
  return std::string(harness.default_effort_for(model));
}

// Falls back to fallback_permission_mode, which may differ from the default mode: codex starts
// from "autonomous" but an unlisted "plan" becomes "ask".
std::string listed_mode_or_fallback(const Harness& harness, std::string_view mode) {
  for (const ModeRow& row : harness.permission_modes())
    if (row.id == mode) return std::string(row.id);
  return std::string(harness.fallback_permission_mode());
}

namespace {

// The buffer holds eight digits, so callers must pass no longer number; a port needs at most five.
// to_chars writes no terminator, hence the append by range.
void append_number(std::string& text, unsigned n) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  text.append(digits, end);
}

// Ends in a space because both callers continue with a sentence on the same line.
void identity(std::string& text, const LaunchInput& input) {
  text += "IDENTITY: You are agent `";
  text += input.agent_id;
  text += "` on project `";
  text += input.project_id;
  text += "` (also exposed as the $VANTORY_AGENT_ID and $VANTORY_PROJECT_ID environment variables). ";
}

}  // namespace

// Built by appending: the text goes into every launch line.
std::string house_rules(const LaunchInput& input) {
  const unsigned base = input.port_base;
  // The sum is taken in unsigned, so it cannot wrap to 0 before the cap applies: 4100 gives 4101,
  // while 65535 gives 65536 and is cut back to 65535, the same port as the base.
  const unsigned second = std::min<unsigned>(base + 1, std::numeric_limits<std::uint16_t>::max());
  std::string text;
  // An estimate that saves reallocations; a longer text still fits, as the string grows.
  text.reserve(2560 + input.agent_id.size() + input.project_id.size() +
               (input.remote_host ? 320 + input.remote_host->size() : 0));
  if (input.isolated) {
    text +=
        "You are one of several concurrent agents in Vantory, each working in its own isolated copy-on-write "
        "clone of this project. Follow these house rules so you never collide with the other agents:\n\n";
    identity(text, input);
    text +=
        "The files you edit live only in your clone; reconcile your work with the rest of the team through the "
        "normal git / pull-request workflow.";
  } else {
    text +=
        "You are one of several concurrent agents in Vantory. Follow these house rules so you never collide with "
        "the other agents:\n\n";
    identity(text, input);
    text +=
        "You share this real project folder with the user and other agents \u2014 there is no isolation and no PR "
        "safety net; your edits are immediately live. Stay strictly within the files and scope you were asked to "
        "change; do NOT do broad unrequested sweeps (mass refactors, reformatting, renames). The human coordinates "
        "who works on what.";
  }
  text += "\n\nPORTS: Whenever you start a server or bind a port, base it on ";
  append_number(text, base);
  text += " (also in $VANTORY_PORT_BASE) \u2014 e.g. your dev server on ";
  append_number(text, base);
  text += ", a second service on ";
  append_number(text, second);
  text += ". Never hardcode a shared port like 3000.";
  text +=
      "\n\nDATABASE: The shared dev database is fine for reads and for inserting your own rows. For any "
      "destructive or structural work (migrations, TRUNCATE, schema resets) create your own database first with "
      "`createdb --template app_dev app_$VANTORY_AGENT_ID` and point your app at it. Write the migration file as "
      "usual and reconcile it via your pull request; applying it to the shared database is a separate, "
      "deliberate step you do NOT perform here.";
  text +=
      "\n\nINTERRUPTIONS: When the user sends a message mid-task, don't abandon the current work. Decide which "
      "order costs less \u2014 pause, handle the message, then resume; or finish the step in progress and handle "
      "it right after. Mention which in plain words (e.g. \"I'll do this first, then get back to X\"); don't name "
      "or quote this rule. A constraint on one reply (\"just answer yes or no\") binds that reply, not the task.";
  // Depends on the optional holding a value, not on the label's content. The section sits between
  // INTERRUPTIONS and SHOWING FILES, and the tests compare that order exactly.
  if (input.remote_host) {
    text += "\n\nREMOTE HOST: This shell runs on the user's remote host `";
    text += *input.remote_host;
    text +=
        "` \u2014 their laptop, not this box, may be off or disconnected right now. Do not assume paths or tools "
        "outside what you can see here; if you start a server, it binds on this box, not the user's machine.";
  }
  text +=
      "\n\nSHOWING FILES: Vantory itself never displays SendUserFile attachments (they reach only the user's "
      "other devices), so never tell the user to look for a file card in this thread. To show a file here, write "
      "it INSIDE your working folder and name its path in backticks (e.g. `tmp/report.html`) \u2014 a file under "
      "`/tmp` or anywhere else outside the folder draws a link that cannot open. In the chat pane an `.html` path "
      "written that way is a link that opens the page in the browser beside the thread, even when this shell "
      "runs on a remote host.";
  return text;
}

}  // namespace harness
