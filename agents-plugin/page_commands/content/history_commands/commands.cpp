/*
 * Answers two page commands: one searches session history across engines, the other reopens a
 * session as an agent. Each handler takes its arguments on the coroutine, packs the rest into one
 * job for the blocking pool, then hands that job's Answer to the resolver. Both jobs work from a
 * copy of the workspace, build their engine sources from it and share the state's history cache.
 * Reopening also changes the stored workspace, through an adapter that keeps memory and the saved
 * copy in step.
 */
#include "agents-plugin/page_commands/content/history_commands/commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/lookups.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/history_and_disk/history/fan_out.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/history_and_disk/history/prefix.hpp"
#include "agents-plugin/history_and_disk/history_reopen/reopen.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "runtime/blocking.hpp"

namespace gui {
namespace {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; a job that throws answers
// "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> hc_blocking(std::string_view command, Job job) {
  // The catch sits inside the pooled callable, so a throwing job still yields an Answer and both
  // handlers deliver results and failures the same way. The command name is held as a view, so it
  // must outlive the job; the callers pass literals.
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

// The return value is copied before the lock is released, so the caller gets a consistent
// workspace and can do slow work without holding the mutex.
workspace::Workspace hc_copy_workspace(agents_plugin::AppState& state) {
  auto lock = state.store().workspace.lock();
  return *lock;
}

// This computer's engine first, then every remote host's, each with its
// host's base folder from `ws`.
std::vector<history::HostSource> hc_sources(agents_plugin::AppState& state, const workspace::Workspace& ws) {
  // Keyed by host id; emplace keeps the first entry if two hosts carry the same id.
  std::map<std::string, std::optional<std::string>> base_roots;
  for (const workspace::Host& host : ws.hosts) base_roots.emplace(host.id, host.remote_base_root);
  return history::host_sources(state.local_client(), agents_plugin::all_corrald_clients(state), base_roots);
}

struct HqQuery {
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> current_project_id;
  std::optional<bool> refresh;
};
// Ties the page's camelCase keys to the members: currentProjectId fills current_project_id.
// Renaming a key here changes what the page has to send.
constexpr auto kHqQuery = arg_table(arg("query", &HqQuery::query), arg("limit", &HqQuery::limit),
                                    arg("currentProjectId", &HqQuery::current_project_id),
                                    arg("refresh", &HqQuery::refresh));

asio::awaitable<void> hc_history_query(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("history_query", invocation, kHqQuery);
  if (!a) co_return;
  // An absent limit is passed on as absent, while an absent refresh becomes false.
  history::HistoryRequest request{std::move(a->query), a->limit, std::move(a->current_project_id),
                                  a->refresh.value_or(false)};
  auto job = [state, request = std::move(request)]() -> Answer {
    // One copy feeds both the source list and the fan-out, so the two agree on hosts and projects,
    // and the mutex is free while engines are queried.
    const workspace::Workspace ws = hc_copy_workspace(*state);
    const auto sources = hc_sources(*state, ws);
    const auto result =
        history::fan_out(ws, history::local_clone_root(), sources, state->history_cache, request, history::kQueryTimeout);
    return Answer::json(result.to_json());
  };
  Answer answer = co_await hc_blocking("history_query", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// The workspace store as the reopen reads and changes it: a copy under the
// workspace mutex; a change made on a copy under the write lock, saved, and
// only then put in place.
class StoreReopenStore final : public history_reopen::ReopenStore {
 public:
  explicit StoreReopenStore(store::Store& store) : store_(store) {}
  // Has no error return of its own; the expected type comes from the interface, and the reopen job
  // dereferences the result on that basis.
  std::expected<workspace::Workspace, std::string> snapshot() override {
    auto lock = store_.workspace_cell().lock();
    return *lock;
  }
  // A refused change or a failed save returns before the assignment, leaving the in-memory
  // workspace as it was. The guard lives until the function returns, so copying, changing, saving
  // and replacing all happen under one write lock.
  std::expected<void, std::string> update(const history_reopen::Change& change) override {
    auto guard = store_.lock_for_write();
    if (!guard) return std::unexpected(std::move(guard.error().message));
    workspace::Workspace copy = guard->workspace();
    if (auto changed = change(copy); !changed) return changed;
    if (auto saved = store::save_copy(*guard, copy); !saved) return std::unexpected(std::move(saved.error().message));
    guard->workspace() = std::move(copy);
    return {};
  }

 private:
  store::Store& store_;
};

// HOME=/home/u gives /home/u/.claude/projects. An unset or empty HOME gives nullopt, since an
// empty one would otherwise produce a path relative to the working directory. Whether the folder
// exists is not checked.
std::optional<std::filesystem::path> hc_claude_projects() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".claude" / "projects";
}

struct HqReopen {
  std::string session_id;
  std::optional<std::string> host_id;
  std::string project_id;
};
constexpr auto kHqReopen = arg_table(arg("sessionId", &HqReopen::session_id), arg("hostId", &HqReopen::host_id),
                                     arg("projectId", &HqReopen::project_id));

asio::awaitable<void> hc_history_reopen(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("history_reopen", invocation, kHqReopen);
  if (!a) co_return;
  api::App* const where = &app;
  auto job = [where, state, session_id = std::move(a->session_id), host_id = std::move(a->host_id),
              project_id = std::move(a->project_id)]() -> Answer {
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return Answer::error(std::move(store.error().message));
    StoreReopenStore reopen_store(*store);
    thread_gate::MarkerAdmission admission;
    // Holds raw pointers to the adapter and the admission, both locals of this job, so they are
    // declared first and outlive the reopen call.
    history_reopen::ReopenContext ctx;
    {
      // The block drops the workspace copy once the sources are built, before the reopen starts.
      auto ws = reopen_store.snapshot();
      ctx.sources = hc_sources(*state, *ws);
    }
    ctx.store = &reopen_store;
    ctx.cache = &state->history_cache;
    ctx.clone_dir = command_adapters::agent_clone_folder;
    ctx.clone_guard = [state](std::string_view agent_id) { return thread_gate::clone_guard_for(state->gates, agent_id); };
    ctx.state = &state->history_reopens;
    ctx.local_clones_root = history::local_clone_root();
    ctx.claude_projects = hc_claude_projects();
    ctx.admission = &admission;
    auto agent = history_reopen::reopen(ctx, session_id, host_id, project_id);
    if (!agent) return Answer::error(std::move(agent.error()));
    // Reached only after a successful reopen. The last argument is true when the agent has a host
    // id.
    spawn_timeline::begin_spawn_timeline(*state, agent->id, agent->host_id.has_value());
    // Only an agent without a host id triggers this refresh, and its returned result is discarded,
    // so it does not decide the answer.
    if (!agent->host_id) (void)seed_plans::refresh_seed_plan_in_background(*where, *state, project_id);
    auto json = agent_record_to_json(*agent);
    if (!json) return Answer::error(std::move(json.error()));
    return Answer::json(std::move(*json));
  };
  Answer answer = co_await hc_blocking("history_reopen", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const CommandRow kHistoryRows[] = {
    {"history_query", ArmKind::async, nullptr, &hc_history_query},
    {"history_reopen", ArmKind::async, nullptr, &hc_history_reopen},
};

}  // namespace

// The span points at a namespace-scope array, so it stays valid after the call.
std::span<const CommandRow> history_rows() { return kHistoryRows; }

}  // namespace gui
