/*
 * Runs one source's query per detached thread and gathers the answers through a shared
 * ResultChannel. A worker refreshes if asked, queries, then sends into its own slot; collect wakes
 * once enough slots are filled or the deadline passes, and closes the channel for good. The row
 * ordering below is separate and touches no shared state.
 */
#include "agents-plugin/history_and_disk/history/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace history {

namespace {

int match_grade(const std::optional<std::string>& matched_in) {
  if (matched_in == "title") return 0;
  if (matched_in == "prompt") return 1;
  return 2;
}

}  // namespace

bool ResultChannel::send(std::size_t index, QueryAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    // Refusing a slot that is already filled keeps received_ equal to the number of distinct
    // sources that answered, which collect relies on.
    if (closed_ || index >= slots_.size() || slots_[index]) return false;
    slots_[index] = std::move(answer);
    ++received_;
  }
  cv_.notify_all();
  return true;
}

std::vector<std::optional<QueryAnswer>> ResultChannel::collect(std::size_t expected,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so an `expected` of 0 returns at once.
  cv_.wait_until(lock, deadline, [&] { return received_ >= expected; });
  closed_ = true;
  // The slots are moved out, so a channel can be collected only once; a second call may get an
  // empty vector.
  return std::exchange(slots_, {});
}

void run_query(QueryJob job) {
  if (!job.source || !job.channel) return;
  // The result is ignored on purpose: the query runs even when the refresh request did not go out.
  if (job.refresh) (void)job.source->refresh();
  QueryAnswer answer = job.source->query(job.query, job.cwd_prefixes, job.limit, job.timeout);
  (void)job.channel->send(job.index, std::move(answer));
}

bool start_query_worker(QueryJob job) {
  try {
    // The thread owns the job, and with it a share of the channel, so a late send still has a live
    // object after the collector has left.
    std::thread([job = std::move(job)]() mutable {
      pthread_setname_np(pthread_self(), "history-query");
      run_query(std::move(job));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool row_before(const corrald_client::HistoryRow& a, const corrald_client::HistoryRow& b,
                const std::optional<std::string>& current_project_id) {
  const int ga = match_grade(a.matched_in), gb = match_grade(b.matched_in);
  if (ga != gb) return ga < gb;
  // Without this check, rows that have no project would equal an absent current project and be
  // moved ahead.
  if (current_project_id) {
    const bool ca = a.project_id == current_project_id, cb = b.project_id == current_project_id;
    if (ca != cb) return ca;
  }
  // The strict comparison makes equal rows compare false both ways, as std::stable_sort requires.
  return a.last_at > b.last_at;
}

void sort_rows(std::vector<corrald_client::HistoryRow>& rows, const std::optional<std::string>& current_project_id) {
  std::stable_sort(rows.begin(), rows.end(), [&](const corrald_client::HistoryRow& a,
                                                 const corrald_client::HistoryRow& b) {
    return row_before(a, b, current_project_id);
  });
}

}  // namespace history
