/*
 * Decides containment by comparing paths name by name, and resolves them through the file system
 * only where the lexical answer is no. each_name splits the text, names_below matches the root's
 * names against it, and the stricter lexical tests filter what names_below returns; path_within
 * adds canonical as its second try. The returned names are views into the caller's path text,
 * which has to outlive them.
 */
#include "kit/path_within.hpp"

#include <stdlib.h>

#include <algorithm>
#include <string>

namespace kit {
namespace {

// Every non-empty name of `path` as written, "." included.
template <class F>
void each_name(std::string_view path, F&& f) {
  std::size_t at = 0;
  // The bound includes the size so that an empty path or a trailing "/" ends cleanly. "/a//b"
  // gives "a" at 1 and "b" at 4; the empty pieces at 0 and 3 are skipped.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) f(path.substr(at, end - at), at);
    at = end + 1;
  }
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

PathNames path_names(std::string_view path) {
  PathNames out;
  out.absolute = path.starts_with('/');
  each_name(path, [&](std::string_view name, std::size_t at) {
    // "./a" keeps its first "." and gives two names, while "a/./b" and "/./a" drop theirs.
    if (name != "." || (!out.absolute && out.names.empty() && at == 0)) out.names.push_back(name);
  });
  return out;
}

std::optional<std::vector<std::string_view>> names_below(std::string_view path, std::string_view root) {
  if (root.empty() || path.empty() || holds_nul(root) || holds_nul(path)) return std::nullopt;
  const PathNames r = path_names(root);
  if (r.absolute != path.starts_with('/')) return std::nullopt;
  std::size_t matched = 0;
  bool first = true;
  std::vector<std::string_view> rest;
  bool mismatch = false;
  each_name(path, [&](std::string_view name, std::size_t at) {
    const bool leading_dot = first && !r.absolute && at == 0;
    first = false;
    // each_name cannot be stopped early, so after a mismatch the remaining names are just passed
    // over.
    if (mismatch) return;
    if (matched < r.names.size()) {
      // A "." inside the part that matches the root is skipped: "/a/./b/./c" below "/a/b" matches
      // a and b, then leaves "." and "c" as the rest.
      if (name == "." && !leading_dot) return;
      if (name != r.names[matched]) {
        mismatch = true;
        return;
      }
      ++matched;
      return;
    }
    rest.push_back(name);
  });
  // The path may end before the root does: "/a" matches one of the two names of "/a/b" and is not
  // below it.
  if (mismatch || matched < r.names.size()) return std::nullopt;
  return rest;
}

std::optional<std::vector<std::string_view>> plain_names_below(std::string_view path, std::string_view root) {
  if (!path.starts_with('/') || !root.starts_with('/')) return std::nullopt;
  auto below = names_below(path, root);
  if (below && std::any_of(below->begin(), below->end(), [](std::string_view n) { return n == "." || n == ".."; }))
    return std::nullopt;
  return below;
}

std::optional<std::vector<std::string_view>> names_below_without_dots(std::string_view path, std::string_view root) {
  auto below = names_below(path, root);
  if (!below) return std::nullopt;
  std::erase(*below, ".");
  if (std::find(below->begin(), below->end(), "..") != below->end()) return std::nullopt;
  return below;
}

bool lies_within(std::string_view path, std::string_view root) {
  return names_below(path, root).has_value();
}

bool lies_strictly_below(std::string_view path, std::string_view root) {
  if (!path.starts_with('/') || !root.starts_with('/')) return false;
  // nothing is resolved, so a ".." past the root may climb back to it or above it
  const auto below = names_below_without_dots(path, root);
  return below && !below->empty();
}

bool same_path_as_written(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && path_names(a) == path_names(b);
}

bool has_dot_name(std::string_view path) {
  bool dot = false;
  each_name(path, [&](std::string_view name, std::size_t) { dot = dot || name == "." || name == ".."; });
  return dot;
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  if (path.empty() || holds_nul(path.native())) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  // The text is copied into out before the buffer that realpath allocated is freed.
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return std::nullopt;
  std::string_view rest(path.native());
  std::vector<std::string_view> missing;  // innermost first
  // Each pass tries to resolve what is left and moves its last name to missing if that fails. For
  // "/srv/new/file" with only "/srv" present, it collects "file" and "new", then appends them in
  // reverse order to the real path of "/srv".
  for (;;) {
    if (auto resolved = real_path(std::filesystem::path(rest))) {
      std::filesystem::path out = std::move(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= std::filesystem::path(*it);
      return out;
    }
    // Drop trailing separators and "." names, keeping a root.
    for (;;) {
      while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
      if (rest == "." || rest.ends_with("/.")) {
        // Removes only the dot: "x/." becomes "x/", and the next pass drops the separator. A lone
        // "." becomes empty and ends the search.
        rest.remove_suffix(1);
        if (rest.empty()) return std::nullopt;
        continue;
      }
      break;
    }
    if (rest.empty() || rest == "/") return std::nullopt;
    const std::size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // Appending ".." to a resolved ancestor would leave a path that is not canonical.
    if (name == ".." || name.empty()) return std::nullopt;
    missing.push_back(name);
    if (slash == std::string_view::npos) return std::nullopt;  // a relative path has no ancestor left
    rest = slash == 0 ? std::string_view("/") : rest.substr(0, slash);
  }
}

bool path_within(const std::filesystem::path& child, const std::filesystem::path& root) {
  // the system reads a path only up to a NUL: "/etc\0/x" would be "/etc"
  if (holds_nul(child.native()) || holds_nul(root.native())) return false;
  if (lies_within(child.native(), root.native())) return true;
  const std::optional<std::filesystem::path> rc = kit::canonical(child);
  const std::optional<std::filesystem::path> rr = kit::canonical(root);
  if (!rc && !rr) return false;
  // With "/link" pointing to "/real", the child "/real/x" fails the lexical test against "/link"
  // but passes here, as the root has become "/real".
  return lies_within((rc ? *rc : child).native(), (rr ? *rr : root).native());
}

}  // namespace kit
