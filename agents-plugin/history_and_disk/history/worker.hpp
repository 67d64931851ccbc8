// One history source's query on its own "history-query" thread, the channel
// that carries its answer to the fan-out's collector, and the order of the
// merged rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"
#include "agents-plugin/history_and_disk/history/source.hpp"

namespace history {

using QueryAnswer = std::expected<HistoryReply, HistoryQueryError>;

// The answers of one fan-out, one slot per source. Workers send; the
// collector waits until every started worker has sent or its deadline has
// passed, then closes the channel: later answers are dropped, never failed.
class ResultChannel {
 public:
  explicit ResultChannel(std::size_t sources) : slots_(sources) {}

  // A worker's answer for its source; false when dropped (the channel is
  // closed or the index is not one of its slots).
  bool send(std::size_t index, QueryAnswer answer);
  // The collector: waits until `expected` answers arrived or `deadline`,
  // closes the channel and gives the slots (unanswered ones empty).
  std::vector<std::optional<QueryAnswer>> collect(std::size_t expected,
                                                  std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::optional<QueryAnswer>> slots_;
  std::size_t received_ = 0;
  bool closed_ = false;
};

// What one worker is handed; it owns all of it.
struct QueryJob {
  std::shared_ptr<ResultChannel> channel;
  std::string query;
  std::vector<std::string> cwd_prefixes;
  std::uint32_t limit = 50;  // already clamped
  std::chrono::milliseconds timeout{3000};
  std::shared_ptr<HistorySource> source;
  std::size_t index = 0;
  bool refresh = false;  // re-read the source's index first
};

// The worker's body: refresh when asked, query, send (index, answer). It
// never retries and never logs.
void run_query(QueryJob job);

// Starts run_query on a detached thread named "history-query"; false when
// no thread could be started (the job is dropped).
bool start_query_worker(QueryJob job);

// The row order: matched in the title, then in the prompt, then anything
// else; then the rows of `current_project_id` (both present and equal);
// then the newer lastAt first.
bool row_before(const corrald_client::HistoryRow& a, const corrald_client::HistoryRow& b,
                const std::optional<std::string>& current_project_id);

// Sorts the merged rows by row_before, keeping the merge order of ties.
void sort_rows(std::vector<corrald_client::HistoryRow>& rows, const std::optional<std::string>& current_project_id);

}  // namespace history
