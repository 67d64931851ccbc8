// The Claude Code transcripts of several agents on one host, listed in one
// SSH round trip: for each agent its working directory's project folders
// under $HOME/.claude/projects are scanned by one script, which reads at most
// the last 8 KiB of each transcript for its entry point.
//
// list_transcripts blocks its thread for the script's run (up to 600 s);
// call it on the blocking pool. It keeps no state.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace history_retention {

// How long the listing script may run on the host.
inline constexpr std::chrono::seconds kListingBudget{600};

// One agent to list: its id and its working directory on the host.
struct AgentCwd {
  std::string agent_id;
  std::string cwd;
};

// Per agent id, its transcripts newest first (an entry's `path` is left
// empty: the file is on the host; its nanoseconds are 0). An agent without
// transcripts has no entry.
using TranscriptListing = std::map<std::string, std::vector<hydrate::TranscriptEntry>, std::less<>>;

// The script that lists the agents' transcripts: for each agent and each of
// its working directory's project folder names (Claude Code's own name of
// the folder, then the older encoding when it differs), one line per
// "*.jsonl" file: agent, session id, modification time and the last
// "entrypoint" value of the file's final 8192 bytes, tab-separated.
std::string transcript_listing_script(const std::vector<AgentCwd>& agents);

// The listing from the script's standard output. A line counts when it has
// exactly four tab-separated fields, a session id of 1 to 128 ASCII letters,
// digits, "-" or "_", a non-negative decimal time (a leading "+" accepted)
// and an entry point that is empty, "cli" or "sdk-cli"; other lines are
// skipped, as is a second line of the same agent and session. A trailing
// carriage return is dropped.
TranscriptListing parse_transcript_listing(std::string_view output);

// Runs the script on the host with host::run_remote_shell_within within
// `budget`. Errors: "hostUnreachable" when ssh could not reach the host,
// "malformed" for any other failure of the run; never a partial listing.
std::expected<TranscriptListing, std::string> list_transcripts(const transport::Transport& transport,
                                                               const std::vector<AgentCwd>& agents,
                                                               std::chrono::milliseconds budget = kListingBudget);

}  // namespace history_retention
