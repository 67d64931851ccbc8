// The command authority: for every command a page may invoke, from which
// kind of page, window and webview, and which scopes go with it; and the
// gate every call passes before any handler runs. Built once from constant
// data with the application context; read-only afterwards, so lookups take
// no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/glob.hpp"
#include "app/context/permissions.hpp"

namespace app_context {

// Where a call comes from: one of the application's own pages (local), or
// another page with its URL (remote).
struct Origin {
  bool local = false;
  std::string url;  // the calling page's URL
};

// One permission's admission of one command.
struct Grant {
  bool local = true;                              // execution context: local pages (else remote)
  std::optional<Glob> remote_url;                 // the URL pattern of a remote grant
  std::vector<Glob> windows;                      // matched against the calling window's label
  std::vector<Glob> webviews;                     // matched against the calling webview's label
  std::optional<std::uint64_t> scope_id;          // a key into the command scopes
};

// Allow and deny lists of JSON values (as compact JSON text) whose meaning
// the owning module defines.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

class Authority {
 public:
  // The table of this application: 302 keys holding 303 grants, no denials,
  // no command scopes, the opener's global scope, the shell flag off.
  // `manifests` (the agents plug-in's and the shell's own) is moved in.
  static Authority build(std::map<std::string, Manifest, std::less<>> manifests);

  // The grants that admit a call, in table order; empty when none does.
  std::vector<const Grant*> resolve(std::string_view key, std::string_view window, std::string_view webview,
                                    const Origin& origin) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, Scope, std::less<>>& global_scopes() const { return global_scopes_; }
  // The module's global scope, null when it has none.
  const Scope* global_scope(std::string_view module) const;
  bool desktop_shell_checked() const { return desktop_shell_checked_; }
  const std::map<std::string, Manifest, std::less<>>& manifests() const { return manifests_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;  // command key -> grants
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;   // empty
  std::map<std::uint64_t, Scope> command_scopes_;                    // empty
  std::map<std::string, Scope, std::less<>> global_scopes_;         // "opener" only
  bool desktop_shell_checked_ = false;  // the shell's own commands are not looked up
  std::map<std::string, Manifest, std::less<>> manifests_;          // not consulted by the gate
};

// The gate's verdict on one call.
struct GateVerdict {
  bool admitted = false;
  std::string error;    // "Command <name> not allowed by ACL" when refused
  std::string module;   // "agents" of "plugin:agents|x"; empty for a shell command
  std::string command;  // "x"; the whole name for a shell command
  std::vector<const Grant*> grants;
};

// Checks one call by its name as invoked: a "plugin:<module>|<command>"
// name is refused without a grant; a bare name (the shell's own command) is
// admitted from a local page without a look-up and refused from a remote one.
GateVerdict gate(const Authority& authority, std::string_view name, std::string_view window,
                 std::string_view webview, const Origin& origin);

// One of the shell's own modules (a built-in command group or a plug-in)
// with those of its commands the table admits, in name order.
struct ModuleCommands {
  std::string_view module;
  std::span<const std::string_view> commands;
};

// The shell's modules whose commands the table admits, by module name: 12
// modules, 106 commands (the agents plug-in's are agents_commands()). The
// app group's "shell_version" answers the shell's own version.
std::span<const ModuleCommands> shell_module_commands();

// The map of plug-in manifests: "agents" (agents_manifest()), the nine
// built-in groups, the five plug-ins (clipboard-manager, dialog, opener,
// updater, window-state) and "core" (the shell's own commands, no
// permissions); 16 entries. Each module's manifest holds an allow permission
// for each command the table admits of it.
std::map<std::string, Manifest, std::less<>> plugin_manifests();

// Whether a page URL is one of the application's own: the scheme "vantory"
// (registered with the shell; the embedded interface is served as
// "vantory://localhost/"), or, in a development build, the scheme, host and
// port of the development URL.
bool is_local_url(std::string_view url);
// The same as a build with or without development mode would answer.
bool is_local_url(std::string_view url, bool development_build);

}  // namespace app_context
