/*
 * Builds one shell script that lists the transcripts of several agents, runs it on the host and
 * turns its output into entries per agent. The script's printf and the parser share one line
 * format, so a change to the fields has to be made on both sides. Fragments follow the order of
 * the agents and their folder names, and the parser keeps the first line of a repeated agent and
 * session, so that order decides which copy of a transcript counts.
 */
#include "agents-plugin/providers/claude/history_retention/transcripts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "kit/decimal.hpp"

namespace history_retention {

namespace {

// How much of each transcript's end is searched for its entry point.
constexpr std::size_t kEntrypointTail = 8192;

// Claude Code names a project folder its own way now; folders written under
// the older encoding are still found, as on this computer.
std::vector<std::string> tr_folder_names(std::string_view cwd) {
  const std::filesystem::path path{std::string(cwd)};
  std::vector<std::string> names{hydrate::cli_project_dir_name(path)};
  std::string older = hydrate::encode_project_dir(path);
  // Equal names are kept once, or the same folder would be scanned twice. For /srv/work/my_proj
  // they differ: -srv-work-my-proj comes first, then -srv-work-my_proj.
  if (older != names.front()) names.push_back(std::move(older));
  return names;
}

// Folder and agent id are shell-quoted because they become program text on the host. Doubled
// braces are fmt's escape: the shell sees ${b%.jsonl}. When grep finds no entry point, the fourth
// field is printed empty.
void tr_append_fragment(std::string& script, std::string_view agent_id, std::string_view folder) {
  script += fmt::format(
      "dir=$HOME/.claude/projects/{}\n"
      "agent={}\n"
      "if [ -d \"$dir\" ]; then\n"
      "find \"$dir\" -maxdepth 1 -name '*.jsonl' -print | while IFS= read -r f; do\n"
      "b=$(basename -- \"$f\")\n"
      "stem=${{b%.jsonl}}\n"
      "mtime=$(stat -c %Y -- \"$f\")\n"
      "entrypoint=$(tail -c {} -- \"$f\" | grep -o '\"entrypoint\"[[:space:]]*:[[:space:]]*\"[^\"]*\"' "
      "| tail -n 1 | cut -d'\"' -f4)\n"
      "printf '%s\\t%s\\t%s\\t%s\\n' \"$agent\" \"$stem\" \"$mtime\" \"$entrypoint\"\n"
      "done\n"
      "fi\n",
      transport::shell_quote(folder), transport::shell_quote(agent_id), kEntrypointTail);
}

// The four fields of a listing line, or none.
std::optional<std::array<std::string_view, 4>> tr_fields(std::string_view line) {
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < 4; ++i) {
    // The first three fields need a tab after them and the last must have none, so three fields
    // fail at i == 2 and five at i == 3.
    const std::size_t tab = line.find('\t');
    if (i == 3) {
      if (tab != std::string_view::npos) return std::nullopt;
      fields[i] = line;
      break;
    }
    if (tab == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// Empty passes because the entry point may be absent or lie before the part of the file that was
// searched.
bool tr_entrypoint_listed(std::string_view entrypoint) {
  return entrypoint.empty() || entrypoint == "cli" || entrypoint == "sdk-cli";
}

}  // namespace

std::string transcript_listing_script(const std::vector<AgentCwd>& agents) {
  std::string script;
  for (const AgentCwd& agent : agents) {
    for (const std::string& folder : tr_folder_names(agent.cwd)) tr_append_fragment(script, agent.agent_id, folder);
  }
  return script;
}

TranscriptListing parse_transcript_listing(std::string_view output) {
  TranscriptListing listing;
  std::set<std::pair<std::string, std::string>, std::less<>> seen;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = tr_fields(line);
    if (!fields) continue;
    const auto [agent, session, mtime_text, entrypoint] = *fields;
    if (!hydrate::valid_session_id(session) || !tr_entrypoint_listed(entrypoint)) continue;
    // The upper limit keeps the later cast to int64_t from turning a huge time negative.
    const auto mtime =
        kit::parse_unsigned(mtime_text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!mtime) continue;
    // Claimed only after the other checks, so a rejected line does not shut out a valid one for
    // the same pair.
    if (!seen.emplace(std::string(agent), std::string(session)).second) continue;
    hydrate::TranscriptEntry entry;
    entry.session_id = std::string(session);
    entry.mtime_sec = static_cast<std::int64_t>(*mtime);
    listing[std::string(agent)].push_back(std::move(entry));
  }
  for (auto& [agent, entries] : listing) {
    // Stable, so transcripts with equal times stay in the order the script printed them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const hydrate::TranscriptEntry& a, const hydrate::TranscriptEntry& b) {
                       return a.mtime_sec > b.mtime_sec;
                     });
  }
  return listing;
}

std::expected<TranscriptListing, std::string> list_transcripts(const transport::Transport& transport,
                                                               const std::vector<AgentCwd>& agents,
                                                               std::chrono::milliseconds budget) {
  if (agents.empty()) return TranscriptListing{};
  auto output = host::run_remote_shell_within(transport, transcript_listing_script(agents), budget);
  if (!output) {
    // The match is on the exact error text; any other wording is reported as malformed.
    if (output.error() == "host is unreachable over SSH") return std::unexpected(std::string("hostUnreachable"));
    return std::unexpected(std::string("malformed"));
  }
  return parse_transcript_listing(*output);
}

}  // namespace history_retention
