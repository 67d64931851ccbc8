// What closing a whole project would lose: every agent's assessment, the
// same one a single agent gets, on "bounded-work" threads, at most
// `concurrency` at once and `per_host` for one remote host, all within the
// budget from the call. An agent whose assessment is not done by then, whose
// thread cannot start or that throws gets the fail-closed entry, so the list
// is always whole and in the project's agent order. Blocks the calling
// thread until the answer is due at most; a worker still running then ends
// on its own. Holds no workspace lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"
#include "agents-plugin/clones/sides/project/close_collect.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace close_assessment {

// One agent, copied out of its record.
struct CloseJob {
  std::string agent_id;
  std::string label;
  std::optional<std::filesystem::path> clone;
  bool in_place = false;
  std::optional<transport::HostConn> host;  // the agent's host, when a connection to it can be built
  bool host_unknown = false;                // it has a host, but no connection to it can be built
  agents::clone::Fingerprints baseline;
};

// A limit of 0 counts as 1. The budget bounds the whole answer, from the
// call; without one a job may take as long as it takes.
struct CloseLimits {
  unsigned concurrency = 8;
  unsigned per_host = 3;
  std::optional<std::chrono::milliseconds> budget = std::chrono::seconds(60);
};

// What every worker of one project reads.
struct CloseContext {
  std::string project;
  std::vector<std::string> promote_ignore;
  ProbeTransport probe;
};

// One job's work: its entry, given its deadline (none without a budget).
using CloseWork = std::function<project::ProjectAgentClose(
    const CloseJob&, std::optional<std::chrono::steady_clock::time_point>, const CloseContext&)>;

// The agent's assessment (assess_agent) as an entry.
project::ProjectAgentClose assess_one(const CloseJob& job,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      const CloseContext& context);

// The pool: one entry per job, in job order; `agents` names them for the
// fail-closed entries and the log lines. `work` is copied to the workers.
std::vector<project::ProjectAgentClose> run_close_assessments(std::vector<CloseJob> jobs, const CloseLimits& limits,
                                                              std::shared_ptr<const CloseContext> context,
                                                              const std::vector<project::CloseAgent>& agents,
                                                              const CloseWork& work = assess_one);

std::vector<project::ProjectAgentClose> assess_project_agents(std::vector<CloseJob> jobs, std::string project,
                                                              std::vector<std::string> promote_ignore,
                                                              const CloseLimits& limits, ProbeTransport probe);

}  // namespace close_assessment
