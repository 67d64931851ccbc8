// The agents plug-in's command list and its permission manifest: for each of
// its 196 commands one permission that allows it and one that denies it, and
// the default set of every allow permission. The command list is the one list
// of these names: the manifest, the authority and the plug-in's dispatcher
// all take it from here.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// The 196 commands, in the default set's order (workspace_load first,
// firstrun_log last).
std::span<const std::string_view> agents_commands();

struct Permission {
  std::string identifier;           // "allow-agent-add", "deny-agent-add"
  std::vector<std::string> allow;   // commands it allows
  std::vector<std::string> deny;    // commands it denies
  // description, version, scopes and platforms: absent for every permission here
};

struct PermissionSet {
  std::string identifier;                // "default"
  std::string description;               // present and empty
  std::vector<std::string> permissions;  // identifiers, in order
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // by identifier
  std::map<std::string, PermissionSet, std::less<>> sets;      // named sets: none here
  bool has_global_scope_schema = false;
};

// The agents plug-in's manifest, derived from the command list.
Manifest agents_manifest();

// "allow-" or "deny-" followed by the command with every "_" made "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

}  // namespace app_context
