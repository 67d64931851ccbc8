/*
 * Works out the folders that may hold attachments, judges single paths against them and deletes
 * the files that pass. A path is first split into names and checked as text, then its parent is
 * matched against the roots, and only then is the file itself looked at. The accepted path is
 * rebuilt from the matching root and the last name, and deletion uses that rebuilt path instead of
 * the text it was given. Roots are computed on each call, with no state kept between calls.
 */
#include "agents-plugin/history_and_disk/attachments/roots.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/io_error.hpp"
#include "kit/path_within.hpp"

namespace attachments {

namespace fs = std::filesystem;

namespace {

// The physical path with every link resolved; none when it does not resolve.
// A text holding a NUL byte names nothing the system can be asked about.
std::optional<fs::path> roots_canonical(const std::string& path) {
  // c_str() ends at the first NUL, so realpath would otherwise resolve a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result itself, and it has to be released with free.
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

}  // namespace

kit::DirResult<AttachmentRoots> attachment_roots(const kit::AppHandle& app) {
  auto config = kit::config_dir(app);
  // The message is replaced to name this step, but the underlying cause is passed on. An error
  // from the data directory below already travels unchanged.
  if (!config) return std::unexpected(kit::DirError{"resolve app config dir", config.error().cause});
  auto data = kit::app_data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  // The primary root hangs off the configuration directory, while the legacy ones come from the
  // data directory.
  auto shared = kit::named_dir_beside(*config, kit::kDataDirName);
  if (!shared) return std::unexpected(kit::DirError{"cannot resolve the shared attachments dir", std::nullopt});
  AttachmentRoots roots;
  roots.primary = *shared / std::string(kAttachmentsDirName);
  for (const fs::path& dir : kit::install_data_dirs_beside(*data, kit::install_identifiers())) {
    fs::path root = dir / std::string(kAttachmentsDirName);
    // When an install's data directory is the shared one, its root equals the primary and would
    // otherwise be listed twice.
    if (kit::same_path(root, roots.primary)) continue;
    roots.legacy.push_back(std::move(root));
  }
  return roots;
}

PathVerdict check_attachment_path(const AttachmentRoots& roots, std::string_view path) {
  constexpr Refused outside{"outsideRoot"};
  // Names, with repeated separators, a trailing one and "." left out.
  const kit::PathNames names = kit::path_names(path);
  const std::vector<std::string_view>& parts = names.names;
  // ".." is refused outright, even where it would end inside a root: "/r/sub/../a.png" fails for
  // root "/r". Across a linked folder the text and the file system can disagree on what ".."
  // means.
  if (!names.absolute || std::find(parts.begin(), parts.end(), "..") != parts.end()) return outside;
  // "/" is absolute but leaves no names, and parts.back() below needs at least one.
  if (parts.empty()) return outside;
  const std::string name(parts.back());
  if (name.front() == '.') return outside;

  // Joins all names but the last: "/r//./a.png/" gives the names r and a.png, and so the parent
  // "/r". A file directly under "/" leaves the text empty, which then becomes "/".
  std::string parent_text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent_text += '/';
    parent_text += parts[i];
  }
  if (parent_text.empty()) parent_text = "/";
  const fs::path parent(parent_text);
  const std::optional<fs::path> parent_canonical = roots_canonical(parent_text);

  // The primary root is tried first, and the first match decides the base.
  std::vector<const fs::path*> order{&roots.primary};
  for (const fs::path& legacy : roots.legacy) order.push_back(&legacy);
  std::optional<fs::path> base;
  for (const fs::path* root : order) {
    const std::optional<fs::path> root_canonical = roots_canonical(root->string());
    // Comparing the text as well lets a root that does not exist yet match; its files then come
    // out as Missing, not as outsideRoot. The canonical comparison covers a parent reached through
    // links.
    const bool same = kit::same_path(parent, *root) ||
                      (parent_canonical && root_canonical && *parent_canonical == *root_canonical);
    if (!same) continue;
    // From here on the caller's spelling of the folder is dropped, and with it any link in it.
    base = root_canonical ? *root_canonical : *root;
    break;
  }
  if (!base) return outside;

  fs::path resolved = *base / name;
  // A NUL byte in the name would cut the path short at the system call.
  if (name.find('\0') != std::string::npos) return Refused{"notAFile"};
  // lstat describes the entry itself, so a link is seen as a link; stat would report the file it
  // points to and let it pass as regular.
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) {
    // Only ENOENT means that nothing is there. Other failures, such as a denied search of the
    // folder, are refused.
    if (errno == ENOENT) return Missing{};
    return Refused{"notAFile"};
  }
  if (S_ISLNK(st.st_mode)) return Refused{"symlink"};
  if (S_ISREG(st.st_mode)) return Accepted{std::move(resolved)};
  return Refused{"notAFile"};
}

void delete_within_roots(const AttachmentRoots& roots, std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    const PathVerdict verdict = check_attachment_path(roots, path);
    if (const auto* refused = std::get_if<Refused>(&verdict)) {
      applog::warn("attachments.delete_refused", fmt::format("reason={}", refused->reason));
      continue;
    }
    const auto* accepted = std::get_if<Accepted>(&verdict);
    // What is left besides Accepted is Missing, which needs neither work nor a log line.
    if (accepted == nullptr) continue;
    // A file that vanished between the check and the unlink counts as deleted.
    if (::unlink(accepted->resolved.c_str()) == 0 || errno == ENOENT) continue;
    applog::warn("attachments.delete_failed",
                 fmt::format("kind={}", kit::kind_name(kit::full_kind_of_errno(errno))));
  }
}

void delete_task_attachments(const kit::AppHandle& app, std::span<const std::string> paths) {
  if (paths.empty()) return;
  auto roots = attachment_roots(app);
  if (!roots) {
    applog::warn("attachments.delete_skipped", fmt::format("reason=rootsUnresolved count={} err={}", paths.size(),
                                                           roots.error().describe()));
    return;
  }
  delete_within_roots(*roots, paths);
}

}  // namespace attachments
