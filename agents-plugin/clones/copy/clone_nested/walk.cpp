/*
 * Opens directories below a root one component at a time and follows links by hand.
 * contained_walk_copy keeps a queue of names still to open and a list of names already opened; a
 * link is replaced in the queue by its target's components, and the walk starts over at the root.
 * resolve_link_target turns a link text into such components or refuses it. resolve_link_chain
 * uses both: it walks to the parent of a name, looks at the name itself and repeats while that is
 * a link.
 */
#include "agents-plugin/clones/copy/clone_nested/walk.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

namespace clone_nested {

namespace {

// The '/'-pieces of an absolute path that name something: empty and "."
// pieces passed over, ".." kept.
std::vector<std::string_view> cwk_pieces(std::string_view path) {
  // The pieces are views into the caller's text, which must outlive them. "/a//./b" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// `path` below `root` (both absolute), as the rest of its pieces; none when
// `root` is not, piece by piece, where `path` starts.
std::optional<std::string> cwk_below(std::string_view root, std::string_view path) {
  // Comparing whole pieces keeps "/root2" from counting as below "/root", which a plain prefix
  // test would allow.
  const auto root_pieces = cwk_pieces(root);
  const auto path_pieces = cwk_pieces(path);
  if (path_pieces.size() < root_pieces.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_pieces.size(); ++i) {
    if (root_pieces[i] != path_pieces[i]) return std::nullopt;
  }
  // Stays empty when `path` is the root itself, which is a result and not a failure. A ".." is
  // carried along for split_relpath to judge.
  std::string rest;
  for (std::size_t i = root_pieces.size(); i < path_pieces.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += path_pieces[i];
  }
  return rest;
}

// A name the walk may open as it is: no separator, not "." or "..".
bool cwk_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

ContainResult<UniqueFd> cwk_dup_root(int dir) {
  // The lowest number allowed is 3, so the duplicate cannot land on standard input, output or
  // error when one of those is closed.
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(ContainError::last_error("duplicate the root's descriptor"));
  return UniqueFd(fd);
}

}  // namespace

ContainResult<WalkedDir> contained_walk_copy(const ContainedRoot& root, const std::vector<std::string>& components,
                                             bool create) {
  // a name that could climb or reach past one directory is never opened
  for (const std::string& name : components) {
    if (!cwk_single_name(name))
      return std::unexpected(ContainError::io_error(kit::IoError{
          .kind = kit::IoKind::InvalidInput, .os_error = 0, .context = "walk component is not a single name"}));
  }
  // The walk works on a duplicate because `current` is replaced at every step, while root.dir has
  // to stay open for the caller.
  auto current = cwk_dup_root(root.dir);
  if (!current) return std::unexpected(std::move(current.error()));
  std::deque<std::string> queue(components.begin(), components.end());
  std::vector<std::string> walked;
  std::size_t taken = 0;
  std::size_t links = 0;
  while (!queue.empty()) {
    // Counts every taking, retries included, so a tree that keeps changing under the walk cannot
    // hold it forever. The 4096th taking is still served, the 4097th is not.
    if (++taken > kWalkSteps) return std::unexpected(ContainError::io_message("contained walk did not settle"));
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto opened = open_dir_at(current->get(), name, true);
    if (opened) {
      *current = std::move(*opened);
      walked.push_back(std::move(name));
      continue;
    }
    if (opened.error().not_found()) {
      if (!create) return std::unexpected(std::move(opened.error()));
      // EEXIST is fine: someone else made the name first, and the reopening below finds out what
      // it is.
      if (::mkdirat(current->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(ContainError::last_error("make directory " + name));
      queue.push_front(std::move(name));  // opened like any other directory, never through a link
      continue;
    }
    // The open failed although the name may exist, so its type decides: a link is followed, and
    // for anything else the open's own error is returned.
    const auto st = lstat_at(current->get(), name);
    if (!st && st.error().not_found()) {  // gone meanwhile: taken again
      queue.push_front(std::move(name));
      continue;
    }
    if (!st || !S_ISLNK(st->st_mode)) return std::unexpected(std::move(opened.error()));
    if (++links > kWalkLinks) return std::unexpected(ContainError::symlink_escape());
    auto text = read_link_at(current->get(), name);
    if (!text) {
      if (!text.error().not_found()) return std::unexpected(std::move(text.error()));
      queue.push_front(std::move(name));
      continue;
    }
    // `walked` names the directories really opened, so a relative text is read from the link's
    // true place: "../b" in {"a"} gives {"b"}.
    auto target = resolve_link_target(root.canonical, walked, *text);
    if (!target) return std::unexpected(ContainError::symlink_escape());
    // The target goes ahead of the names still waiting: for a/link/inner the queue turns from
    // {"inner"} into {"b", "inner"}. Its components count from the root, hence the cleared list
    // and the fresh duplicate.
    queue.insert(queue.begin(), std::make_move_iterator(target->begin()), std::make_move_iterator(target->end()));
    walked.clear();
    auto fresh = cwk_dup_root(root.dir);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    *current = std::move(*fresh);
  }
  return WalkedDir{std::move(walked), std::move(*current)};
}

std::optional<std::vector<std::string>> resolve_link_target(std::string_view canonical_root,
                                                            const std::vector<std::string>& base,
                                                            std::string_view text) {
  if (!text.starts_with('/')) return split_relpath(base, text);
  // A text that starts with the root is settled here by its pieces alone; if the rest climbs out,
  // realpath is not tried.
  if (auto rest = cwk_below(canonical_root, text)) return split_relpath({}, *rest);
  auto c = contained_write::c_name(text);
  if (!c) return std::nullopt;
  // Given a null buffer, realpath allocates the result, which must go back through free. It fails
  // for a target that does not exist, and such a text counts as outside.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(c->c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  auto rest = cwk_below(canonical_root, real.get());
  if (!rest) return std::nullopt;
  return split_relpath({}, *rest);
}

ContainResult<std::optional<LinkTarget>> resolve_link_chain(const ContainedRoot& root,
                                                            const std::vector<std::string>& base,
                                                            std::string_view text) {
  // Only the first text is refused for being absolute; links met later go through
  // resolve_link_target, which accepts absolute ones below the root.
  if (text.starts_with('/')) return std::unexpected(ContainError::symlink_escape());
  auto target = split_relpath(base, text);
  if (!target) return std::unexpected(ContainError::symlink_escape());
  for (std::size_t examined = 0; examined < kWalkLinks; ++examined) {
    // Must come before back(), which needs a non-empty vector.
    if (target->empty()) return std::nullopt;  // the root itself
    std::string name = std::move(target->back());
    target->pop_back();
    // Links among the parents are followed by the walk; only the last name is left for the check
    // below.
    auto parent = contained_walk_copy(root, *target, false);
    if (!parent) {
      if (parent.error().kind == ContainError::Kind::SymlinkEscape) return std::unexpected(std::move(parent.error()));
      // ENOTDIR means a file stands where a directory was needed, as in "f/x" with a file f, so
      // the target cannot exist.
      if (parent.error().not_found() || parent.error().os_error() == ENOTDIR) return std::nullopt;
      return std::unexpected(std::move(parent.error()));
    }
    const auto st = lstat_at(parent->dir.get(), name);
    if (!st) {
      if (st.error().not_found()) return std::nullopt;
      return std::unexpected(st.error());
    }
    // The open directory moves into the result, so the caller can work on the name without
    // resolving the path again.
    if (!S_ISLNK(st->st_mode)) return LinkTarget{std::move(*parent), std::move(name)};
    auto link = read_link_at(parent->dir.get(), name);
    if (!link) {
      if (link.error().not_found()) return std::nullopt;
      return std::unexpected(std::move(link.error()));
    }
    target = resolve_link_target(root.canonical, parent->walked, *link);
    if (!target) return std::unexpected(ContainError::symlink_escape());
  }
  return std::unexpected(ContainError::symlink_escape());
}

}  // namespace clone_nested
