/*
 * Builds the legacy and the current path from the same file name, looks at both, and moves the
 * legacy file with a single rename. Every early return leaves both paths as they were, so the next
 * call starts from the same checks.
 */
#include "agents-plugin/startup/plugin/placement.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "kit/io_error.hpp"

namespace agents_plugin {

namespace {

// Present when its metadata can be read, links followed.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, a dangling link included; such a link at the current path
  // still makes the rename below fail, because RENAME_NOREPLACE looks at the link itself.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void place_workspace_file(const kit::AppHandle& dirs) {
  const auto legacy_dir = kit::config_dir(dirs);
  if (!legacy_dir) {
    applog::warn("workspace.migrate-path-skipped", "err=" + legacy_dir.error().describe());
    return;
  }
  const auto current_dir = kit::app_private_dir(dirs, "agents");
  if (!current_dir) {
    applog::warn("workspace.migrate-path-skipped", "err=" + current_dir.error().describe());
    return;
  }
  const std::filesystem::path legacy = *legacy_dir / store::kWorkspaceFileName;
  const std::filesystem::path current = *current_dir / store::kWorkspaceFileName;
  // Tested first so that a start after a completed move ends here without a log line.
  if (!present(legacy)) return;
  if (present(current)) {
    applog::warn("workspace.migrate-path-both",
                 fmt::format("legacy={} kept={} \u2014 using the app-private file; the legacy one is ignored",
                             legacy.string(), current.string()));
    return;
  }
  // No replacing rename: another instance may have put a file there since the look above.
  if (::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST means the target appeared meanwhile, EXDEV that the directories are on different file
    // systems, since a rename never copies; the legacy file stays either way.
    applog::warn("workspace.migrate-path-failed", "err=" + kit::describe(kit::from_errno(errno)));
    return;
  }
  applog::info("workspace.migrate-path", fmt::format("from={} to={}", legacy.string(), current.string()));
}

}  // namespace agents_plugin
