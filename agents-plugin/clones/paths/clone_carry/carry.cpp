/*
 * Selects relative paths to carry into a clone and finds where a path lies below a folder.
 * carry_filter puts each path through worth_copying, has_plugin_types and path_matches_any,
 * working on the text alone. first_inside asks the file system instead, because it resolves each
 * path before comparing it with the base.
 */
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"

#include <string_view>

#include "agents-plugin/clones/paths/build_dirs/build_dirs.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "kit/path_within.hpp"

namespace agents::clone {
namespace {

bool has_plugin_types(std::string_view path) {
  std::string_view previous;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // Tested before the end check so that a last piece counts: "a/.claude-plugin/types" ends with
    // piece "types" and previous ".claude-plugin".
    if (previous == ".claude-plugin" && piece == "types") return true;
    if (slash == std::string_view::npos) return false;
    previous = piece;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool worth_copying(std::string_view path) {
  if (path.empty() || !outside_build_dirs(path)) return false;
  const std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
  return last != ".DS_Store" && last != "Thumbs.db";
}

std::optional<std::filesystem::path> first_inside(std::span<const std::filesystem::path> paths,
                                                  const std::filesystem::path& base) {
  for (const auto& path : paths) {
    const std::optional<std::filesystem::path> real = kit::real_path(path);
    if (!real) continue;
    const auto names = kit::names_below(real->native(), base.native());
    // An empty list means the path is `base` itself, which leaves no remainder to return.
    if (!names || names->empty()) continue;
    std::filesystem::path rest;
    for (const std::string_view name : *names) rest /= name;
    return rest;
  }
  return std::nullopt;
}

std::vector<std::string> carry_filter(std::span<const std::string> paths, std::span<const std::string> deny) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (!worth_copying(path) || has_plugin_types(path) || path_matches_any(path, deny)) continue;
    kept.push_back(path);
  }
  return kept;
}

}  // namespace agents::clone
