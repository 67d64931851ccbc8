/*
 * Copies one agent's records into the facts that removal works from, and derives the scan request,
 * the clone's cleanup footprint and the reason for keeping a clone from those facts alone. The
 * footprint and the kept reason are asked of the same target, so both answers rest on the same
 * fields.
 */
#include "agents-plugin/agents/threads/removal/parts.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"

namespace removal {

RemovalFacts facts_of(const workspace::Project& project, const workspace::Agent& agent,
                      std::span<const workspace::Host> hosts) {
  RemovalFacts facts;
  facts.thread.project_id = project.id;
  facts.thread.agent_id = agent.id;
  facts.thread.clone_path = agent.clone_path;
  facts.thread.host_id = agent.host_id;
  facts.thread.session_id = agent.claude_session_id;
  facts.thread.port_slot = agent.port_slot;
  facts.project_folder = project.path;
  facts.in_place = agent.in_place;
  facts.remote = agent.host_id.has_value();
  facts.baseline = agent.baseline_fingerprint;
  // An unlisted host, or one whose connection cannot be made, leaves thread.host empty while
  // remote stays true, so such an agent is not mistaken for one of this computer.
  if (agent.host_id) {
    if (const workspace::Host* host = workspace::find_host(hosts, *agent.host_id)) {
      if (auto conn = transport::host_conn(*host)) facts.thread.host = std::move(*conn);
    }
  }
  return facts;
}

thread_gate::ScanRequest scan_request_for(const RemovalFacts& facts) {
  thread_gate::ScanRequest request;
  request.agent_id = facts.thread.agent_id;
  // An in-place agent works in the project folder itself, so that folder is scanned whatever clone
  // path its record holds.
  request.clone_path = facts.in_place ? std::optional<std::string>(facts.project_folder) : facts.thread.clone_path;
  request.host = facts.thread.host;
  request.remote = facts.remote;
  request.this_pc = facts.thread.this_pc;
  return request;
}

namespace {

AgentRemovalFacts target_of(const RemovalFacts& facts) {
  AgentRemovalFacts target;
  target.agent_id = facts.thread.agent_id;
  target.in_place = facts.in_place;
  target.clone_path = facts.thread.clone_path;
  target.host_id = facts.thread.host_id;
  if (facts.thread.host) target.remote_base_root = facts.thread.host->remote_base_root;
  return target;
}

}  // namespace

std::optional<cleanup::Footprint> clone_footprint(const RemovalFacts& facts) {
  return clone_removal_target(target_of(facts));
}

std::optional<std::string_view> clone_kept(const RemovalFacts& facts) { return clone_kept_reason(target_of(facts)); }

// Without a colon, find gives npos and the whole text comes back: "workspaceUnreadable: bad bytes"
// gives "workspaceUnreadable", while "workChanged" stays as it is. The result is a view into the
// argument, which must outlive it.
std::string_view reason_of(std::string_view error) { return error.substr(0, error.find(':')); }

void log_agent_refused(std::string_view agent_id, std::string_view reason, std::string_view detail) {
  applog::warn("agent_remove.refused", fmt::format("agent={} reason={} detail={}", enginelog::value(agent_id),
                                                   enginelog::value(reason), enginelog::value(detail)));
}

}  // namespace removal
