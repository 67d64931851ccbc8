/*
 * Builds the paths of clone folders and decides whether a given path or name is one. The builders
 * start at projects_dir, add names made by clone_dir_name and hand a missing home on as an error.
 * The checks go the other way: names_below_projects_dir takes a path apart, and its callers judge
 * the depth and the last name. Nothing is kept between calls, so each answer follows the home
 * folder as it is at that moment.
 */
#include "agents-plugin/clones/paths/clone_names/names.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {

bool is_heavy_dir_name(std::string_view name) {
  return std::find(kHeavyDirNames.begin(), kHeavyDirNames.end(), name) != kHeavyDirNames.end();
}

bool is_warming_leftover_name(std::string_view name) { return name.find(kWarmingMark) != std::string_view::npos; }

std::string clone_dir_name(std::string_view text, std::string_view id, std::string_view fallback) {
  std::string word;
  bool pending_separator = false;
  for (const char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The "-" is written only once a kept character follows, so a run of separators gives one
      // and a leading run gives none: "A  B--C" becomes "a-b-c".
      if (pending_separator && !word.empty()) word += '-';
      pending_separator = false;
      word += c;
    } else {
      // Every byte of a non-ASCII character is a separator too.
      pending_separator = true;
    }
  }
  // A run of separators after the last kept character counts before the cut.
  if (pending_separator && !word.empty()) word += '-';
  // The word is pure ASCII by now, so a cut by bytes splits no character. It can leave a "-" at
  // the end: 31 letters, a space and "c" make 33 characters, the cut keeps the letters and the
  // "-", and the next line drops it.
  if (word.size() > 32) word.resize(32);
  while (!word.empty() && word.back() == '-') word.pop_back();
  // The fallback and the id go in without cleaning or a length limit. is_agent_clone_name relies
  // on this when it compares the id byte for byte.
  std::string out = word.empty() ? std::string(fallback) : word;
  out += '-';
  out += id;
  return out;
}

std::expected<std::filesystem::path, std::string> projects_dir() {
  auto root = vantory_home_dir();
  if (!root) return std::unexpected(root.error());
  return *root / kProjectsDirName;
}

std::expected<std::filesystem::path, std::string> agent_clone_dir(std::string_view project_name,
                                                                  std::string_view project_id,
                                                                  std::string_view agent_name,
                                                                  std::string_view agent_id) {
  auto projects = projects_dir();
  if (!projects) return std::unexpected(projects.error());
  return *projects / clone_dir_name(project_name, project_id, kProjectFallback) /
         clone_dir_name(agent_name, agent_id, kAgentFallback);
}

// The leading "." of the spare's name keeps it apart from the agents' folders beside it, because
// what clone_dir_name makes for them begins with a letter or digit.
std::filesystem::path spare_clone_dir_under(const std::filesystem::path& base, std::string_view project_name,
                                            std::string_view project_id) {
  std::string spare(kSparePrefix);
  spare += project_id;
  return base / clone_dir_name(project_name, project_id, kProjectFallback) / spare;
}

std::expected<std::filesystem::path, std::string> spare_clone_dir(std::string_view project_name,
                                                                  std::string_view project_id) {
  auto projects = projects_dir();
  if (!projects) return std::unexpected(projects.error());
  return spare_clone_dir_under(*projects, project_name, project_id);
}

std::optional<std::vector<std::string>> names_below_projects_dir(const std::filesystem::path& path) {
  auto projects = projects_dir();
  // without a projects folder, or by a relative name, nothing can be shown to lie inside it
  if (!projects) return std::nullopt;
  const auto names = kit::plain_names_below(path.native(), projects->native());
  if (!names || names->empty()) return std::nullopt;  // the projects folder itself is not inside it
  return std::vector<std::string>(names->begin(), names->end());
}

bool is_outside_projects_dir(const std::filesystem::path& path) { return !names_below_projects_dir(path); }

// With the id "a1", "lead-a1" passes: 7 is more than 2 + 1 and the character at index 4 is "-".
// "-a1" is only 3 long and fails.
bool is_agent_clone_name(std::string_view name, std::string_view agent_id) {
  // An empty id would otherwise match every longer name that ends in "-", such as "lead-".
  if (agent_id.empty() || name.empty()) return false;
  if (name == agent_id) return true;
  // "<word>-<id>": the word is never empty (its fallback stands in)
  return name.size() > agent_id.size() + 1 && name.ends_with(agent_id) &&
         name[name.size() - agent_id.size() - 1] == '-';
}

bool is_agent_clone_dir(const std::filesystem::path& path, std::string_view agent_id) {
  const auto below = names_below_projects_dir(path);
  // Depth tells the folders apart: one name is the project's whole folder, three or more lie
  // inside a clone. The project folder's own name is not compared with anything.
  if (!below || below->size() != 2) return false;
  return is_agent_clone_name(below->back(), agent_id);
}

std::optional<std::filesystem::path> scratch_sibling(const std::filesystem::path& path, std::string_view prefix) {
  const std::filesystem::path name = path.filename();
  const std::filesystem::path parent = path.parent_path();
  // These forms leave no name to carry or no folder to put a sibling in: "/" is its own parent,
  // "a/b/" has an empty last name and "clone" has no parent.
  if (name.empty() || parent.empty() || name == "." || name == ".." || parent == path) return std::nullopt;
  // The scratch name carries this converted text, so code that matches leftovers to a folder must
  // convert the folder's name the same way.
  const std::string text = kit::lossy_utf8(name.native());
  const auto pid = static_cast<std::int64_t>(::getpid());
  for (std::uint64_t n = 0; n < 10000; ++n) {
    std::filesystem::path candidate = parent / scratch_name(prefix, text, pid, n);
    std::error_code ec;
    // The link itself is probed, not its target; following it would make a dangling link look like
    // a free name.
    const auto status = std::filesystem::symlink_status(candidate, ec);
    if (ec || !std::filesystem::exists(status)) return candidate;
  }
  return std::nullopt;
}

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "HEAD") return false;
  // The empty name has already been turned away, which front() and back() need. A leading "-" is
  // refused because git would read the name as an option.
  if (name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
  if (name.back() == '.' || name.back() == '/' || name.ends_with(".lock")) return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos)
    return false;
  return !branch_name_has_bad_byte(name);
}

}  // namespace agents::clone
