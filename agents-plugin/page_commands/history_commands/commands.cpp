/*
 * Answers history_query by searching this computer's history and that of the remote hosts. The
 * handler reads its arguments on the coroutine, then moves one job to the blocking pool, where the
 * workspace is copied, the sources are listed and the search fans out over them. The coroutine
 * resumes with the finished answer and delivers it to the resolver.
 */
#include "agents-plugin/page_commands/history_commands/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/app_state/lookups.hpp"
#include "agents-plugin/history_and_disk/history/fan_out.hpp"
#include "agents-plugin/history_and_disk/history/prefix.hpp"
#include "agents-plugin/page_commands/gui/args.hpp"
#include "agents-plugin/page_commands/gui/frame.hpp"
#include "runtime/blocking.hpp"

namespace gui {
namespace {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; a job that throws answers
// "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> hc_blocking(std::string_view command, Job job) {
  // Catches inside the closure, so a throwing job still yields an Answer and the invocation gets a
  // reply. The command name is held as a view, so its text must outlive the job; the caller here
  // passes a literal.
  auto guarded = [command, job = std::move(job)]() mutable -> Answer {
    try {
      return job();
    } catch (const std::exception& e) {
      return Answer::error(fmt::format("{} task failed to join: {}", command, e.what()));
    } catch (...) {
      return Answer::error(fmt::format("{} task failed to join: unknown", command));
    }
  };
  Answer answer = co_await runtime::blocking(std::move(guarded));
  co_return answer;
}

// The copy is complete before the lock is released on return, so the slow search that follows runs
// without blocking other users of the workspace.
workspace::Workspace hc_copy_workspace(agents_plugin::AppState& state) {
  auto lock = state.store().workspace.lock();
  return *lock;
}

// This computer's engine first, then every remote host's, each with its
// host's base folder from `ws`.
std::vector<history::HostSource> hc_sources(agents_plugin::AppState& state, const workspace::Workspace& ws) {
  // Maps host id to its base folder, which may be unset. If two hosts had the same id, emplace
  // would keep the first.
  std::map<std::string, std::optional<std::string>> base_roots;
  for (const workspace::Host& host : ws.hosts) base_roots.emplace(host.id, host.remote_base_root);
  return history::host_sources(state.local_client(), agents_plugin::all_corrald_clients(state), base_roots);
}

asio::awaitable<void> hc_history_query(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  // Declared outside the block so that it outlives the argument reader and the parsed pieces,
  // which are gone before the coroutine suspends.
  history::HistoryRequest request;
  {
    const Args args(invocation);
    auto query = command_arg_string("history_query", "query", args);
    if (!query) {
      invocation.resolver.error(std::move(query.error()));
      co_return;
    }
    auto limit = command_arg_opt_u32("history_query", "limit", args);
    if (!limit) {
      invocation.resolver.error(std::move(limit.error()));
      co_return;
    }
    auto current = command_arg_opt_string("history_query", "currentProjectId", args);
    if (!current) {
      invocation.resolver.error(std::move(current.error()));
      co_return;
    }
    auto refresh = command_arg_opt_bool("history_query", "refresh", args);
    if (!refresh) {
      invocation.resolver.error(std::move(refresh.error()));
      co_return;
    }
    // An omitted refresh counts as false; limit and currentProjectId are passed on as read.
    request = {std::move(*query), *limit, std::move(*current), refresh->value_or(false)};
  }
  // The job owns the request and its own copy of the state handle, so it depends on no local of
  // the coroutine.
  auto job = [state, request = std::move(request)]() -> Answer {
    const workspace::Workspace ws = hc_copy_workspace(*state);
    const auto sources = hc_sources(*state, ws);
    const auto result =
        history::fan_out(ws, history::local_clone_root(), sources, state->history_cache, request, history::kQueryTimeout);
    return Answer::json(result.to_json());
  };
  Answer answer = co_await hc_blocking("history_query", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const CommandRow kHistoryRows[] = {
    {"history_query", ArmKind::async, nullptr, &hc_history_query},
};

}  // namespace

std::span<const CommandRow> history_rows() { return kHistoryRows; }

}  // namespace gui
