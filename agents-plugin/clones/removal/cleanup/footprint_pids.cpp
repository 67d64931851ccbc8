#include "agents-plugin/clones/removal/cleanup/footprint_pids.hpp"

#include <algorithm>
#include <string_view>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "kit/path_within.hpp"

namespace cleanup {

std::optional<std::uint32_t> next_footprint_pid(std::span<const folder_holders::ProcessRow>& rows,
                                                const Footprint& footprint, const std::vector<std::string>& extra) {
  while (!rows.empty()) {
    const folder_holders::ProcessRow& row = rows.front();
    rows = rows.subspan(1);
    if (row.path.empty() || row.path.front() != '/') continue;
    const std::string_view path = row.path;
    const bool inside =
        std::any_of(footprint.roots.begin(), footprint.roots.end(),
                    [&](const Root& root) { return kit::lies_within(path, root.path); }) ||
        std::any_of(extra.begin(), extra.end(), [&](const std::string& p) { return kit::lies_within(path, p); }) ||
        std::any_of(footprint.siblings.begin(), footprint.siblings.end(), [&](const Siblings& s) {
          const auto name = first_component_under(path, s.dir);
          return name && name->starts_with(s.prefix);
        });
    if (inside) return row.pid;
  }
  return std::nullopt;
}

}  // namespace cleanup
