#include "agents-plugin/clones/sides/baseline/baseline.hpp"

namespace agents::clone {

Fingerprints bounded_baseline(const Fingerprints& map) {
  Fingerprints out;
  out.reserve(std::min(map.size(), kMaxBaselineEntries));
  for_each_bounded(map, [&out](const std::string& path, std::uint64_t fingerprint) { out.assign(path, fingerprint); });
  out.mark_bounded();
  return out;
}

void bound_in_place(Fingerprints& map) {
  std::size_t kept = 0;
  map.retain([&kept](const std::string& path, std::uint64_t) {
    if (kept == kMaxBaselineEntries || !outside_build_dirs(path)) return false;
    ++kept;
    return true;
  });
  map.mark_bounded();
}

}  // namespace agents::clone
