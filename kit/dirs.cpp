/*
 * Builds the directory paths from the environment, the home directory and an install identifier,
 * and touches the disk to create them only through `dirs_create`. The shared data directory is
 * derived from the configuration directory, and the private app directories from the data
 * directory; `app_data_dir` stands apart and starts from XDG_DATA_HOME. An error from an earlier
 * step is passed up unchanged, so the caller sees the step that failed first. The one piece of
 * changing state is the flag that limits the override warning.
 */
#include "kit/dirs.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/user_home.hpp"
#include "names/names.hpp"

namespace kit {

namespace {

// Static storage keeps the span returned by `install_identifiers` valid for the whole run.
constexpr std::array<std::string_view, 2> kDirsInstallIdentifiers = {kStableIdentifier, kNightlyIdentifier};

// One process variable (HOME, XDG_CONFIG_HOME) read under the environment lock.
std::optional<std::string> dirs_getenv(const char* name) {
  // Held until the value is copied, because `getenv` returns a pointer into the environment that a
  // later change may overwrite.
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The path without its last component; none when it ends at the root or has
// no component at all.
std::optional<std::filesystem::path> dirs_parent(const std::filesystem::path& p) {
  const PathNames c = path_names(p.native());
  if (c.names.empty()) return std::nullopt;
  std::filesystem::path parent = c.absolute ? std::filesystem::path("/") : std::filesystem::path();
  // Joins every name but the last. ".." counts as a name and is not resolved, so "/srv/vantory/.."
  // gives "/srv/vantory". A single relative name gives an empty path, which is still a parent:
  // joining to it yields a relative sibling.
  for (std::size_t i = 0; i + 1 < c.names.size(); ++i) parent /= std::filesystem::path(c.names[i]);
  return parent;
}

DirError dirs_error(std::string message, std::optional<IoError> cause = std::nullopt) {
  return DirError{std::move(message), std::move(cause)};
}

DirResult<std::filesystem::path> dirs_create(std::filesystem::path dir, std::string_view step) {
  if (auto made = make_dirs(dir, kNewDirMode); !made)
    return std::unexpected(dirs_error(std::string(step), made.error()));
  return dir;
}

std::once_flag dirs_dev_warning_once;

}  // namespace

std::string DirError::describe() const {
  if (!cause) return message;
  return message + ": " + kit::describe(*cause);
}

std::span<const std::string_view> install_identifiers() { return kDirsInstallIdentifiers; }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return same_path_as_written(a.native(), b.native());
}

DirResult<std::filesystem::path> config_dir(const AppHandle& app) {
  // The empty test has to come before `front()`, which is undefined on an empty string. An empty
  // or relative value counts as unset and falls through to the home directory.
  if (auto xdg = dirs_getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / app.identifier;
  }
  auto home = user_home();
  if (!home) {
    return std::unexpected(dirs_error("resolve app config dir", IoError{IoKind::NotFound, 0, "no home directory"}));
  }
  return *home / ".config" / app.identifier;
}

DirResult<std::filesystem::path> app_data_dir(const AppHandle& app) {
  if (auto xdg = dirs_getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / app.identifier;
  }
  auto home = user_home();
  if (!home) {
    return std::unexpected(dirs_error("resolve app data dir", IoError{IoKind::NotFound, 0, "no home directory"}));
  }
  return *home / ".local" / "share" / app.identifier;
}

std::optional<std::filesystem::path> named_dir_beside(const std::filesystem::path& dir, std::string_view name) {
  const PathNames c = path_names(dir.native());
  if (!c.names.empty()) {
    const std::string_view last = c.names.back();
    // The name is compared whole, so "com.vantory" does not pass for "vantory". As `last` must
    // equal `name` anyway, the two dot tests matter only when `name` itself is "." or "..".
    if (last != "." && last != ".." && last == name) return dir;
  }
  auto parent = dirs_parent(dir);
  if (!parent) return std::nullopt;
  return *parent / std::string(name);
}

DirResult<std::filesystem::path> data_dir_path_beside(const std::filesystem::path& config) {
  if (auto dev = vantory_names::env::var_os("DEV_DATA_DIR"); dev && !dev->empty() && dev->front() == '/') {
    // Only an absolute value gets here, so an empty or relative one does not use up the single
    // warning. Threads arriving together wait until the line is logged, then go on to the same
    // result as without the override.
    std::call_once(dirs_dev_warning_once, [] {
      spawn_gate::log_line("[vantory] WARN store.dev_data_dir_ignored flavor=" + std::string(kBuildFlavor) +
                           " reason=releaseBuild");
    });
  }
  auto beside = named_dir_beside(config, kDataDirName);
  if (!beside) {
    return std::unexpected(
        dirs_error("cannot resolve the " + std::string(kDataDirName) + " data dir beside " + config.string()));
  }
  return *beside;
}

DirResult<std::filesystem::path> data_dir_path(const AppHandle& app) {
  auto config = config_dir(app);
  if (!config) return std::unexpected(config.error());
  return data_dir_path_beside(*config);
}

DirResult<std::filesystem::path> data_dir(const AppHandle& app) {
  auto path = data_dir_path(app);
  if (!path) return path;
  return dirs_create(std::move(*path), "create data dir");
}

DirResult<std::filesystem::path> app_private_dir_path(const AppHandle& app, std::string_view name) {
  auto data = data_dir_path(app);
  if (!data) return data;
  return *data / "apps" / std::string(name);
}

DirResult<std::filesystem::path> app_private_dir(const AppHandle& app, std::string_view name) {
  auto path = app_private_dir_path(app, name);
  if (!path) return path;
  return dirs_create(std::move(*path), "create app private dir");
}

DirResult<std::filesystem::path> app_private_dir_beside(const std::filesystem::path& config, std::string_view name) {
  auto data = data_dir_path_beside(config);
  if (!data) return data;
  return *data / "apps" / std::string(name);
}

std::vector<std::filesystem::path> install_data_dirs_beside(const std::filesystem::path& dir,
                                                            std::span<const std::string_view> identifiers) {
  std::vector<std::filesystem::path> out{dir};
  const auto parent = dirs_parent(dir);
  if (!parent) return out;
  for (std::string_view id : identifiers) {
    std::filesystem::path sibling = *parent / std::string(id);
    bool listed = false;
    // Compares with everything listed so far, not just `dir`, so a repeated identifier is dropped
    // too. For "/a//com.vantory" the sibling "/a/com.vantory" has the same components and is left
    // out.
    for (const auto& p : out) listed = listed || same_path(p, sibling);
    if (!listed) out.push_back(std::move(sibling));
  }
  return out;
}

bool peer_has_run(const AppHandle& app) {
  auto config = config_dir(app);
  if (!config) return false;
  auto parent = dirs_parent(*config);
  if (!parent) return false;
  const std::filesystem::path peer = *parent / std::string(kNightlyIdentifier);
  struct stat st {};
  // `stat` follows links, so a link to a directory counts, while a dangling link makes the call
  // fail and gives false.
  return ::stat(peer.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DirResult<std::filesystem::path> log_dir(const AppHandle& app) {
  auto config = config_dir(app);
  if (!config) return config;
  // Making the logs also makes the configuration directory above them. When the nightly does this,
  // it creates the directory that `peer_has_run` looks for.
  return dirs_create(*config / "logs", "create logs dir");
}

std::optional<std::filesystem::path> dev_data_dir() { return std::nullopt; }

}  // namespace kit
