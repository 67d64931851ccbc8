// The path group's functions on POSIX path texts ("/" separated), lexical
// only: nothing here looks at the file system. GTK-free.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/api/result.hpp"

namespace platform::modules {

// "/a/./b//c/../" -> "/a/b/"; "" -> "."; ".." components of a relative path
// that have nothing to cancel are kept ("../a"), those above "/" dropped.
// A trailing separator is kept.
std::string normalize_path(std::string_view path);
// The segments joined with "/" (empty ones left out), then normalized;
// "." when nothing is left.
std::string join_paths(std::span<const std::string> segments);
// From the last segment back to the first absolute one, joined onto `cwd`
// when none is absolute; normalized, without a trailing separator.
std::string resolve_paths(std::span<const std::string> segments, std::string_view cwd);
bool is_absolute_path(std::string_view path);
// The last component (trailing separators ignored), without `ext` when it
// ends with it and is longer; fails for "", "/" and a last component "..".
api::Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext);
// The path without its last component: "/a/b" -> "/a", "/a" -> "/",
// "a" -> "."; fails for "" and "/".
api::Result<std::string> path_dirname(std::string_view path);
// The extension of the last component without the dot: "a.tar.gz" -> "gz";
// fails when there is none ("a", ".bashrc", "a.").
api::Result<std::string> path_extname(std::string_view path);

// A directory kind of resolve_directory ("home", "config", "appConfig", ...)
// for a user whose HOME is `home` and whose environment `env` reads:
// home, config, data, localData, cache, temp, runtime, appConfig, appData,
// appLocalData, appCache, appLog, desktop, document, download, picture,
// video, audio, public, template. Fails for another kind, and when the
// directory has no value (no runtime directory).
struct DirectoryInputs {
  std::string home;
  std::string identifier;  // the application's, for the app* kinds
  std::optional<std::string> (*env)(const char* name) = nullptr;
  // The desktop's user folders by kind ("desktop", ...), none when unset.
  std::optional<std::string> (*user_dir)(std::string_view kind) = nullptr;
};
api::Result<std::string> resolve_directory(std::string_view kind, const DirectoryInputs& inputs);

}  // namespace platform::modules
