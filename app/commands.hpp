// The shell's own commands, called by bare name from the application's own
// pages: a log line from the page, build information, revealing the calling
// window, a placeholder status, and the settings and update commands, whose
// bodies are SettingsHooks'. Arguments are the JSON object of the call; a
// missing or mistyped one is refused before any body runs with
// "invalid args `<key>` for command `<command>`: <reason>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/api/app.hpp"
#include "app/settings_hooks.hpp"

namespace app_context {
struct SemVer;
}

namespace shell {

// Handles `call` when it names one of the shell's eleven commands (matched
// exactly) and answers it, now or later; answers false, leaving the call
// untouched, for any other name. Called on the page-call thread.
bool shell_invoke_handler(api::App& app, SettingsHooks& hooks, api::Invocation& call);

// Whether `name` is one of the eleven.
bool is_shell_command(std::string_view name);

// ---- the pieces, for their tests ----

// "[vantory] <LEVEL> ui.<event>[ <detail>]": LEVEL is the level in upper case
// when that is WARN, ERROR or DEBUG, else INFO; event and detail log-safe.
std::string page_log_line(std::string_view level, std::string_view event, std::string_view detail);

// Whether the version's build metadata (after the first "+") has the
// dot-separated identifier "local".
bool is_local_build(std::string_view version);

// "1.2.3", "1.2.3-rc.1+local".
std::string version_text(const app_context::SemVer& version);

// The answer of shell_app_info as compact JSON.
std::string app_info_json(std::string_view version, std::string_view commit);

}  // namespace shell
