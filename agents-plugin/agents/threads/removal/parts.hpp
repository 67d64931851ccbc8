// What agent and project removal share: the facts of one agent taken from
// its records, its clone's cleanup footprint, the refusal line and the
// cleanup refusal's reading (host_cleanup/refusal_of.hpp). Internal to the
// module.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/state/host_cleanup/refusal_of.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/clones/removal/cleanup/refusal.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace removal {

// The common refusal whenever something of an agent may still be alive.
inline constexpr std::string_view kUnconfirmed = "childReleaseUnconfirmed";
// The refusal when an agent about to go wrote work since the person was
// told nothing would be lost.
inline constexpr std::string_view kWorkChanged = "workChanged";
// The refusal when the project's agents are not those the person was asked about.
inline constexpr std::string_view kRosterChanged = "rosterChanged";
// Why a clone folder of this computer is never deleted.
inline constexpr std::string_view kOutsideProjectsFolder = kCloneOutsideProjectsFolder;
// The host key of this computer's cleanups.
inline constexpr std::string_view kLocalHost = "local";

// The agent's facts; the host's connection only when the agent has a host
// id, the host is listed and its connection can be made.
RemovalFacts facts_of(const workspace::Project& project, const workspace::Agent& agent,
                      std::span<const workspace::Host> hosts);

// The clone's cleanup footprint, when there is one to admit: this computer's
// clone with its scratch siblings, or a remote clone inside its host's
// clones folder.
std::optional<cleanup::Footprint> clone_footprint(const RemovalFacts& facts);
// Why the clone folder is kept, when the rule of clone_footprint keeps it.
std::optional<std::string_view> clone_kept(const RemovalFacts& facts);

// The error text up to its first ":".
std::string_view reason_of(std::string_view error);

// "[vantory] WARN agent_remove.refused agent=<id> reason=<reason> detail=<detail>".
void log_agent_refused(std::string_view agent_id, std::string_view reason, std::string_view detail);

}  // namespace removal
