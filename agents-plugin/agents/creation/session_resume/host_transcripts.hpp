// The transcript lister of hosts: the Claude Code transcripts of agents'
// working directories on a host, listed over the host's SSH master in one
// round trip (history_retention::list_transcripts), or taken from the launch
// batch that listed them on its own round trip.
//
// Blocks on ssh for up to the listing's budget; call it on a blocking worker.
// Keeps no state; safe to share between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"

namespace gui {

// Each request is (agent id, the agent's working directory on the host); the
// host's script finds the project folders of that directory under
// `$HOME/.claude/projects` itself. The host is reached by its alias over its
// control socket. Errors: "hostUnreachable", "malformed", and the control
// socket's error text when its folder cannot be made.
class HostTranscriptLister final : public TranscriptLister {
 public:
  explicit HostTranscriptLister(std::chrono::milliseconds budget = std::chrono::seconds(600)) : budget_(budget) {}
  TranscriptListing list_transcripts(std::string_view ssh_target,
                                     const std::vector<std::pair<std::string, std::string>>& requests) override;

 private:
  std::chrono::milliseconds budget_;  // the listing script's run on the host
};

// One agent's transcripts as the launch batch already listed them on its
// host (the output of the listing script for the agent's working
// directory): the request for exactly that agent and directory is answered
// from it, any other request goes on to `rest`. One launch's object; not
// shared between threads.
class ListedTranscripts final : public TranscriptLister {
 public:
  explicit ListedTranscripts(TranscriptLister& rest) : rest_(rest) {}
  void keep(std::string ssh_target, std::string agent_id, std::string cwd, std::string output);
  TranscriptListing list_transcripts(std::string_view ssh_target,
                                     const std::vector<std::pair<std::string, std::string>>& requests) override;

 private:
  TranscriptLister& rest_;  // outlives this object
  std::string ssh_target_;
  std::vector<std::pair<std::string, std::string>> request_;  // the one request kept, or none
  std::string output_;
};

}  // namespace gui
