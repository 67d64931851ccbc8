/*
 * Compares each file the side lists by fingerprint: the clone's content against the baseline, then
 * against the project's copy. A file drops out as soon as a comparison finds nothing to offer; the
 * rest become candidates, which to_wire moves into interface records. What is known of the clone
 * comes through the CloneSide, in a fixed order: list first, then read each path, then ask for
 * keys and size.
 */
#include "agents-plugin/clones/sides/promote_candidates/promote.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"

namespace agents::clone {

namespace {

// Whether the file name (after the last '/') begins with ".env".
bool pr_is_dotenv(std::string_view rel) {
  // Only the last component counts: "cfg/.env" gives ".env", while "cfg.env/x" gives "x".
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return name.starts_with(".env");
}

}  // namespace

PromoteAssessment assess_promote(const CloneSide& side, const std::optional<std::filesystem::path>& project_root,
                                 const Fingerprints* baseline, std::span<const std::string> promote_ignore) {
  CheckedPaths listed = side.meaningful_checked(promote_ignore);
  PromoteAssessment out;
  out.incomplete = listed.incomplete;
  for (std::string& rel : listed.paths) {
    // A listed path is joined under the project root: one that could climb
    // out of it (a remote host's listing is outside input) names no project
    // file, and a promotion refuses it anyway.
    if (!is_safe_relpath(rel)) continue;
    const CloneRead read = side.clone_read(rel);
    if (std::holds_alternative<CloneRead::Missing>(read.outcome)) continue;
    if (std::holds_alternative<CloneRead::Unreadable>(read.outcome)) {
      out.incomplete = true;
      continue;
    }
    const std::uint64_t hash = std::get<CloneRead::Hash>(read.outcome).fingerprint;

    std::optional<std::uint64_t> base;
    if (baseline != nullptr) {
      if (const auto it = baseline->find(rel); it != baseline->end()) base = it->second;
    }
    // An empty base equals no hash, so a path absent from the baseline goes on as changed.
    if (base == hash) continue;  // the agent did not change it

    const std::filesystem::path project_file = project_root ? *project_root / rel : std::filesystem::path();
    PromoteCandidate candidate;
    std::error_code ec;
    // A failed status, as for a missing file, leaves ec set, and the file then counts as added.
    if (project_root) (void)std::filesystem::status(project_file, ec);
    if (!project_root || ec) {
      candidate.kind = PromoteKind::Added;
      candidate.collision = false;
    } else {
      const std::optional<std::uint64_t> project = side.project_hash(project_file);
      // A project copy without a hash equals nothing: it stays a modified candidate and a
      // collision.
      if (project == hash) continue;  // the project has this content already
      candidate.kind = PromoteKind::Modified;
      // No collision only when both hashes are known and equal: with baseline "1" and clone "22",
      // a project "1" does not collide, a project "333" does.
      candidate.collision = !(base && project && *project == *base);
    }
    if (pr_is_dotenv(rel)) candidate.changed_keys = side.dotenv_changed_keys(rel, project_file);
    candidate.size = side.clone_size(rel);
    // Moved last, since the key and size lookups above still read it.
    candidate.rel = std::move(rel);
    out.candidates.push_back(std::move(candidate));
  }
  return out;
}

PromoteFileWire to_wire(PromoteCandidate candidate) {
  PromoteFileWire wire;
  wire.file = std::move(candidate.rel);
  switch (candidate.kind) {
    case PromoteKind::Added: wire.kind = "added"; break;
    case PromoteKind::Modified: wire.kind = "modified"; break;
    case PromoteKind::Removed: wire.kind = "removed"; break;
  }
  wire.collision = candidate.collision;
  wire.changed_keys = std::move(candidate.changed_keys);
  wire.size = candidate.size;
  return wire;
}

std::vector<PromoteFileWire> to_wire(std::vector<PromoteCandidate> candidates) {
  std::vector<PromoteFileWire> out;
  out.reserve(candidates.size());
  for (PromoteCandidate& c : candidates) out.push_back(to_wire(std::move(c)));
  return out;
}

}  // namespace agents::clone
