#include "agents-plugin/agents/threads/close_assessment/project_close.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/bounded_work/bounded_work.hpp"
#include "engine/enginelog/escape.hpp"

namespace close_assessment {

namespace {

using Clock = std::chrono::steady_clock;

void unfinished(const project::CloseAgent& agent, std::string_view reason) {
  applog::warn("project.close_assessment_unfinished",
               fmt::format("agent={} reason={} \xe2\x80\x94 failing closed to the delete-forever ceremony",
                           enginelog::value(agent.id), reason));
}

// A job and the agent it names, as the runner keeps them.
struct PoolJob {
  CloseJob job;
  project::CloseAgent agent;
};

}  // namespace

project::ProjectAgentClose assess_one(const CloseJob& job, std::optional<Clock::time_point> deadline,
                                      const CloseContext& context) {
  const AgentFacts facts{job.clone, job.in_place, job.host, job.host_unknown, job.baseline};
  agents::clone::CloseAssessment assessment =
      assess_agent(facts, context.project, context.promote_ignore, deadline, context.probe);
  const bool unverified = assessment.could_not_verify;
  return project::ProjectAgentClose{job.agent_id, job.label, std::move(assessment), unverified};
}

std::vector<project::ProjectAgentClose> run_close_assessments(std::vector<CloseJob> jobs, const CloseLimits& limits,
                                                              std::shared_ptr<const CloseContext> context,
                                                              const std::vector<project::CloseAgent>& agents,
                                                              const CloseWork& work) {
  std::vector<bounded_work::Keyed<PoolJob>> keyed;
  keyed.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::optional<std::string> key;
    if (jobs[i].host) key = jobs[i].host->id;
    project::CloseAgent agent = i < agents.size() ? agents[i] : project::CloseAgent{};
    keyed.push_back({PoolJob{std::move(jobs[i]), std::move(agent)}, std::move(key)});
  }
  bounded_work::Limits pool{limits.concurrency, limits.per_host, std::nullopt, std::nullopt};
  if (limits.budget) {
    pool.job_deadline = *limits.budget;
    pool.answer_by = *limits.budget;
  }
  return bounded_work::run_ordered(
      std::move(keyed), pool,
      [work, context](const PoolJob& p, std::optional<Clock::time_point> deadline) {
        return work(p.job, deadline, *context);
      },
      [](const PoolJob& p) { return project::failed_closed(p.agent); },
      [](std::size_t, const PoolJob& p, std::string_view reason) { unfinished(p.agent, reason); });
}

std::vector<project::ProjectAgentClose> assess_project_agents(std::vector<CloseJob> jobs, std::string project,
                                                              std::vector<std::string> promote_ignore,
                                                              const CloseLimits& limits, ProbeTransport probe) {
  std::vector<project::CloseAgent> agents;
  agents.reserve(jobs.size());
  for (const CloseJob& job : jobs) agents.push_back(project::CloseAgent{job.agent_id, job.label});
  auto context = std::make_shared<const CloseContext>(
      CloseContext{std::move(project), std::move(promote_ignore), std::move(probe)});
  return run_close_assessments(std::move(jobs), limits, std::move(context), agents);
}

}  // namespace close_assessment
