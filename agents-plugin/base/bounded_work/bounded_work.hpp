// The ordered bounded runner: independent blocking jobs on short-lived
// "bounded-work" threads, capped overall and per key, each with an optional
// deadline and a fallback result, answered in input order; and the counting
// gate that keeps the process's disk walks to two at a time whichever run
// started them.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace bounded_work {

// One running job fewer for `key`: its count drops by 1 and the key goes when
// it was 1. No key, or a key not in the table, changes nothing.
void release_key(std::map<std::string, std::uint64_t, std::less<>>& running, std::optional<std::string_view> key);

class Gate;

// One taken slot of a gate, given back when dropped.
class Permit {
 public:
  explicit Permit(Gate& gate) : gate_(&gate) {}
  Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit();

 private:
  Gate* gate_;  // null once moved from
};

// A counting gate of `slots` slots. Lock order: its mutex is a leaf.
class Gate {
 public:
  explicit Gate(std::uint32_t slots) : slots_(slots) {}
  // Waits, without a time limit, until a slot is free and takes it.
  Permit acquire();
  std::uint32_t in_use() const;

 private:
  friend class Permit;
  void give_back();
  mutable std::mutex mutex_;  // guards used_
  std::condition_variable freed_;
  std::uint32_t slots_;
  std::uint32_t used_ = 0;
};

// The process's gate of the disk walks: two slots, never destroyed.
Gate& disk_walk_gate();

using Clock = std::chrono::steady_clock;

struct Limits {
  std::uint32_t max_in_flight = 1;  // 0 behaves as 1
  std::uint32_t max_per_key = 1;    // 0 behaves as 1
  std::optional<Clock::duration> job_deadline;  // from the start of the job's thread
  // The whole run's answer, from the call: at it every job not settled yet
  // (started or not) is settled with the fallback, and the run returns
  // without waiting for the threads still running. Every job's deadline is
  // then no later than it.
  std::optional<Clock::duration> answer_by;
};

// A job record and the key it counts against (none: no per-key limit).
template <class Job>
struct Keyed {
  Job job;
  std::optional<std::string> key;
};

namespace detail {

struct Panicked {};

// Every worker's one report; shared so that a worker still leaving send()
// never touches a channel the runner has dropped.
template <class Result>
struct Channel {
  std::mutex mutex;  // guards queue; a leaf
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, std::variant<Result, Panicked>>> queue;

  void send(std::size_t index, std::variant<Result, Panicked> outcome) {
    {
      std::lock_guard lock(mutex);
      queue.emplace_back(index, std::move(outcome));
    }
    ready.notify_one();
  }
};

}  // namespace detail

// Runs `job_fn(job, deadline)` for every job, at most `max_in_flight` at once
// and `max_per_key` per key, on threads named "bounded-work". A job whose
// thread cannot start, that throws, that passes its deadline or that is not
// settled when the run's answer is due is settled with `fallback(job)` and
// reported with `report(index, job, reason)` ("spawnFailed", "panicked",
// "deadline"); a late value is dropped. Gives one result per job in input
// order. Without `answer_by` it returns only after every started thread has
// reported (the job function must honour its deadline); with it, at the
// latest when the answer is due. The workers own the jobs and the job
// function between them, so a thread may outlive the call; `fallback` and
// `report` run on the calling thread only.
template <class Job, class JobFn, class FallbackFn, class ReportFn>
auto run_ordered(std::vector<Keyed<Job>> jobs_in, const Limits& limits, JobFn job_fn_in, FallbackFn fallback,
                 ReportFn report) {
  using Deadline = std::optional<Clock::time_point>;
  using Result = std::decay_t<decltype(job_fn_in(jobs_in.front().job, Deadline{}))>;
  if (jobs_in.empty()) return std::vector<Result>{};
  struct Work {
    std::vector<Keyed<Job>> jobs;
    JobFn job_fn;
  };
  const auto work = std::make_shared<const Work>(Work{std::move(jobs_in), std::move(job_fn_in)});
  const std::vector<Keyed<Job>>& jobs = work->jobs;
  std::vector<std::optional<Result>> results(jobs.size());
  const std::uint32_t max_in_flight = std::max<std::uint32_t>(limits.max_in_flight, 1);
  const std::uint32_t max_per_key = std::max<std::uint32_t>(limits.max_per_key, 1);
  const Deadline answer_due = limits.answer_by ? Deadline(Clock::now() + *limits.answer_by) : std::nullopt;
  auto channel = std::make_shared<detail::Channel<Result>>();
  std::vector<bool> started(jobs.size(), false);
  std::map<std::size_t, Clock::time_point> running;
  std::map<std::string, std::uint64_t, std::less<>> per_key;
  const auto settle = [&](std::size_t i, std::string_view reason) {
    results[i].emplace(fallback(jobs[i].job));
    report(i, jobs[i].job, reason);
  };
  const auto handle = [&](std::size_t i, std::variant<Result, detail::Panicked> outcome) {
    running.erase(i);
    release_key(per_key, jobs[i].key);
    if (results[i]) return;  // settled by its deadline
    if (std::holds_alternative<detail::Panicked>(outcome))
      settle(i, "panicked");
    else
      results[i].emplace(std::move(std::get<Result>(outcome)));
  };
  const auto all_settled = [&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  };
  for (;;) {
    for (std::size_t i = 0; i < jobs.size() && running.size() < max_in_flight; ++i) {
      if (started[i]) continue;
      const auto& key = jobs[i].key;
      if (key) {
        const auto it = per_key.find(*key);
        if (it != per_key.end() && it->second >= max_per_key) continue;
      }
      started[i] = true;
      const auto start = Clock::now();
      Deadline deadline = limits.job_deadline ? Deadline(start + *limits.job_deadline) : std::nullopt;
      if (answer_due && (!deadline || *answer_due < *deadline)) deadline = answer_due;
      try {
        std::thread([channel, work, i, deadline] {
          ::pthread_setname_np(::pthread_self(), "bounded-work");
          std::variant<Result, detail::Panicked> outcome{detail::Panicked{}};
          try {
            outcome.template emplace<Result>(work->job_fn(work->jobs[i].job, deadline));
          } catch (...) {
          }
          channel->send(i, std::move(outcome));
        }).detach();
      } catch (const std::system_error&) {
        settle(i, "spawnFailed");
        continue;
      }
      running.emplace(i, start);
      if (key) ++per_key[*key];
    }
    if (running.empty() && std::all_of(started.begin(), started.end(), [](bool s) { return s; })) break;
    if (answer_due && all_settled()) break;  // only late threads are left
    std::optional<Clock::time_point> wake = answer_due;
    if (limits.job_deadline) {
      for (const auto& [i, start] : running) {
        if (!results[i] && (!wake || start + *limits.job_deadline < *wake)) wake = start + *limits.job_deadline;
      }
    }
    std::unique_lock lock(channel->mutex);
    const auto has_report = [&] { return !channel->queue.empty(); };
    const bool reported = wake ? channel->ready.wait_until(lock, *wake, has_report)
                               : (channel->ready.wait(lock, has_report), true);
    auto queued = std::move(channel->queue);
    channel->queue.clear();
    lock.unlock();
    for (auto& [i, outcome] : queued) handle(i, std::move(outcome));
    if (reported) continue;
    const auto now = Clock::now();
    if (answer_due && now >= *answer_due) {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!results[i]) settle(i, "deadline");
      }
      break;
    }
    if (!limits.job_deadline) continue;
    for (const auto& [i, start] : running) {  // ascending index
      if (!results[i] && now - start >= *limits.job_deadline) settle(i, "deadline");
    }
  }
  std::vector<Result> out;
  out.reserve(jobs.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace bounded_work
