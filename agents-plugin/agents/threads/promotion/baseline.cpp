/*
 * Decides which of a clone's candidate files go back to its project, and leaves the writing to
 * promote_files_to_project. Both sides of a name are read whole into memory, the clone through a
 * contained walk and the project by plain path. The clone's bytes are then compared with the
 * project's and with the baseline fingerprint. A name to copy is gathered in one list and a
 * refusal in another, and the two are merged and sorted by name at the end.
 */
#include "agents-plugin/agents/threads/promotion/baseline.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/threads/promotion/project_copy.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/baseline/baseline_capture.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/copy/clone_nested/walk.hpp"
#include "engine/enginelog/escape.hpp"

namespace promotion {

namespace {

namespace fs = std::filesystem;
using contained_write::ContainError;
using contained_write::UniqueFd;

// A side's bytes: present, absent, refused (a link that leaves the clone),
// or unreadable (it is there but could not be read: never taken as absent).
struct SideBytes {
  enum class Kind : std::uint8_t { Present, Absent, Refused, Unreadable };
  Kind kind = Kind::Absent;
  // Filled only for Present. An empty file is Present with no bytes, so kind, not emptiness, tells
  // it from a missing one.
  std::string bytes{};
};

SideBytes absent() { return SideBytes{}; }
SideBytes refused_side() { return SideBytes{SideBytes::Kind::Refused, {}}; }
SideBytes unreadable() { return SideBytes{SideBytes::Kind::Unreadable, {}}; }

// A failure of the way to a name: gone is absent, a link out refused, any
// other failure unreadable.
SideBytes failed_side(const contained_write::ContainError& e) {
  if (e.kind == ContainError::Kind::SymlinkEscape) return refused_side();
  // ENOTDIR means a file stands where the path needs a folder, so nothing can exist under that
  // name.
  if (e.not_found() || e.os_error() == ENOTDIR) return absent();
  return unreadable();
}

// Borrows fd; the caller closes it. An error partway drops what was read, so a truncated copy is
// never compared as if it were the file.
SideBytes read_fd(int fd) {
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return SideBytes{SideBytes::Kind::Present, std::move(bytes)};
}

SideBytes read_project_bytes(std::string_view project, const std::string& name) {
  const fs::path path = fs::path(project) / name;
  std::error_code ec;
  // status follows links, so a project link is judged by its target and a dangling one reads as
  // absent.
  const fs::file_status st = fs::status(path, ec);
  if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) return absent();
  if (ec) return unreadable();
  if (!fs::exists(st)) return absent();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A folder or pipe is unreadable here but absent in read_at: on the project's side the name is
  // taken, so the clone's file cannot simply be added.
  if (!fd || !fs::is_regular_file(st)) return unreadable();
  return read_fd(fd.get());
}

SideBytes read_at(int dir, const std::string& name) {
  auto fd = clone_nested::open_regular_at(dir, name);
  if (!fd) {
    // a name that is no regular file (a folder, a pipe) holds no file to promote
    if (fd.error().kind == ContainError::Kind::Io && !fd.error().io) return absent();
    return failed_side(fd.error());
  }
  return read_fd(fd->get());
}

// The clone's bytes of `name`, read without ever leaving the clone.
SideBytes read_clone_bytes(std::string_view clone, const std::string& name) {
  auto parts = clone_nested::normal_components(name);
  if (!parts) return absent();
  auto c = contained_write::c_name(clone);
  if (!c) return unreadable();
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(c->c_str(), nullptr), &::free);
  // A clone folder that is gone makes the name absent; any other failure leaves its content
  // unknown.
  if (!real) return errno == ENOENT ? absent() : unreadable();
  const std::string canonical = real.get();
  auto dir = clone_nested::open_dir_at(AT_FDCWD, canonical, false);
  if (!dir) return failed_side(dir.error());
  // root carries only the descriptor's number, so dir must stay open until the walk and the link
  // resolution are done.
  const clone_nested::ContainedRoot root{canonical, dir->get()};
  auto walked = clone_nested::contained_walk_copy(root, parts->parents, false);
  if (!walked) return failed_side(walked.error());
  auto st = clone_nested::lstat_at(walked->dir.get(), parts->leaf);
  if (!st) return failed_side(st.error());
  if (!S_ISLNK(st->st_mode)) return read_at(walked->dir.get(), parts->leaf);
  auto text = clone_nested::read_link_at(walked->dir.get(), parts->leaf);
  if (!text) return failed_side(text.error());
  auto target = clone_nested::resolve_link_chain(root, walked->walked, *text);
  if (!target) return failed_side(target.error());
  if (!*target) return absent();
  return read_at((*target)->parent.dir.get(), (*target)->name);
}

}  // namespace

std::set<std::string> baseline_candidates(std::string_view project_folder, std::string_view clone_folder,
                                          const std::vector<std::string>& globs) {
  std::set<std::string> out;
  // Both calls add to one set, so a name on both sides is handled once. A file deleted in the
  // clone is still listed from the project, and is dropped later when its clone side reads as
  // absent.
  agents::clone::baseline_glob_files(fs::path(project_folder), globs, out);
  agents::clone::baseline_glob_files(fs::path(clone_folder), globs, out);
  return out;
}

std::vector<thread_gate::PromoteFileResult> promote_baseline_to_project(std::string_view project_folder,
                                                                        std::string_view clone_folder,
                                                                        const std::vector<std::string>& globs,
                                                                        const agents::clone::Fingerprints& baseline) {
  std::vector<std::string> kept;
  std::vector<thread_gate::PromoteFileResult> refusals;
  for (const std::string& name : baseline_candidates(project_folder, clone_folder, globs)) {
    const SideBytes project = read_project_bytes(project_folder, name);
    const SideBytes clone = read_clone_bytes(clone_folder, name);
    if (clone.kind == SideBytes::Kind::Refused) {
      // kept: the copy refuses it too, so the outcome shows it
      applog::warn("baseline.diff.refused", fmt::format("rel={} reason=symlinkEscape", enginelog::value(name)));
      kept.push_back(name);
      continue;
    }
    if (clone.kind == SideBytes::Kind::Unreadable || project.kind == SideBytes::Kind::Unreadable) {
      // what could not be read cannot be shown to be unchanged: the answer is incomplete and the clone stays
      applog::warn("baseline.diff.refused", fmt::format("rel={} reason=ioError", enginelog::value(name)));
      refusals.push_back(refused(name, "ioError"));
      continue;
    }
    const bool in_project = project.kind == SideBytes::Kind::Present;
    // Equality is tested before the baseline, so the same edit on both sides (seed A=1, both now
    // A=2) gives no result instead of a collision.
    if (clone.kind != SideBytes::Kind::Present || (in_project && project.bytes == clone.bytes)) continue;
    const auto base = baseline.find(name);
    const bool seeded = base != baseline.end();
    // Tested before project_changed: with seed A=1, clone A=1 and project A=person, the project's
    // edit stands and no collision is reported.
    if (seeded && base->second == agents::clone::bytes_fingerprint(clone.bytes)) continue;  // left as seeded
    // the project's copy is not the one the clone was given: it changed there too
    const bool project_changed =
        in_project ? !seeded || base->second != agents::clone::bytes_fingerprint(project.bytes) : seeded;
    // Present with no baseline entry, present with another fingerprint, or missing though seeded
    // all count as changed. Missing and never seeded does not: the agent added the file.
    if (project_changed) {
      applog::warn("baseline.diff.refused", fmt::format("rel={} reason=collision", enginelog::value(name)));
      refusals.push_back(refused(name, std::string(kCollision)));
      continue;
    }
    kept.push_back(name);
  }
  // The copy reads the files again from disk. Passing the baseline makes it repeat the collision
  // check for regular files just before writing, which catches a project edit made since the reads
  // above.
  std::vector<thread_gate::PromoteFileResult> out = promote_files_to_project(project_folder, clone_folder, kept, &baseline);
  out.insert(out.end(), std::make_move_iterator(refusals.begin()), std::make_move_iterator(refusals.end()));
  // Each list is in order but their concatenation is not: .env, .env.new and a refused .env.both
  // must end as .env, .env.both, .env.new.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace promotion
