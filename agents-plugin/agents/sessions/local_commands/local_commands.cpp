/*
 * Collects the slash commands and skills of a local agent from two roots, its working directory
 * and then $HOME, and returns them with their descriptions. collect_root scans each root into a
 * map of its own, and gui_local_commands merges these into one sorted map in which the first root
 * to bring a name keeps it. One DiscoveryBudget runs through all the scans, so entries spent on
 * the project are no longer there for the home folder. Files are opened only after the merge, and
 * only those that reach the result.
 */
#include "agents-plugin/agents/sessions/local_commands/local_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/lookups.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;

namespace {

using NameMap = std::map<std::string, fs::path>;

// The empty test has to come first, as front() on an empty string is undefined. Hidden folders are
// passed over.
bool usable_folder_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && kit::valid_utf8(name);
}

// The command name of a file name, none when it is not "<stem>.md".
std::optional<std::string> command_stem(const std::string& name) {
  // The size test rules out a bare ".md", whose stem would be empty; "a.md" gives "a".
  if (name.size() <= 3 || !name.ends_with(".md")) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 3);
  if (!kit::valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool is_regular(const fs::path& p) {
  // With an error_code a missing file or a dangling link gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Calls `each` with every entry of `dir`, in path order, while the run's
// budget lasts; a folder that cannot be read gives nothing.
template <class F>
void list_folder(const fs::path& dir, agents_plugin::DiscoveryBudget& budget, F&& each) {
  for (const fs::path& entry : agents_plugin::list_folder_bounded(dir, budget)) each(entry);
}

void collect_commands(const fs::path& dir, const std::string& prefix, bool nested, agents_plugin::DiscoveryBudget& budget,
                      NameMap& out) {
  list_folder(dir, budget, [&](const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (nested && is_folder(entry)) {
      if (usable_folder_name(name)) collect_commands(entry, name + ":", false, budget, out);
      return;
    }
    auto stem = command_stem(name);
    if (!stem || !is_regular(entry)) return;
    out.insert_or_assign(prefix + *stem, entry);
  });
}

NameMap collect_root(const fs::path& root, agents_plugin::DiscoveryBudget& budget) {
  NameMap names;
  const fs::path claude = root / ".claude";
  list_folder(claude / "skills", budget, [&](const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (!usable_folder_name(name) || !is_folder(entry)) return;
    const fs::path skill = entry / "SKILL.md";
    if (is_regular(skill)) names.insert_or_assign(name, skill);
  });
  // Must run after the skills: insert_or_assign replaces, so the later command takes the name.
  collect_commands(claude / "commands", "", true, budget, names);
  return names;
}

// A file that cannot be opened gives an empty head, so its command is still listed, without a
// description.
std::string read_head(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string head(kCommandHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer ends the read early; gcount gives the bytes that really
  // arrived. The cut can split a multi-byte character, hence the lossy conversion.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return kit::lossy_utf8(head);
}

// Returns a view into the argument, which has to outlive the result.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> front_matter_description(std::string_view head) {
  std::vector<std::string_view> lines;
  // `<=` lets the text after a last newline count as a line, and makes an empty head one empty
  // line, so lines[0] exists.
  for (std::size_t at = 0; at <= head.size();) {
    std::size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.empty() || trim(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trim(line) == "---") return std::nullopt;
    constexpr std::string_view key = "description:";
    // The key must start in the first column; an indented "description:" belongs to another key
    // and is skipped.
    if (!line.starts_with(key)) continue;
    const std::string_view value = trim(line.substr(key.size()));
    // Both block styles are joined with single spaces, and whatever follows the indicator on its
    // line is ignored: ">-" over "  Runs" and "  tests" gives "Runs tests". An empty or unindented
    // line ends the block.
    if (value.starts_with('|') || value.starts_with('>')) {
      std::string joined;
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string_view next = lines[j];
        if (trim(next) == "---" || next.empty() || (next.front() != ' ' && next.front() != '\t')) break;
        if (!joined.empty()) joined += ' ';
        joined += trim(next);
      }
      return non_empty(std::string(trim(joined)));
    }
    std::string_view plain = value;
    // The size test keeps a lone quote from counting as both its own start and end. A pair of
    // quotes with nothing between gives none.
    if (plain.size() >= 2 && (plain.front() == '\'' || plain.front() == '"') && plain.back() == plain.front()) {
      plain = plain.substr(1, plain.size() - 2);
    }
    return non_empty(std::string(plain));
  }
  return std::nullopt;
}

Service<std::vector<LocalCommand>> gui_local_commands(agents_plugin::AppState& state, std::string_view project_id,
                                                      std::string_view agent_id) {
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // An agent on a host is no error: the caller gets an empty list.
  if (snapshot->agent.host_id) {
    applog::debug("gui.local_commands",
                  fmt::format("agent={} outcome=skipped reason=remote", enginelog::value(agent_id)));
    return std::vector<LocalCommand>{};
  }
  auto cwd = spawn_cwd_for(snapshot->agent, snapshot->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));

  const char* home = std::getenv("HOME");
  const std::pair<std::string_view, fs::path> roots[] = {{"project", *cwd},
                                                         {"user", fs::path(home ? home : "")}};
  agents_plugin::DiscoveryBudget budget{.remaining = kCommandScanBudget};
  std::map<std::string, std::pair<std::string_view, fs::path>> merged;
  for (const auto& [scope, root] : roots) {
    // try_emplace leaves an existing name alone, so the order of `roots` decides which scope wins.
    for (auto& [name, file] : collect_root(root, budget)) merged.try_emplace(name, scope, std::move(file));
  }

  std::vector<LocalCommand> out;
  for (const auto& [name, found] : merged) {
    // The map is sorted, so the cap drops the names last in byte order, and their files are not
    // read.
    if (out.size() == kCommandResultCap) break;
    out.push_back(LocalCommand{name, front_matter_description(read_head(found.second)), std::string(found.first)});
  }
  // Tests the merged size because `out` stops at the cap: exactly kCommandResultCap names is not a
  // truncation.
  if (merged.size() > kCommandResultCap || budget.truncated) {
    applog::warn("discovery.truncated",
                 fmt::format("kind=commands entries={} results={}", budget.visited, out.size()));
  }
  return out;
}

}  // namespace gui
