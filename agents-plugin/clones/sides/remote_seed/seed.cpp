/*
 * Decides whether a host path sits below the clones folder of a remote base root. The yes/no test
 * runs the name extraction and asks whether it gave a result, so the two cannot disagree.
 */
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"

#include <optional>

#include "kit/path_within.hpp"

namespace remote_seed {

std::optional<std::vector<std::string>> names_below_remote_clones(std::string_view path,
                                                                  std::string_view remote_base_root) {
  // An empty root would otherwise leave "/clones", a folder at the top of the file system, as the
  // prefix.
  if (remote_base_root.empty()) return std::nullopt;
  std::string clones(remote_base_root);
  clones += "/clones";
  const auto names = kit::plain_names_below(path, clones);
  if (!names || names->empty()) return std::nullopt;
  return std::vector<std::string>(names->begin(), names->end());
}

bool is_inside_remote_clones(std::string_view path, std::string_view remote_base_root) {
  return names_below_remote_clones(path, remote_base_root).has_value();
}

}  // namespace remote_seed
