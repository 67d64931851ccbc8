/*
 * Walks a span of process rows and yields the pid of each one whose absolute path lies inside a
 * footprint. Paths are split into components and compared piece by piece, so matching is purely
 * textual and never consults the filesystem. The caller repeats next_footprint_pid on the same
 * span until it returns nullopt.
 */
#include "agents-plugin/clones/cleanup/footprint_pids.hpp"

#include <algorithm>
#include <string_view>

#include "kit/utf8.hpp"

namespace cleanup {

// The returned views point into the caller's buffer, which must outlive them. Empty and "." parts
// are dropped, so "/a//./b/" gives {a, b}.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    // Stopping here matters: npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {

// Whole components must match: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
bool fp_begins_with(const std::vector<std::string_view>& path, std::string_view prefix) {
  if (prefix.empty() || prefix.front() != '/') return false;
  const std::vector<std::string_view> base = path_components(prefix);
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool fp_in_siblings(const std::vector<std::string_view>& path, const Siblings& siblings) {
  if (siblings.dir.empty() || siblings.dir.front() != '/') return false;
  const std::vector<std::string_view> dir = path_components(siblings.dir);
  // Requires at least one component below dir, which keeps the index on the next line in range.
  if (path.size() <= dir.size() || !std::equal(dir.begin(), dir.end(), path.begin())) return false;
  const std::string_view name = path[dir.size()];
  return name != ".." && kit::valid_utf8(name) && name.starts_with(siblings.prefix);
}

}  // namespace

std::optional<std::uint32_t> next_footprint_pid(std::span<const folder_holders::ProcessRow>& rows,
                                                const Footprint& footprint, const std::vector<std::string>& extra) {
  while (!rows.empty()) {
    const folder_holders::ProcessRow& row = rows.front();
    // Advancing before any test lets the next call resume after a returned row.
    rows = rows.subspan(1);
    if (row.path.empty() || row.path.front() != '/') continue;
    const std::vector<std::string_view> path = path_components(row.path);
    const bool inside =
        std::any_of(footprint.roots.begin(), footprint.roots.end(),
                    [&](const Root& root) { return fp_begins_with(path, root.path); }) ||
        std::any_of(extra.begin(), extra.end(), [&](const std::string& p) { return fp_begins_with(path, p); }) ||
        std::any_of(footprint.siblings.begin(), footprint.siblings.end(),
                    [&](const Siblings& s) { return fp_in_siblings(path, s); });
    if (inside) return row.pid;
  }
  return std::nullopt;
}

}  // namespace cleanup
