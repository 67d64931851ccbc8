// Includes Asio. The tasks that answer the history requests the server
// accepted: a search of the history index and the preparation of a past
// session for reopening elsewhere. Each runs its history operation on the
// blocking pool, logs one line with how long it took and answers the asking
// connection with exactly one message of the request's own kind, "historyIo"
// when the operation did not finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/out_queue.hpp"

namespace history {
class HistoryIndex;
}

namespace server {

// Whole milliseconds of `elapsed` (rounded down; 0 for none or a negative span).
std::uint64_t duration_ms(std::chrono::steady_clock::duration elapsed);

// `historyResults` {requestId, the matching sessions, the progress}; logs
// "history_query results=<n> duration_ms=<ms>".
boost::asio::awaitable<void> history_query_task(std::string request_id, std::string query,
                                                std::vector<std::string> cwd_prefixes, std::uint32_t limit,
                                                std::shared_ptr<history::HistoryIndex> history, ConnHandle conn);

// `historyReopenReady` {requestId, the request's sessionId, branch or error};
// logs "history_prepare_reopen outcome=<ok or code> duration_ms=<ms>".
boost::asio::awaitable<void> history_reopen_task(std::string request_id, std::string session_id,
                                                 std::string target_cwd, std::shared_ptr<history::HistoryIndex> history,
                                                 ConnHandle conn);

}  // namespace server
