// The Muse credential check: an API key in META_API_KEY, or Muse's auth file
// (auth.json in ${XDG_CONFIG_HOME:-$HOME/.config}/muse). The check works on a
// snapshot of the three variables so that callers and tests can pass their own.
//
// The key's value is only tested for emptiness: nothing here logs it or
// hands it on.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace muse_login {

// XDG_CONFIG_HOME, HOME and META_API_KEY of an environment, by name; a
// variable is present when it is set and valid UTF-8.
using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

// The three variables of this process's environment, read now.
EnvSnapshot credential_env();

// <XDG_CONFIG_HOME>/muse when XDG_CONFIG_HOME is non-empty, else
// <HOME>/.config/muse when HOME is non-empty, else none.
std::optional<std::filesystem::path> config_dir_in(const EnvSnapshot& env);

// True when META_API_KEY is non-empty, or when auth.json in the configuration
// directory is a regular file (links followed) of non-zero size. A failed
// look at the file counts as no credential.
bool authed_in(const EnvSnapshot& env);

// authed_in over credential_env(): the check on this computer.
bool authed_here();

}  // namespace muse_login
