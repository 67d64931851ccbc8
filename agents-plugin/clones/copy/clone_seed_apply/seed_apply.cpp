/*
 * Copies planned files into a clone and reports one outcome per file, in the order of the plan.
 * For each file seed_apply checks the relative path, whether git tracks it and whether the source
 * is a regular file, then leaves the destination check and the copy to sa_seed_one. A failure is
 * logged and recorded, and the loop goes on with the next file. The tracked set comes from
 * tracked_paths and matters only for files that are not from a sibling. One summary line closes
 * the run.
 */
#include "agents-plugin/clones/copy/clone_seed_apply/seed_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "agents-plugin/clones/copy/clone_nested/copy.hpp"
#include "engine/enginelog/escape.hpp"

namespace agents::clone {

namespace {

namespace fs = std::filesystem;
using clone_nested::ContainError;
using clone_nested::ContainResult;
using clone_nested::DestState;
using clone_nested::UniqueFd;

// Names shown in the closing line; the rest are counted.
constexpr std::size_t kSeedNamesShown = 24;

// The source opened for reading (through links: the plan chose it), when it
// is still a regular file; the open never waits on a FIFO put there meanwhile.
ContainResult<UniqueFd> sa_open_source(const fs::path& path) {
  // O_NONBLOCK applies to the open only and is taken off again further down, before the descriptor
  // is handed to the copy.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(ContainError::last_error("open the source"));
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the one that will be read
  // even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ContainError::last_error("status of the source"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ContainError::io_message("source is not a regular file"));
  // The present flags are read first so that only O_NONBLOCK is dropped and the others stay as
  // they are.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(ContainError::last_error("make the source blocking"));
  return fd;
}

// Skipped is a success: nothing needed copying. Failures travel as the error of the ContainResult
// instead.
enum class SaStep : std::uint8_t { Seeded, Skipped };

// One safe planned file into the clone.
ContainResult<SaStep> sa_seed_one(const SeededFile& file, const fs::path& clone, const struct stat& source_st) {
  auto dest = clone_nested::dest_state_at(clone, file.rel);
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (dest->kind != DestState::Kind::Absent && file.from_sibling) return SaStep::Skipped;  // never over the clone's own
  // A project file may replace what is there, so it is left alone only when size and modification
  // time, down to the nanosecond, equal the source's. Contents are not read for this.
  if (dest->kind == DestState::Kind::Regular && !file.from_sibling &&
      dest->size == static_cast<std::uint64_t>(source_st.st_size) &&
      dest->mtime_sec == static_cast<std::int64_t>(source_st.st_mtim.tv_sec) &&
      dest->mtime_nsec == static_cast<std::int64_t>(source_st.st_mtim.tv_nsec))
    return SaStep::Skipped;
  auto source = sa_open_source(file.source / file.rel);
  if (!source) return std::unexpected(std::move(source.error()));
  // The copy gets a borrowed descriptor; `source` owns it and closes it on return.
  if (auto copied = clone_nested::copy_into_contained(clone, file.rel, source->get()); !copied)
    return std::unexpected(std::move(copied.error()));
  return SaStep::Seeded;
}

}  // namespace

std::optional<TrackedPaths> tracked_paths(const fs::path& clone) {
  // With -z git ends each path with a NUL and does not quote unusual characters, so the bytes can
  // be compared directly with a planned rel.
  const auto run = git_output_c_locale(clone, {"ls-files", "-z"});
  // No value means that git gave no answer, which differs from the empty set of a clone that
  // tracks nothing.
  if (!run || !run->status.success()) return std::nullopt;
  TrackedPaths out;
  std::string_view rest = run->stdout_bytes;
  // "a\0b\0" yields "a" and "b"; after the last NUL the rest is empty and the loop ends.
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    if (const std::string_view piece = rest.substr(0, nul); !piece.empty()) out.emplace(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

bool seeds_from_project(const std::vector<SeededFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const SeededFile& f) { return !f.from_sibling; });
}

std::vector<SeedOutcome> seed_apply(const std::vector<SeededFile>& files, const fs::path& clone_root) {
  if (files.empty()) return {};
  // Git is run only when some file comes from the project, because the set is not consulted for
  // sibling files.
  return seed_apply(files, clone_root, seeds_from_project(files) ? tracked_paths(clone_root) : std::nullopt);
}

std::vector<SeedOutcome> seed_apply(const std::vector<SeededFile>& files, const fs::path& clone_root,
                                    const std::optional<TrackedPaths>& tracked) {
  std::vector<SeedOutcome> outcomes;
  if (files.empty()) return outcomes;
  const auto started = std::chrono::steady_clock::now();
  std::size_t seeded = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::vector<std::string> names;

  outcomes.reserve(files.size());
  // Every pass raises exactly one of the three counters and adds one outcome, so the counters sum
  // to files.size().
  for (const SeededFile& file : files) {
    // Comes first, before rel is joined to any path. The log line leaves the refused text out; the
    // outcome carries it.
    if (!is_safe_relpath(file.rel)) {
      applog::warn("seed_apply:", "refusing unsafe relpath");
      ++failed;
      outcomes.push_back({file.rel, "unsafeRelpath", false});
      continue;
    }
    // Without a tracked set this check drops out, and project files go on to the comparison with
    // the destination.
    if (!file.from_sibling && tracked && tracked->contains(file.rel)) {
      ++skipped;
      outcomes.push_back({file.rel, std::nullopt, true});
      continue;
    }
    struct stat source_st {};
    // stat follows links, so a link to a regular file counts. A source that is gone or of another
    // type is a skip and not a failure.
    if (::stat((file.source / file.rel).c_str(), &source_st) != 0 || !S_ISREG(source_st.st_mode)) {
      ++skipped;
      outcomes.push_back({file.rel, std::nullopt, true});
      continue;
    }
    const auto step = sa_seed_one(file, clone_root, source_st);
    if (step) {
      if (*step == SaStep::Seeded) {
        ++seeded;
        names.push_back(file.rel);
      } else {
        ++skipped;
      }
      // A copied and a skipped file get the same outcome; only the counters and the name list tell
      // them apart.
      outcomes.push_back({file.rel, std::nullopt, true});
      continue;
    }
    if (step.error().kind == ContainError::Kind::SymlinkEscape)
      applog::warn("seed.refused", "rel=" + enginelog::value(file.rel) + " reason=symlinkEscape");
    else
      applog::warn("seed_apply:", "copy " + enginelog::escaped(file.rel) + " failed: " +
                                      enginelog::escaped(step.error().text()));
    ++failed;
    outcomes.push_back({file.rel, std::string(step.error().code()), false});
  }

  // Sorts the names for the log only; outcomes keep the order of the plan.
  std::sort(names.begin(), names.end());
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < kSeedNamesShown; ++i) {
    if (i != 0) shown += ',';
    shown += enginelog::value(names[i]);
  }
  // With 30 seeded files, 24 names are shown and ",+6 more" follows; with 24 or fewer nothing is
  // added.
  const std::string more =
      names.size() > kSeedNamesShown ? ",+" + std::to_string(names.size() - kSeedNamesShown) + " more" : "";
  const auto dur_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("seed_apply", "clone=" + enginelog::value(clone_root.native()) + " seeded=" + std::to_string(seeded) +
                                 " skipped=" + std::to_string(skipped) + " failed=" + std::to_string(failed) +
                                 " names=[" + shown + more + "] dur_ms=" + std::to_string(dur_ms.count()));
  return outcomes;
}

}  // namespace agents::clone
