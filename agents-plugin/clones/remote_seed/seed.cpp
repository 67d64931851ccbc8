#include "agents-plugin/clones/remote_seed/seed.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "names/names.hpp"

std::expected<std::filesystem::path, std::string> vantory_home_dir() {
  std::optional<std::string> home;
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = std::getenv("HOME")) home = h;
  }
  if (!home) return std::unexpected(std::string("HOME environment variable is not set"));
  return std::filesystem::path(*home) / ".vantory";
}

namespace remote_seed {

namespace {

// The components of a POSIX path, empty ones (doubled or trailing "/") dropped.
bool rs_next_component(std::string_view& rest, std::string_view& part) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return false;
  const auto slash = rest.find('/');
  part = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> names_below_remote_clones(std::string_view path,
                                                                  std::string_view remote_base_root) {
  if (remote_base_root.empty()) return std::nullopt;
  // Both must be of the same form: absolute with absolute, relative with relative.
  if ((path.starts_with('/')) != (remote_base_root.starts_with('/'))) return std::nullopt;
  std::string root(remote_base_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root += "/clones";
  std::string_view r = root;
  std::string_view p = path;
  std::string_view rp, pp;
  while (rs_next_component(r, rp)) {
    if (!rs_next_component(p, pp) || pp != rp) return std::nullopt;
  }
  std::vector<std::string> below;
  while (rs_next_component(p, pp)) {
    if (pp == "." || pp == "..") return std::nullopt;
    below.emplace_back(pp);
  }
  if (below.empty()) return std::nullopt;
  return below;
}

bool is_inside_remote_clones(std::string_view path, std::string_view remote_base_root) {
  return names_below_remote_clones(path, remote_base_root).has_value();
}

}  // namespace remote_seed
