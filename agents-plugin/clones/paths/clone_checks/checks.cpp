/*
 * Answers yes-or-no questions about lists of paths, refs and a branch name, working on the strings
 * alone. path_matches_any asks entry_covers about one entry at a time and stops at the first that
 * covers the path. meaningful_untracked joins that answer with is_os_junk_file, and both rules
 * take the file name from file_name_of.
 */
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"

#include <algorithm>

namespace agents::clone {

namespace {

bool listed(std::span<const std::string> list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool entry_covers(std::string_view path, std::string_view entry) {
  if (entry.ends_with('/')) {
    // Without this, "/" would shrink to an empty name and cover the empty path, and its prefix
    // test would cover "/x".
    if (entry.size() == 1) return false;
    return path == entry.substr(0, entry.size() - 1) || path.starts_with(entry);
  }
  if (entry.find('*') != std::string_view::npos) {
    const std::string_view name = file_name_of(path);
    // "*" alone leaves an empty ending, which fits every name. With "*a*" this branch wins, and
    // the second '*' is taken literally.
    if (entry.starts_with('*')) return name.ends_with(entry.substr(1));
    if (entry.ends_with('*')) return name.starts_with(entry.substr(0, entry.size() - 1));
    return name == entry;
  }
  if (entry.find('/') != std::string_view::npos) return path == entry;
  for (std::size_t from = 0;;) {
    const auto slash = path.find('/', from);
    if (path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from) == entry)
      return true;
    if (slash == std::string_view::npos) return false;
    // After a trailing slash this equals path.size(), which substr accepts, giving an empty last
    // piece.
    from = slash + 1;
  }
}

bool branch_byte_ok(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

}  // namespace

bool collisions_all_allowed(std::span<const std::string> colliding, std::span<const std::string> allowed) {
  return std::all_of(colliding.begin(), colliding.end(),
                     [allowed](const std::string& path) { return listed(allowed, path); });
}

bool retry_names_rescued_path(std::span<const std::string> named, std::span<const std::string> moved) {
  return std::any_of(named.begin(), named.end(), [moved](const std::string& path) { return listed(moved, path); });
}

bool diverged_includes_head(std::span<const DivergedRef> refs) {
  return std::any_of(refs.begin(), refs.end(), [](const DivergedRef& r) { return r.first == "HEAD"; });
}

bool path_matches_any(std::string_view path, std::span<const std::string> entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [path](const std::string& entry) { return entry_covers(path, entry); });
}

bool is_os_junk_file(std::string_view path) {
  const std::string_view name = file_name_of(path);
  return name == "Desktop.ini" || name == ".DS_Store" || name == "Thumbs.db";
}

std::set<std::string> meaningful_untracked(const std::set<std::string>& untracked,
                                           std::span<const std::string> entries) {
  std::set<std::string> kept;
  // The source set is already in ascending order, so each kept path belongs at the end, and the
  // hint spares a search.
  for (const std::string& path : untracked)
    if (!is_os_junk_file(path) && !path_matches_any(path, entries)) kept.insert(kept.end(), path);
  return kept;
}

bool branch_name_has_bad_byte(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return !branch_byte_ok(static_cast<unsigned char>(c)); });
}

}  // namespace agents::clone
