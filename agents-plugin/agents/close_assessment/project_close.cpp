/*
 * Assesses the agents of a project on worker threads, under a limit for all jobs and one for each
 * host, and answers one result per job in job order. The calling thread alone touches the pool; a
 * worker only sends its report through the Channel. A job whose thread cannot start, or that
 * outlasts its budget, is settled with failed_closed. The call returns after every started worker
 * has reported, even those settled earlier.
 */
#include "agents-plugin/agents/close_assessment/project_close.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/clone/close_verdict.hpp"
#include "engine/enginelog/escape.hpp"

namespace close_assessment {

namespace {

using Clock = std::chrono::steady_clock;

// Many workers send, the pool receives.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<project::CloseReport> reports;

  void send(project::CloseReport report) {
    {
      std::lock_guard lock(mutex);
      reports.push_back(std::move(report));
    }
    // One receiver waits, so one wake-up is enough. It checks the queue under the mutex, so a
    // report sent before it waits is not lost.
    ready.notify_one();
  }
};

void unfinished(const project::CloseAgent& agent, std::string_view reason) {
  applog::warn("project.close_assessment_unfinished",
               fmt::format("agent={} reason={} \xe2\x80\x94 failing closed to the delete-forever ceremony",
                           enginelog::value(agent.id), reason));
}

}  // namespace

project::ProjectAgentClose assess_one(const CloseJob& job, std::optional<Clock::time_point> deadline,
                                      const CloseContext& context) {
  const AgentCloseVerdict verdict = assess_agent_close(job.clone, job.in_place, context.project,
                                                       context.promote_ignore, job.host, deadline, context.probe);
  agents::clone::CloseAssessment assessment = to_assessment(verdict);
  struct stat st {};
  // Nested repositories are looked up only in a clone on this computer; with a host set, the path
  // belongs to that host. `job.clone` is tested before it is dereferenced.
  if (!job.host && !job.in_place && job.clone && ::stat(job.clone->c_str(), &st) == 0) {
    assessment.nested_unsafe = agents::clone::unsafe_nested_repos(*job.clone);
  }
  return project::ProjectAgentClose{job.agent_id, job.label, std::move(assessment), verdict.could_not_verify};
}

std::vector<project::ProjectAgentClose> run_close_assessments(std::vector<CloseJob> jobs, const CloseLimits& limits,
                                                              std::shared_ptr<const CloseContext> context,
                                                              const std::vector<project::CloseAgent>& agents,
                                                              const CloseWork& work) {
  // A limit of 0 becomes 1. With 0 nothing would start, the loop would end at once and every job
  // would be answered as failed closed.
  const std::size_t concurrency = std::max(1u, limits.concurrency);
  const std::size_t per_host = std::max(1u, limits.per_host);
  const std::size_t n = jobs.size();
  project::ClosePool pool;
  pool.agents = agents;
  // Gives every job an agent entry to report by, even if the caller passed fewer agents than jobs.
  pool.agents.resize(n);
  pool.results.resize(n);
  pool.keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A local job keeps an empty key, so only the overall limit applies to it.
    if (jobs[i].host) pool.keys[i] = jobs[i].host->id;
  }
  std::vector<bool> started(n, false);
  auto channel = std::make_shared<Channel>();
  std::vector<std::thread> threads;

  while (true) {
    // Start what the limits allow, in job order.
    for (std::size_t i = 0; i < n && pool.in_flight.size() < concurrency; ++i) {
      if (started[i]) continue;
      if (pool.keys[i]) {
        const auto count = pool.per_key.find(*pool.keys[i]);
        // Skips the job, not the rest. With `per_host` 1 and the jobs h1, h1, local, the first and
        // third start now and the second once h1 has room.
        if (count != pool.per_key.end() && count->second >= per_host) continue;
      }
      started[i] = true;
      // Taken per job, so time spent waiting for a place does not use up the budget. The worker's
      // deadline and the check below count from this same instant.
      const Clock::time_point start = Clock::now();
      std::optional<Clock::time_point> deadline;
      if (limits.budget) deadline = start + *limits.budget;
      try {
        // `work` is captured by reference, which holds because the threads are joined before this
        // function returns.
        threads.emplace_back([job = std::move(jobs[i]), i, deadline, context, channel, &work] {
          ::pthread_setname_np(::pthread_self(), "bounded-work");
          std::optional<project::ProjectAgentClose> entry;
          try {
            // An exception that left the thread would end the process, and without a report the
            // loop would wait for this job forever.
            entry = work(job, deadline, *context);
          } catch (...) {
            entry.reset();  // reported as a panic
          }
          channel->send(project::CloseReport{i, std::move(entry)});
        });
      } catch (const std::system_error&) {
        // The job has been moved from by now, so the entry is built from `pool.agents`. It never
        // goes in flight, as no report will come.
        unfinished(pool.agents[i], "spawnFailed");
        pool.results[i] = project::failed_closed(pool.agents[i]);
        ++pool.settled;
        continue;
      }
      pool.in_flight.emplace(i, start);
      if (pool.keys[i]) ++pool.per_key[*pool.keys[i]];
    }
    if (pool.in_flight.empty()) break;  // nothing left to start either: every slot is settled

    // Wait for a report, or for the earliest deadline of an unsettled job.
    std::optional<Clock::time_point> wake;
    if (limits.budget) {
      for (const auto& [i, start] : pool.in_flight) {
        // A settled job's deadline has passed; counting it would make each wait return at once and
        // the loop spin.
        if (pool.results[i]) continue;
        const Clock::time_point due = start + *limits.budget;
        if (!wake || due < *wake) wake = due;
      }
    }
    std::deque<project::CloseReport> got;
    {
      std::unique_lock lock(channel->mutex);
      if (wake) {
        channel->ready.wait_until(lock, *wake, [&] { return !channel->reports.empty(); });
      } else {
        channel->ready.wait(lock, [&] { return !channel->reports.empty(); });
      }
      // Takes all waiting reports in one step, so they are processed without holding up the
      // senders.
      got.swap(channel->reports);
    }
    for (project::CloseReport& report : got) project::collect_close_assessment(pool, std::move(report));
    // Reports go first. A job that is overdue while others report is caught on the next pass,
    // where the wait ends at once if the queue is empty.
    if (got.empty() && limits.budget) {
      const Clock::time_point now = Clock::now();
      for (const auto& [i, start] : pool.in_flight) {  // ascending by index
        // With a budget of 5 s and starts at 0 s and 2 s, the wake at 5 s settles the first job;
        // the second has used 3 s and goes on.
        if (pool.results[i] || now - start < *limits.budget) continue;
        unfinished(pool.agents[i], "deadline");
        // The job stays in flight: its thread still runs and keeps counting against both limits
        // until it reports.
        pool.results[i] = project::failed_closed(pool.agents[i]);
        ++pool.settled;
      }
    }
  }
  for (std::thread& t : threads) t.join();  // each has reported: it ends at once

  std::vector<project::ProjectAgentClose> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(pool.results[i] ? std::move(*pool.results[i]) : project::failed_closed(pool.agents[i]));
  }
  return out;
}

std::vector<project::ProjectAgentClose> assess_project_agents(std::vector<CloseJob> jobs, std::string project,
                                                              std::vector<std::string> promote_ignore,
                                                              const CloseLimits& limits, ProbeTransport probe) {
  std::vector<project::CloseAgent> agents;
  agents.reserve(jobs.size());
  // Copied here because `jobs` is moved away below, and failed entries still need the id and
  // label.
  for (const CloseJob& job : jobs) agents.push_back(project::CloseAgent{job.agent_id, job.label});
  auto context = std::make_shared<const CloseContext>(
      CloseContext{std::move(project), std::move(promote_ignore), std::move(probe)});
  return run_close_assessments(std::move(jobs), limits, std::move(context), agents);
}

}  // namespace close_assessment
