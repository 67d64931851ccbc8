#include "agents-plugin/agents/threads/promotion/project_copy.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "agents-plugin/clones/copy/clone_nested/copy.hpp"
#include "agents-plugin/clones/copy/clone_nested/walk.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/uuid.hpp"

namespace promotion {

namespace {

using clone_nested::ContainedRoot;
using clone_nested::WalkedDir;
using contained_write::ContainError;
using contained_write::ContainResult;
using contained_write::UniqueFd;

// A root folder opened; its canonical path is read back from the open
// descriptor (every link resolved, in one step) when a walk first needs it,
// with realpath where /proc cannot say.
struct OpenRoot {
  std::string path;
  UniqueFd dir;
  mutable std::optional<std::string> canonical{};

  ContainResult<ContainedRoot> root() const {
    if (!canonical) {
      char buf[PATH_MAX];
      const std::string self = fmt::format("/proc/self/fd/{}", dir.get());
      const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
        canonical.emplace(buf, static_cast<std::size_t>(n));
      } else {
        const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
        if (!real) return std::unexpected(ContainError::last_error("resolve " + path));
        canonical.emplace(real.get());
      }
    }
    return ContainedRoot{*canonical, dir.get()};
  }
};

ContainResult<OpenRoot> open_root(std::string_view folder) {
  auto c = contained_write::c_name(folder);
  if (!c) return std::unexpected(std::move(c.error()));
  auto dir = clone_nested::open_dir_at(AT_FDCWD, *c, false);
  if (!dir) return std::unexpected(ContainError::last_error("resolve " + *c));
  return OpenRoot{std::move(*c), std::move(*dir)};
}

// The contained walk below `root`. Where every folder on the way opens
// without following a link, that is the walk's own result, so those opens
// are tried first; anything else (a link, a missing folder, a file in the
// way) takes the walk.
ContainResult<WalkedDir> walk(const OpenRoot& root, const std::vector<std::string>& components, bool create) {
  if (!components.empty() && components.size() < clone_nested::kWalkSteps) {
    UniqueFd current;
    bool plain = true;
    for (const std::string& name : components) {
      auto next = clone_nested::open_dir_at(current ? current.get() : root.dir.get(), name, true);
      if (!next) {
        plain = false;
        break;
      }
      current = std::move(*next);
    }
    if (plain) return WalkedDir{components, std::move(current)};
  }
  auto contained = root.root();
  if (!contained) return std::unexpected(std::move(contained.error()));
  return clone_nested::contained_walk_copy(*contained, components, create);
}

bool walk_missing(const ContainError& e) { return e.not_found() || e.os_error() == ENOTDIR; }

// Whether `dest` (in `dir`) is a regular file of the source's mode, size and bytes.
bool already_identical(int dir, const std::string& leaf, int source_dir, const std::string& source_leaf,
                       const struct stat& source) {
  auto dest = clone_nested::lstat_at(dir, leaf);
  if (!dest || !S_ISREG(dest->st_mode) || dest->st_mode != source.st_mode || dest->st_size != source.st_size)
    return false;
  auto a = clone_nested::open_regular_at(source_dir, source_leaf);
  if (!a) return false;
  auto b = clone_nested::open_regular_at(dir, leaf);
  if (!b) return false;
  auto same = clone_nested::same_contents(std::move(*a), std::move(*b));
  return same && *same;
}

// Whether the project's regular file `leaf` (in `dir`) is no longer the copy
// the clone started from: its fingerprint is not the baseline's, or the
// baseline has none. False when there is no such file.
bool project_changed_since(int dir, const std::string& leaf, std::string_view rel,
                           const agents::clone::Fingerprints& baseline) {
  auto dest = clone_nested::lstat_at(dir, leaf);
  if (!dest || !S_ISREG(dest->st_mode)) return false;
  const auto base = baseline.find(rel);
  if (base == baseline.end()) return true;
  auto file = clone_nested::open_regular_at(dir, leaf);
  if (!file) return true;
  // read through the handle: the name is not followed again
  const auto fingerprint = agents::clone::file_fingerprint(fmt::format("/proc/self/fd/{}", file->get()));
  return !fingerprint || *fingerprint != base->second;
}

// The project's side of one file: an identical destination is left as it is;
// with a baseline, a destination changed since the clone was made is left as
// it is too (`collided`); otherwise the file is made or replaced through a
// creating contained walk.
ContainResult<> copy_regular(const ContainResult<OpenRoot>& root, std::string_view rel, int source_dir,
                             const std::string& leaf, const struct stat& source,
                             const agents::clone::Fingerprints* baseline, bool& collided) {
  auto parts = clone_nested::normal_components(rel);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!root) return std::unexpected(root.error());
  // the unchanged check walks without making anything; a failure only skips it
  auto walked = walk(*root, parts->parents, false);
  if (walked && already_identical(walked->dir.get(), parts->leaf, source_dir, leaf, source)) return {};
  if (baseline && walked && project_changed_since(walked->dir.get(), parts->leaf, rel, *baseline)) {
    collided = true;
    return {};
  }
  auto src = clone_nested::open_regular_at(source_dir, leaf);
  if (!src) return std::unexpected(std::move(src.error()));
  if (!walked) {
    walked = walk(*root, parts->parents, true);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return clone_nested::copy_into_dir(std::move(walked->dir), parts->leaf, src->get());
}

// Whether two link texts name the same path, component by component.
bool same_link_text(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view t) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= t.size()) {
      const std::size_t j = std::min(t.find('/', i), t.size());
      if (j > i) out.emplace_back(t.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  return a.starts_with('/') == b.starts_with('/') && split(a) == split(b);
}

ContainResult<> copy_link(const ContainResult<OpenRoot>& root, const OpenRoot& clone, std::string_view rel,
                          const WalkedDir& source, const std::string& leaf) {
  auto text = clone_nested::read_link_at(source.dir.get(), leaf);
  if (!text) return std::unexpected(std::move(text.error()));
  auto contained = clone.root();
  if (!contained) return std::unexpected(std::move(contained.error()));
  auto chain = clone_nested::resolve_link_chain(*contained, source.walked, *text);
  if (!chain) return std::unexpected(std::move(chain.error()));

  if (!root) return std::unexpected(root.error());
  auto parts = clone_nested::normal_components(rel);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto dest = walk(*root, parts->parents, true);
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (!clone_nested::split_relpath(dest->walked, *text)) return std::unexpected(ContainError::symlink_escape());

  auto status = clone_nested::lstat_at(dest->dir.get(), parts->leaf);
  if (!status) {
    if (!status.error().not_found()) return std::unexpected(std::move(status.error()));
  } else if (S_ISLNK(status->st_mode)) {
    // an existing link in the project is kept only when it already says the same
    auto there = clone_nested::read_link_at(dest->dir.get(), parts->leaf);
    if (there && same_link_text(*there, *text)) return {};
    return std::unexpected(ContainError::symlink_escape());
  } else if (!S_ISREG(status->st_mode)) {
    return std::unexpected(ContainError::io_message("destination is not a regular file"));
  }

  auto uuid = kit::random_uuid_simple();
  if (!uuid) return std::unexpected(ContainError::io_error(kit::from_errno(uuid.error(), "random bytes for a link name")));
  const std::string temp = "." + parts->leaf + ".vy-link-" + *uuid;
  auto ctext = contained_write::c_name(*text);
  if (!ctext) return std::unexpected(std::move(ctext.error()));
  auto ctemp = contained_write::c_name(temp);
  if (!ctemp) return std::unexpected(std::move(ctemp.error()));
  auto cleaf = contained_write::c_name(parts->leaf);
  if (!cleaf) return std::unexpected(std::move(cleaf.error()));
  if (::symlinkat(ctext->c_str(), dest->dir.get(), ctemp->c_str()) != 0)
    return std::unexpected(ContainError::last_error("make link " + temp));
  if (::renameat(dest->dir.get(), ctemp->c_str(), dest->dir.get(), cleaf->c_str()) != 0) {
    ContainError e = ContainError::last_error("rename link over " + parts->leaf);
    ::unlinkat(dest->dir.get(), ctemp->c_str(), 0);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Copies one path; success also when there is nothing to promote. The roots
// are opened once for a whole list; a root that did not open fails each path
// that needs it.
ContainResult<> promote_one(const ContainResult<OpenRoot>& project, const ContainResult<OpenRoot>& clone,
                            std::string_view rel, const agents::clone::Fingerprints* baseline, bool& collided) {
  auto parts = clone_nested::normal_components(rel);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!clone) return std::unexpected(clone.error());
  auto source = walk(*clone, parts->parents, false);
  if (!source) {
    if (walk_missing(source.error())) return {};
    return std::unexpected(std::move(source.error()));
  }
  auto status = clone_nested::lstat_at(source->dir.get(), parts->leaf);
  if (!status) {
    if (status.error().not_found()) return {};
    return std::unexpected(std::move(status.error()));
  }
  if (S_ISLNK(status->st_mode)) return copy_link(project, *clone, rel, *source, parts->leaf);
  if (!S_ISREG(status->st_mode)) return std::unexpected(ContainError::io_message("source is not a regular file"));
  return copy_regular(project, rel, source->dir.get(), parts->leaf, *status, baseline, collided);
}

}  // namespace

PromoteFileResult promoted(std::string rel) { return PromoteFileResult{std::move(rel), std::nullopt, true}; }
PromoteFileResult refused(std::string rel, std::string code) {
  return PromoteFileResult{std::move(rel), std::move(code), false};
}

std::vector<PromoteFileResult> promote_files_to_project(std::string_view project_folder,
                                                        std::string_view clone_folder,
                                                        const std::vector<std::string>& rels,
                                                        const agents::clone::Fingerprints* baseline) {
  std::vector<PromoteFileResult> out;
  out.reserve(rels.size());
  const ContainResult<OpenRoot> project = open_root(project_folder);
  const ContainResult<OpenRoot> clone = open_root(clone_folder);
  for (const std::string& rel : rels) {
    if (!agents::clone::is_promotable_relpath(rel)) {
      applog::warn("promote_files_to_project: refusing unsafe relpath", enginelog::quoted(rel));
      out.push_back(refused(rel, "unsafeRelpath"));
      continue;
    }
    bool collided = false;
    auto done = promote_one(project, clone, rel, baseline, collided);
    if (done && collided) {
      applog::warn("promote.refused", fmt::format("rel={} reason=collision", enginelog::value(rel)));
      out.push_back(refused(rel, std::string(kCollision)));
      continue;
    }
    if (done) {
      out.push_back(promoted(rel));
      continue;
    }
    const ContainError& e = done.error();
    if (e.kind == ContainError::Kind::SymlinkEscape) {
      applog::warn("promote.refused", fmt::format("rel={} reason=symlinkEscape", enginelog::value(rel)));
    } else {
      applog::warn("promote_files_to_project:",
                   fmt::format("failed to copy {}: {}", enginelog::quoted(rel), enginelog::escaped(e.text())));
    }
    out.push_back(refused(rel, std::string(e.code())));
  }
  return out;
}

}  // namespace promotion
