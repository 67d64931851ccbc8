// Where the application keeps its files: the configuration directory of the
// running install (named after its bundle identifier, holding its logs), the
// data directory "vantory" beside it that every install shares, and the
// private directories of the application's apps under "apps". Every part of
// the application asks here instead of building these paths itself.
//
// On Linux the configuration directory is $XDG_CONFIG_HOME (when absolute),
// else ~/.config, joined with the identifier. Directories made here are new
// with mode 0700 (less the umask): the workspace and the logs are the user's
// alone. Every operation may be called from any thread; creation is
// idempotent. The kit never logs these errors itself: callers decide.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io_error.hpp"
#include "names/identity.hpp"

namespace kit {

// Build facts of this build (the running install's bundle identifier and its
// flavour), as the application's identity fixes them.
inline constexpr std::string_view kBundleIdentifier = vantory_names::kIdentifier;
inline constexpr std::string_view kBuildFlavor = vantory_names::kChannel;

inline constexpr std::string_view kStableIdentifier = vantory_names::kStableIdentifier;
inline constexpr std::string_view kNightlyIdentifier = vantory_names::kNightlyIdentifier;
// The data directory's one path component, shared by every install.
inline constexpr std::string_view kDataDirName = "vantory";
// Mode of every directory made here, before the umask.
inline constexpr unsigned kNewDirMode = 0700;

// What the directory operations read of the application: the running
// install's identifier. Tests name another.
struct AppHandle {
  std::string identifier{kBundleIdentifier};
};

// A failed step with its cause; shown as "<message>: <cause>" ("create data
// dir: create directory /h/.config/vantory: not a directory (os error 20)").
struct DirError {
  std::string message;           // the failed step: "create data dir", "resolve app config dir", ...
  std::optional<IoError> cause;  // the system's error, when there was one
  std::string describe() const;
};

template <class T>
using DirResult = std::expected<T, DirError>;

// The install identifiers, stable first; the same whichever install runs.
std::span<const std::string_view> install_identifiers();

// The running install's configuration directory: $XDG_CONFIG_HOME when it is
// absolute, else <home>/.config, joined with the handle's identifier. The
// home is $HOME when absolute, else the user database's; without one this
// fails with "resolve app config dir". Nothing is created.
DirResult<std::filesystem::path> config_dir(const AppHandle& app);

// The running install's own data directory as the desktop shell reports it:
// $XDG_DATA_HOME when it is absolute, else <home>/.local/share, joined with
// the handle's identifier; the home as for config_dir. Without one this fails
// with "resolve app data dir". Nothing is created.
DirResult<std::filesystem::path> app_data_dir(const AppHandle& app);

// `dir` itself when its last component is the ordinary name `name`, else its
// parent joined with `name`; none when it has no parent ("/", "").
std::optional<std::filesystem::path> named_dir_beside(const std::filesystem::path& dir, std::string_view name);

// The data directory of the configuration directory `config`: "vantory"
// beside it (or `config` itself when named so). Fails with "cannot resolve
// the vantory data dir beside <config>" when it has no parent. An absolute
// VANTORY_DEV_DATA_DIR is logged once per process and never used.
DirResult<std::filesystem::path> data_dir_path_beside(const std::filesystem::path& config);

// The data directory, not created; fails with "resolve app config dir" first.
DirResult<std::filesystem::path> data_dir_path(const AppHandle& app);
// The data directory, created with its parents ("create data dir").
DirResult<std::filesystem::path> data_dir(const AppHandle& app);

// <data dir>/apps/<name>, not created.
DirResult<std::filesystem::path> app_private_dir_path(const AppHandle& app, std::string_view name);
// The same, created with its parents ("create app private dir").
DirResult<std::filesystem::path> app_private_dir(const AppHandle& app, std::string_view name);
// data_dir_path_beside(config)/apps/<name>, not created: another install's.
DirResult<std::filesystem::path> app_private_dir_beside(const std::filesystem::path& config, std::string_view name);

// `dir`, then each identifier's sibling of `dir` in order, leaving out paths
// equal to one already listed (compared component by component, so "a//b"
// and "a/./b" equal "a/b"). Only `dir` when it has no parent.
std::vector<std::filesystem::path> install_data_dirs_beside(const std::filesystem::path& dir,
                                                            std::span<const std::string_view> identifiers);

// Whether the nightly install's configuration directory exists beside this
// install's and is a directory (symbolic links followed); false on any failure.
bool peer_has_run(const AppHandle& app);

// <config dir>/logs, created with its parents ("create logs dir"): each
// install writes its own logs.
DirResult<std::filesystem::path> log_dir(const AppHandle& app);

// The development data-directory override. This is a release build: never one.
std::optional<std::filesystem::path> dev_data_dir();

// Whether two paths name the same components (doubled separators, "."
// components and a trailing separator make no difference; ".." is kept):
// same_path_as_written. An empty path names nothing, not even another one.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kit
