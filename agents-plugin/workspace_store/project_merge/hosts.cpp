#include "agents-plugin/workspace_store/project_merge/hosts.hpp"

#include <algorithm>

namespace project_merge {

namespace {

// A path as its leading "/" (or none) and its components.
std::vector<std::string_view> mh_components(std::string_view path) {
  std::vector<std::string_view> out;
  out.push_back(path.starts_with('/') ? "/" : "");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return out;
}

bool mh_at_or_below(const std::vector<std::string_view>& path, const std::vector<std::string_view>& dir) {
  return path.size() >= dir.size() && std::equal(dir.begin(), dir.end(), path.begin());
}

}  // namespace

std::vector<std::pair<std::string, bool>> merge_touched_hosts(const std::vector<workspace::Host>& hosts,
                                                              std::string_view project_id,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view folder) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& host : hosts) {
    const auto& seeded = host.seeded_projects;
    if (std::find(seeded.begin(), seeded.end(), project_id) == seeded.end()) continue;
    if (!host.remote_base_root) {
      out.emplace_back(host.id, false);
      continue;
    }
    const std::string dir_text = *host.remote_base_root + "/clones/" + std::string(folder);
    const auto dir = mh_components(dir_text);
    const bool none = std::none_of(paths.begin(), paths.end(),
                                   [&](const std::string& p) { return mh_at_or_below(mh_components(p), dir); });
    out.emplace_back(host.id, none);
  }
  return out;
}

}  // namespace project_merge
