#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "agents-plugin/clones/paths/build_dirs/build_dirs.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;


// A wholly ignored folder of the listing, walked without following links:
// files and links are listed, ".git" and generated folders are left out, a
// nested repository is listed as "<dir>/" and not entered. Depth first with a
// stack of its own, so a deep tree costs heap, not the thread's stack.
void ls_walk(const fs::path& clone, const std::string& rel_dir, IgnoredListing& listing) {
  struct Level {
    fs::directory_iterator it;
    std::string rel;
  };
  std::vector<Level> stack;
  const auto enter = [&](std::string rel) {
    std::error_code ec;
    fs::directory_iterator it(clone / rel, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) listing.walk_error = true;
      return;
    }
    stack.push_back(Level{std::move(it), std::move(rel)});
  };
  enter(rel_dir);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *level.it;
    std::string rel = level.rel;
    std::error_code ec;
    level.it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be read: what was listed stays.
      listing.walk_error = true;
      level.it = fs::directory_iterator();
    }
    const std::string name = entry.path().filename().native();
    if (!kit::valid_utf8(name)) continue;
    rel += '/';
    rel += name;
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) {
      listing.walk_error = true;
      continue;
    }
    if (status.type() != fs::file_type::directory) {
      listing.paths.push_back(std::move(rel));
      continue;
    }
    if (name == ".git" || is_generated_dir_name(name)) continue;
    if (has_git_entry(entry.path())) {
      rel += '/';
      listing.paths.push_back(std::move(rel));
      continue;
    }
    enter(std::move(rel));  // may grow the stack: `level` is not used after this
  }
}

}  // namespace

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\0', from);
    if (end == std::string_view::npos) end = text.size();
    if (end > from) out.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

bool is_generated_dir_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && !outside_build_dirs(name);
}

bool has_git_entry(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat((dir / ".git").c_str(), &st) == 0;
}

std::optional<IgnoredListing> ignored_listing(const std::filesystem::path& clone) {
  const auto out = git_stdout_raw(
      clone, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z", "--", "."});
  if (!out) return std::nullopt;
  IgnoredListing listing;
  for (std::string& entry : split_nul(*out)) {
    if (!outside_build_dirs(entry)) continue;
    if (!entry.ends_with('/')) {
      listing.paths.push_back(std::move(entry));
      continue;
    }
    std::string dir = entry.substr(0, entry.size() - 1);
    if (has_git_entry(clone / dir)) {
      listing.paths.push_back(std::move(entry));
      continue;
    }
    ls_walk(clone, dir, listing);
  }
  return listing;
}

std::optional<std::vector<std::string>> untracked_listing(const std::filesystem::path& clone) {
  const auto out = git_stdout_raw(clone, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return std::nullopt;
  return split_nul(*out);
}

}  // namespace agents::clone
