/*
 * Sends the application's own requests to the Codex app-server and limits how long a thread may
 * take to start. A request is built under the application's id, entered in the thread's table with
 * its kind and queued on the child's stdin; it is logged once the line has been accepted. The
 * deadline runs as a coroutine of its own and meets the other code through the thread's locked
 * state.
 */
#include "engine/child/codex/settings.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/codex/dispatch.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/codex.hpp"
#include "engine/wire/jsonrpc.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// Queues a request made under the application's id; its table entry exists
// before the line can be answered and is removed again when the line is refused.
CommandResult<void> queue_app_request(const ChildHandle& child, CodexThread& thread, const std::string& request_id,
                                      AppRequestKind kind, std::string line) {
  codex_app_request_insert(thread, request_id, kind);
  auto pushed = push_stdin_line(child.stdin_queue, std::move(line));
  // A refused line gets no reply, so nothing else would clear this entry.
  if (!pushed) codex_app_request_remove(thread, request_id);
  return pushed;
}

asio::awaitable<void> run_start_deadline(CodexThreadPtr thread, std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  // The phase is copied out and the lock released before codex_fail is called, since that takes
  // the driver lock itself.
  const CodexPhase phase = thread->state.with([](const CodexState& s) { return s.phase; });
  if (phase != CodexPhase::Starting) co_return;
  // codex_fail tests the phase again under the driver lock: a thread reply
  // arriving now still wins or loses as a whole.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  // The seconds are rounded down: a deadline of 1100 ms reads "within 1 s".
  codex_fail(*thread, "codexHandshakeFailed",
             fmt::format("codex app-server did not start a thread within {} s", seconds));
}

}  // namespace

CommandResult<void> codex_config_request(const ChildHandle& child, CodexThread& thread,
                                         const std::string& request_id, const protocol::CodexConfigOp& op) {
  std::string line;
  // Matches the list branch below; the set branch replaces it.
  AppRequestKind kind = AppRequestKind::codex_config_list;
  if (const auto* set = std::get_if<protocol::codex_config::Set>(&op)) {
    line = wire::codex::config_value_write(request_id, set->key, set->enabled);
    kind = AppRequestKind::codex_config_set;
  } else {
    const std::optional<std::string> thread_id = session_id(child);
    // A view into thread_id, which must therefore live until the line is built. An empty id counts
    // as none, and the request then names no thread.
    std::optional<std::string_view> tid;
    if (thread_id && !thread_id->empty()) tid = *thread_id;
    line = wire::codex::experimental_feature_list(request_id, tid);
  }
  auto queued = queue_app_request(child, thread, request_id, kind, std::move(line));
  if (!queued) return queued;
  // The word is looked up by the variant's index, so the table must keep the order of the
  // alternatives.
  enginelog::info("child_codex_config",
                  fmt::format("{} op={}", log_agent_pid(child), protocol::kCodexConfigOpKinds[op.index()]));
  return {};
}

CommandResult<void> codex_mcp_request(const ChildHandle& child, CodexThread& thread, const std::string& request_id,
                                      const protocol::McpOp& op) {
  if (!std::holds_alternative<protocol::mcp::Status>(op)) {
    // The application gets its answer here as an event, so the call returns success and no table
    // entry or stdin line is made.
    emit_event(*child.events, wire::codex::control_response(
                                  request_id, "error",
                                  std::unexpected(std::string("this action is not available on a Codex thread"))));
    return {};
  }
  // The empty object is written out as "params":{}.
  std::string line = wire::codex::request(request_id, "mcpServerStatus/list", json::Value(json::Object()));
  auto queued = queue_app_request(child, thread, request_id, AppRequestKind::mcp_status, std::move(line));
  if (!queued) return queued;
  enginelog::info("child_mcp", log_agent_pid(child) + " op=status wire=codex");
  return {};
}

void codex_start_deadline(asio::io_context& io, CodexThreadPtr thread, std::chrono::milliseconds deadline) {
  // Copied first, because the thread pointer is moved into the task and the completion handler
  // still needs the name for its log line.
  std::string agent = thread->agent_id;
  asio::co_spawn(io, run_start_deadline(std::move(thread), deadline), [agent = std::move(agent)](std::exception_ptr e) {
    if (!e) return;
    // Never expected: a failure inside the task is logged, not rethrown.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      enginelog::warn("codex_start_deadline_failed",
                      fmt::format("agent={} err={}", enginelog::value(agent), enginelog::value(ex.what())));
    } catch (...) {
      enginelog::warn("codex_start_deadline_failed", fmt::format("agent={} err=unknown", enginelog::value(agent)));
    }
  });
}

}  // namespace child
