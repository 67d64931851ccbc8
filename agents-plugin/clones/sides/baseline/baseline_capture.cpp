#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
Fingerprints capture_baseline(const std::filesystem::path& clone) {
  const std::vector<std::string> paths = LocalCloneSide(clone).meaningful({});
  if (paths.size() > kMaxBaselineEntries)
    applog::warn("baseline.capture_capped",
                 "files=" + std::to_string(paths.size()) + " kept=" + std::to_string(kMaxBaselineEntries));
  Fingerprints baseline;
  const std::size_t kept = std::min(paths.size(), kMaxBaselineEntries);
  baseline.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i)
    if (const auto fingerprint = file_fingerprint(clone / paths[i])) baseline.assign(paths[i], *fingerprint);
  // Meaningful paths have no build-directory component, and at most the bound were taken.
  baseline.mark_bounded();
  return baseline;
}

void baseline_glob_files(const std::filesystem::path& folder, std::span<const std::string> globs,
                         std::set<std::string>& names) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular || type_ec) continue;
    const std::string name = it->path().filename().native();
    if (!kit::valid_utf8(name)) continue;
    if (matches_baseline_globs(name, globs)) names.insert(name);
  }
}

}  // namespace agents::clone
