/*
 * Runs a history search or a reopen preparation as a closure on the blocking pool and turns the
 * outcome into one reply for the connection. An optional that is still empty after the await
 * stands for an operation that threw. The replies are built after the try block, since C++ does
 * not allow co_await inside a catch handler.
 */
#include "engine/server/requests/history_tasks.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/history/index.hpp"
#include "engine/history/queries.hpp"
#include "engine/history/reopen.hpp"
#include "engine/protocol/server_msg.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

}  // namespace

// The sign is tested before the cast because a negative count would wrap to a huge unsigned value:
// 1999 microseconds give 1, -5 ms give 0.
std::uint64_t duration_ms(Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

asio::awaitable<void> history_query_task(std::string request_id, std::string query,
                                         std::vector<std::string> cwd_prefixes, std::uint32_t limit,
                                         std::shared_ptr<history::HistoryIndex> history, ConnHandle conn) {
  const Clock::time_point begun = Clock::now();
  // The closure owns its inputs and a share of the index, so it does not lean on this coroutine's
  // parameters. The request id stays behind for the reply.
  auto job = [history = std::move(history), query = std::move(query), prefixes = std::move(cwd_prefixes), limit] {
    return history::search(*history, query, prefixes, limit);
  };
  std::optional<history::SearchResult> found;
  try {
    found = co_await runtime::blocking(std::move(job));
  } catch (...) {
    found.reset();
  }
  protocol::HistoryResults results;
  results.request_id = std::move(request_id);
  if (!found) {
    enginelog::warn("history_query", "outcome=panicked");
    results.error = "historyIo";
  } else {
    // The count has to be read before the sessions are moved into the reply. The time includes any
    // wait for a pool thread.
    enginelog::info("history_query", fmt::format("results={} duration_ms={}", found->sessions.size(),
                                                 duration_ms(Clock::now() - begun)));
    results.sessions = std::move(found->sessions);
    results.progress = found->progress;
  }
  protocol::ServerMsg msg = std::move(results);
  (void)co_await send_to_conn(std::move(msg), std::move(conn), std::nullopt);
}

asio::awaitable<void> history_reopen_task(std::string request_id, std::string session_id, std::string target_cwd,
                                          std::shared_ptr<history::HistoryIndex> history, ConnHandle conn) {
  const Clock::time_point begun = Clock::now();
  // The session id is copied, not moved, because the reply names it again whatever the outcome.
  auto job = [history = std::move(history), session = session_id, target = std::move(target_cwd)] {
    return history::prepare_reopen(*history, session, target);
  };
  std::optional<history::ReopenResult> prepared;
  try {
    prepared = co_await runtime::blocking(std::move(job));
  } catch (...) {
    prepared.reset();
  }
  protocol::HistoryReopenReady ready;
  ready.request_id = std::move(request_id);
  ready.session_id = std::move(session_id);
  std::string outcome = "ok";
  // Two layers are tested in order: an empty optional means the operation threw, an error inside
  // it is a refusal with its own code, and otherwise the double dereference reaches the branch.
  if (!prepared) {
    outcome = "historyIo";
  } else if (!*prepared) {
    outcome = std::string(prepared->error());
  } else {
    ready.branch = std::move(**prepared);
  }
  if (outcome != "ok") ready.error = outcome;
  enginelog::info("history_prepare_reopen",
                  fmt::format("outcome={} duration_ms={}", outcome, duration_ms(Clock::now() - begun)));
  protocol::ServerMsg msg = std::move(ready);
  (void)co_await send_to_conn(std::move(msg), std::move(conn), std::nullopt);
}

}  // namespace server
