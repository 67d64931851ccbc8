/*
 * Turns transcript listings made on a host into the map that session resolution reads. One lister
 * fetches over SSH: it makes sure of the control socket, runs the listing within its budget and
 * passes any error text up as it is. The other answers from output stored beforehand by `keep` and
 * hands every request that does not match to the lister it wraps. Both end in the same conversion,
 * so callers see one shape whichever answered.
 */
#include "agents-plugin/agents/creation/session_resume/host_transcripts.hpp"

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/history_retention/transcripts.hpp"

namespace gui {

namespace {

// An agent with an empty listing still gets its key, with no entries. Size and entrypoint keep
// their defaults because only the session id and time are carried over.
std::map<std::string, std::vector<RemoteTranscript>, std::less<>> ht_entries(history_retention::TranscriptListing listed) {
  std::map<std::string, std::vector<RemoteTranscript>, std::less<>> out;
  for (auto& [agent_id, entries] : listed) {
    std::vector<RemoteTranscript>& into = out[agent_id];
    for (hydrate::TranscriptEntry& e : entries) into.push_back(RemoteTranscript{std::move(e.session_id), e.mtime_sec, 0, {}});
  }
  return out;
}

}  // namespace

TranscriptListing HostTranscriptLister::list_transcripts(
    std::string_view ssh_target, const std::vector<std::pair<std::string, std::string>>& requests) {
  auto control = transport::control_socket_path_ensured(ssh_target);
  if (!control) return std::unexpected(std::move(control.error()));
  const transport::Transport box = transport::Transport::ssh(std::string(ssh_target), *control);
  std::vector<history_retention::AgentCwd> agents;
  agents.reserve(requests.size());
  for (const auto& [agent_id, cwd] : requests) agents.push_back({agent_id, cwd});
  auto listed = history_retention::list_transcripts(box, agents, budget_);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return ht_entries(std::move(*listed));
}

void ListedTranscripts::keep(std::string ssh_target, std::string agent_id, std::string cwd, std::string output) {
  ssh_target_ = std::move(ssh_target);
  request_ = {{std::move(agent_id), std::move(cwd)}};
  output_ = std::move(output);
}

TranscriptListing ListedTranscripts::list_transcripts(
    std::string_view ssh_target, const std::vector<std::pair<std::string, std::string>>& requests) {
  // All three tests must fail for the stored output to serve. The first is needed because an empty
  // request list would equal the empty `request_` of an object that has kept nothing.
  if (request_.empty() || ssh_target != ssh_target_ || requests != request_)
    return rest_.list_transcripts(ssh_target, requests);
  return ht_entries(history_retention::parse_transcript_listing(output_));
}

}  // namespace gui
