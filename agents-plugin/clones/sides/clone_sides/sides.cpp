#include "agents-plugin/clones/sides/clone_sides/sides.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <utility>

#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

// The file's bytes as text; empty when it cannot be read (or is no regular file).
std::string sd_text_or_empty(const std::filesystem::path& path) {
  auto bytes = kit::read_regular_file(path);
  return bytes ? kit::lossy_utf8(*bytes) : std::string();
}

}  // namespace

CheckedPaths CloneSide::meaningful_checked(std::span<const std::string> promote_ignore) const {
  return CheckedPaths{meaningful(promote_ignore), false};
}

CloneRead CloneSide::clone_read(std::string_view rel) const {
  if (const auto hash = clone_hash(rel)) return CloneRead{CloneRead::Hash{*hash}};
  return CloneRead{CloneRead::Missing{}};
}

std::vector<std::string> LocalCloneSide::meaningful(std::span<const std::string> promote_ignore) const {
  return meaningful_checked(promote_ignore).paths;
}

CheckedPaths LocalCloneSide::meaningful_checked(std::span<const std::string> promote_ignore) const {
  CheckedPaths out;
  if (!has_git_entry(root_)) return out;
  // The two listings at once: each is a git run that walks the tree.
  std::future<std::optional<std::vector<std::string>>> untracked_run = run_beside(untracked_listing, root_);
  const auto ignored = ignored_listing(root_);
  const auto untracked = untracked_run.get();
  out.incomplete = !ignored || !untracked || ignored->walk_error;
  const auto take = [&](const std::vector<std::string>& paths) {
    for (std::string& path : carry_filter(paths, promote_ignore)) out.paths.push_back(std::move(path));
  };
  if (ignored) take(ignored->paths);
  if (untracked) take(*untracked);
  std::sort(out.paths.begin(), out.paths.end());
  out.paths.erase(std::unique(out.paths.begin(), out.paths.end()), out.paths.end());
  return out;
}

std::optional<std::uint64_t> LocalCloneSide::clone_hash(std::string_view rel) const {
  const auto fingerprint = file_fingerprint(file(rel));
  if (!fingerprint) return std::nullopt;
  return *fingerprint;
}

std::uint64_t LocalCloneSide::clone_size(std::string_view rel) const {
  struct stat st {};
  if (::stat(file(rel).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> LocalCloneSide::project_hash(const std::filesystem::path& project_file) const {
  const auto fingerprint = file_fingerprint(project_file);
  if (!fingerprint) return std::nullopt;
  return *fingerprint;
}

std::vector<std::string> LocalCloneSide::dotenv_changed_keys(std::string_view rel,
                                                             const std::filesystem::path& project_file) const {
  return dotenv_key_diff(sd_text_or_empty(file(rel)), sd_text_or_empty(project_file));
}

CloneRead LocalCloneSide::clone_read(std::string_view rel) const {
  const std::filesystem::path path = file(rel);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? CloneRead{CloneRead::Missing{}} : CloneRead{CloneRead::Unreadable{}};
  if (!S_ISREG(st.st_mode)) return CloneRead{CloneRead::Missing{}};
  const auto fingerprint = file_fingerprint(path);
  if (fingerprint) return CloneRead{CloneRead::Hash{*fingerprint}};
  const auto& error = fingerprint.error();
  if (error.io && error.io->kind == kit::IoKind::NotFound) return CloneRead{CloneRead::Missing{}};
  return CloneRead{CloneRead::Unreadable{}};
}

std::uint32_t first_free_index(std::span<const std::uint32_t> taken) {
  // The answer is at most taken.size(): mark the numbers below that bound.
  std::vector<bool> seen(taken.size() + 1, false);
  for (const std::uint32_t n : taken)
    if (n < seen.size()) seen[n] = true;
  return static_cast<std::uint32_t>(std::find(seen.begin(), seen.end(), false) - seen.begin());
}

}  // namespace agents::clone
