/*
 * Turns removal facts into assessment jobs, runs them as one batch and keeps the ids whose entries
 * show loss. A single clone goes through the same path as a batch of one, so both callers are
 * judged by one rule.
 */
#include "agents-plugin/agents/threads/removal/recheck.hpp"

#include <algorithm>
#include <filesystem>

#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"
#include "agents-plugin/agents/threads/close_assessment/project_close.hpp"

namespace removal {

// An unverified entry counts as loss whatever its assessment holds.
bool loses_work(const project::ProjectAgentClose& entry, std::span<const std::string> promoted) {
  return entry.could_not_verify || close_assessment::assessment_loses_work(entry.assessment, promoted);
}

std::vector<std::string> agents_losing_work(const std::vector<RemovalFacts>& agents, const std::string& project_path,
                                            const std::vector<std::string>& promote_ignore,
                                            const PromoteFiles& promoted) {
  std::vector<std::string> losing;
  std::vector<close_assessment::CloseJob> jobs;
  for (const RemovalFacts& agent : agents) {
    // a remote clone whose host cannot be reached cannot be checked
    if (agent.remote && !agent.thread.host) {
      // Skips the batch, so agents {a, r} with r unreachable and a losing work give {r, a}.
      losing.push_back(agent.thread.agent_id);
      continue;
    }
    close_assessment::CloseJob job;
    job.agent_id = agent.thread.agent_id;
    job.label = agent.thread.agent_id;
    if (agent.thread.clone_path) job.clone = std::filesystem::path(*agent.thread.clone_path);
    job.in_place = agent.in_place;
    job.host = agent.thread.host;
    job.baseline = agent.baseline;
    jobs.push_back(std::move(job));
  }
  const std::vector<project::ProjectAgentClose> entries = close_assessment::assess_project_agents(
      std::move(jobs), project_path, promote_ignore, close_assessment::CloseLimits{},
      close_assessment::ssh_probe_transport());
  for (const project::ProjectAgentClose& entry : entries) {
    // Entries are matched by id, not position; an agent without promoted files gets an empty span,
    // so nothing is excused for it.
    const auto files = promoted.find(entry.agent_id);
    if (loses_work(entry, files == promoted.end() ? std::span<const std::string>() : std::span(files->second))) {
      losing.push_back(entry.agent_id);
    }
  }
  return losing;
}

// `kept` must be filed under the agent's own id, or the lookup above misses it and those files
// count as lost. With one agent passed, a non-empty result can only mean this one.
bool clone_loses_work(const AgentSnapshot& agent, std::span<const std::string> kept) {
  const std::string& id = agent.facts.thread.agent_id;
  return !agents_losing_work({agent.facts}, agent.facts.project_folder, agent.promote_ignore,
                             PromoteFiles{{id, std::vector<std::string>(kept.begin(), kept.end())}})
              .empty();
}

}  // namespace removal
