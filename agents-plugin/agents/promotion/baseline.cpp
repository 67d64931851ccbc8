#include "agents-plugin/agents/promotion/baseline.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/promotion/project_copy.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/clone/baseline_capture.hpp"
#include "agents-plugin/clones/clone/fingerprint.hpp"
#include "agents-plugin/clones/clone_nested/walk.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace promotion {

namespace {

namespace fs = std::filesystem;
using contained_write::ContainError;
using contained_write::UniqueFd;

// A side's text: present, absent, or refused (a link that leaves the clone).
struct SideText {
  enum class Kind : std::uint8_t { Present, Absent, Refused };
  Kind kind = Kind::Absent;
  std::string text{};
};

SideText absent() { return SideText{}; }
SideText refused_side() { return SideText{SideText::Kind::Refused, {}}; }

std::optional<std::string> utf8_or_none(std::string bytes) {
  if (!kit::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_project_text(std::string_view project, const std::string& name) {
  std::ifstream in(fs::path(project) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return utf8_or_none(std::move(out).str());
}

SideText read_at(int dir, const std::string& name) {
  auto fd = clone_nested::open_regular_at(dir, name);
  if (!fd) return fd.error().kind == ContainError::Kind::SymlinkEscape ? refused_side() : absent();
  std::string bytes;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absent();
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto text = utf8_or_none(std::move(bytes));
  if (!text) return absent();
  return SideText{SideText::Kind::Present, std::move(*text)};
}

// The clone's text of `name`, read without ever leaving the clone.
SideText read_clone_text(std::string_view clone, const std::string& name) {
  auto parts = clone_nested::normal_components(name);
  if (!parts) return absent();
  auto c = contained_write::c_name(clone);
  if (!c) return absent();
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(c->c_str(), nullptr), &::free);
  if (!real) return absent();
  const std::string canonical = real.get();
  auto dir = clone_nested::open_dir_at(AT_FDCWD, canonical, false);
  if (!dir) return absent();
  const clone_nested::ContainedRoot root{canonical, dir->get()};
  auto walked = clone_nested::contained_walk_copy(root, parts->parents, false);
  if (!walked) return walked.error().kind == ContainError::Kind::SymlinkEscape ? refused_side() : absent();
  auto st = clone_nested::lstat_at(walked->dir.get(), parts->leaf);
  if (!st) return absent();
  if (!S_ISLNK(st->st_mode)) return read_at(walked->dir.get(), parts->leaf);
  auto text = clone_nested::read_link_at(walked->dir.get(), parts->leaf);
  if (!text) return absent();
  auto target = clone_nested::resolve_link_chain(root, walked->walked, *text);
  if (!target) return target.error().kind == ContainError::Kind::SymlinkEscape ? refused_side() : absent();
  if (!*target) return absent();
  return read_at((*target)->parent.dir.get(), (*target)->name);
}

}  // namespace

std::set<std::string> baseline_candidates(std::string_view project_folder, std::string_view clone_folder,
                                          const std::vector<std::string>& globs) {
  std::set<std::string> out;
  agents::clone::baseline_glob_files(fs::path(project_folder), globs, out);
  agents::clone::baseline_glob_files(fs::path(clone_folder), globs, out);
  return out;
}

std::vector<thread_gate::PromoteFileResult> promote_baseline_to_project(std::string_view project_folder,
                                                                        std::string_view clone_folder,
                                                                        const std::vector<std::string>& globs,
                                                                        const agents::clone::Fingerprints& baseline) {
  std::vector<std::string> kept;
  std::vector<thread_gate::PromoteFileResult> collided;
  for (const std::string& name : baseline_candidates(project_folder, clone_folder, globs)) {
    const std::optional<std::string> project = read_project_text(project_folder, name);
    const SideText clone = read_clone_text(clone_folder, name);
    if (clone.kind == SideText::Kind::Refused) {
      // kept: the copy refuses it too, so the outcome shows it
      applog::warn("baseline.diff.refused", fmt::format("rel={} reason=symlinkEscape", enginelog::value(name)));
      kept.push_back(name);
      continue;
    }
    if (clone.kind != SideText::Kind::Present || (project && *project == clone.text)) continue;
    const auto base = baseline.find(name);
    const bool seeded = base != baseline.end();
    if (seeded && base->second == agents::clone::bytes_fingerprint(clone.text)) continue;  // left as seeded
    // the project's copy is not the one the clone was given: it changed there too
    const bool project_changed =
        project ? !seeded || base->second != agents::clone::bytes_fingerprint(*project) : seeded;
    if (project_changed) {
      applog::warn("baseline.diff.refused", fmt::format("rel={} reason=collision", enginelog::value(name)));
      collided.push_back(refused(name, std::string(kCollision)));
      continue;
    }
    kept.push_back(name);
  }
  std::vector<thread_gate::PromoteFileResult> out = promote_files_to_project(project_folder, clone_folder, kept, &baseline);
  out.insert(out.end(), std::make_move_iterator(collided.begin()), std::make_move_iterator(collided.end()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace promotion
