#include "agents-plugin/clone/baseline.hpp"

#include <array>

namespace agents::clone {
namespace {

constexpr std::array<std::string_view, 23> kBuildDirs = {
    "out",         "dist",          "build",         ".next",       ".venv",      ".nuxt",
    ".vite",       "target",        ".turbo",        ".cache",      ".build",     ".gradle",
    ".output",     "coverage",      ".wf-cache",     ".dart_tool",  "__pycache__", ".mypy_cache",
    ".ruff_cache", ".svelte-kit",   "node_modules",  ".pytest_cache", ".parcel-cache",
};

// Every name is 3 to 13 bytes and begins with one of these bytes; most
// components are ruled out by those two tests alone.
bool may_be_build_dir(std::string_view c) {
  if (c.size() < 3 || c.size() > 13) return false;
  switch (c[0]) {
    case 'o': case 'd': case 'b': case 't': case 'c': case 'n': case '.': case '_':
      return true;
    default:
      return false;
  }
}

bool is_build_dir(std::string_view c) {
  if (!may_be_build_dir(c)) return false;
  for (const std::string_view name : kBuildDirs)
    if (name == c) return true;
  return false;
}

}  // namespace

bool outside_build_dirs(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces (a root or doubled slashes), "." and ".." never match a name.
    if (is_build_dir(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

Fingerprints bounded_baseline(const Fingerprints& map) {
  Fingerprints out;
  for_each_bounded(map, [&out](const std::string& path, std::uint64_t fingerprint) {
    out.emplace_hint(out.end(), path, fingerprint);
  });
  return out;
}

void bound_in_place(Fingerprints& map) {
  std::size_t kept = 0;
  for (auto it = map.begin(); it != map.end();) {
    if (kept < kMaxBaselineEntries && outside_build_dirs(it->first)) {
      ++kept;
      ++it;
    } else {
      it = map.erase(it);
    }
  }
}

}  // namespace agents::clone
