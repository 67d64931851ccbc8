#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "kit/path_within.hpp"

namespace cleanup {
namespace {

std::optional<std::string> canonical_text(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto form = kit::canonical(std::filesystem::path(path));
  if (!form) return std::nullopt;
  return std::move(*form).native();
}

bool starts_with_prefix(const std::optional<std::string>& name, std::string_view prefix) {
  return name && std::string_view(*name).starts_with(prefix);
}

}  // namespace

FootprintCover::FootprintCover(const Footprint& footprint)
    : footprint_(&footprint), roots_(footprint.roots.size()), dirs_(footprint.siblings.size()) {}

const std::optional<std::string>& FootprintCover::canonical_of(Memo& memo, std::string_view path) {
  if (!memo.looked_up) {
    memo.form = canonical_text(path);
    memo.looked_up = true;
  }
  return memo.form;
}

FootprintCover::By FootprintCover::by(std::string_view path) {
  const Footprint& fp = *footprint_;
  for (const Root& r : fp.roots)
    if (kit::lies_within(path, r.path)) return By::root;
  // A siblings folder that holds the path as written decides it there; only
  // one that does not is tried again on the canonical forms.
  std::vector<bool> retry(fp.siblings.size(), false);
  for (std::size_t i = 0; i < fp.siblings.size(); ++i) {
    const auto name = first_component_under(path, fp.siblings[i].dir);
    if (starts_with_prefix(name, fp.siblings[i].prefix)) return By::sibling;
    retry[i] = !name;
  }

  // Only now the file system: the path's canonical form once, each of the
  // footprint's as first needed. This is kit::path_within's second step.
  Memo own;
  for (std::size_t i = 0; i < fp.roots.size(); ++i) {
    const auto& child = canonical_of(own, path);
    const auto& root = canonical_of(roots_[i], fp.roots[i].path);
    if (!child && !root) continue;
    if (kit::lies_within(child ? *child : path, root ? *root : fp.roots[i].path)) return By::root;
  }
  for (std::size_t i = 0; i < fp.siblings.size(); ++i) {
    if (!retry[i]) continue;
    const auto& child = canonical_of(own, path);
    if (!child) break;
    const auto& dir = canonical_of(dirs_[i], fp.siblings[i].dir);
    if (!dir) continue;
    if (starts_with_prefix(first_component_under(*child, *dir), fp.siblings[i].prefix)) return By::sibling;
  }
  return By::none;
}

bool footprint_covers(const Footprint& footprint, std::string_view path) {
  return FootprintCover(footprint).covers(path);
}

bool footprints_overlap(const Footprint& a, const Footprint& b) {
  if (a.host != b.host) return false;
  if (a.project && b.project && *a.project == *b.project) return true;
  for (const Root& p : a.roots)
    for (const Root& q : b.roots)
      if (kit::path_within(p.path, q.path) || kit::path_within(q.path, p.path)) return true;
  return false;
}

}  // namespace cleanup
