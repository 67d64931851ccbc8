/*
 * Walks a relative path one '/'-segment at a time; is_promotable_relpath first asks
 * is_safe_relpath, then compares each folded segment with the git folder's name.
 */
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"

#include "agents-plugin/clones/paths/relative_paths/fold.hpp"

namespace agents::clone {

bool is_safe_relpath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  for (;;) {
    const std::size_t slash = rel.find('/');
    const std::string_view segment = rel.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After the slash of "dir/" nothing is left, so the next round finds an empty segment and
    // returns false.
    rel.remove_prefix(slash + 1);
  }
}

bool is_promotable_relpath(std::string_view rel) {
  if (!is_safe_relpath(rel)) return false;
  for (;;) {
    const std::size_t slash = rel.find('/');
    if (fold_path_component(rel.substr(0, slash)) == ".GIT") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace agents::clone
