// Spawn command preparation: turns a spawn request's command line and
// environment overrides into what the child receives, and derives the facts
// the engine keeps about the child (the provider CLI's version as read from
// where its executable is installed, and whether permission prompts are
// bypassed). Plain computation; the only outside effect is reading file
// metadata.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace child {

using EnvMap = std::map<std::string, std::string>;
// Reads one variable of the engine's own environment (raw bytes; none when unset).
using EngineEnv = std::function<std::optional<std::string>(std::string_view)>;
// The process environment, read under the environment lock.
EngineEnv process_env();

// Two adjacent elements are exactly "--input-format" and "stream-json".
bool is_stream_json_command(const std::vector<std::string>& argv);

// A copy of the overrides; for a stream-json command line it gains
// "CLAUDE_CODE_ARTIFACT" = "1" unless the overrides name it (with any value)
// or the engine's environment holds a valid UTF-8 value for it.
EnvMap prepare_env(const EnvMap& overrides, const std::vector<std::string>& argv,
                   const EngineEnv& engine_env = process_env());

// The executable file the version is read from: a program with "/" is the
// path itself (relative to the engine's working directory); otherwise the
// first regular file (symbolic links followed) along the overrides' "PATH",
// else the engine's "PATH". Execute permission is not checked.
std::optional<std::filesystem::path> resolve_program(const std::string& program, const EnvMap& overrides,
                                                     const EngineEnv& engine_env = process_env());

// The version named by an executable installed as ".../versions/<version>":
// 1 to 64 characters of ASCII letters, digits, "." and "-", beginning with a
// digit, in a directory named exactly "versions" (after resolving every link).
std::optional<std::string> sniff_cli_version(const std::filesystem::path& path);

// Some element is exactly "--dangerously-skip-permissions".
bool bypass_launch(const std::vector<std::string>& argv);

// Only the "XDG_DATA_HOME" and "HOME" entries of `env`.
EnvMap home_env(const EnvMap& env);

// The child's whole environment as "NAME=value" entries: the engine's own,
// then the overrides, then the extra entries (a later entry wins).
std::vector<std::string> child_environment(const EnvMap& overrides, const EnvMap& extra);

// A name the environment can hold: not empty, without "=" or NUL.
bool valid_env_name(std::string_view name);

}  // namespace child
