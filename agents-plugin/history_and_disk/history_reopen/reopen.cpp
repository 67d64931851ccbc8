/*
 * Carries a reopen from its checks to the saved agent. The snapshot and the sources are checked
 * first, then the session is claimed in the in-flight set and looked up at its host's source or in
 * the cache. One store update adds the agent record, the clone and transcript are prepared for
 * that agent's folder, and a second update records the session id. Once the record exists, each
 * failing step goes through ro_rollback before its error is returned.
 */
#include "agents-plugin/history_and_disk/history_reopen/reopen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/history_and_disk/history/prefix.hpp"
#include "agents-plugin/history_and_disk/history_reopen/io_kind_name.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "kit/utf8.hpp"

namespace history_reopen {
namespace {

namespace fs = std::filesystem;
namespace clone = agents::clone;
using Clock = std::chrono::steady_clock;
using Fail = std::unexpected<std::string>;

// The result points into `ws`, so it is good only as long as that workspace lives unchanged. Null
// when no project has the id.
const workspace::Project* ro_project(const workspace::Workspace& ws, std::string_view id) {
  const auto it = std::find_if(ws.projects.begin(), ws.projects.end(), [&](const auto& p) { return p.id == id; });
  return it == ws.projects.end() ? nullptr : &*it;
}

// The reopen's one log line, on success or at the step that failed.
struct Outcome {
  const char* host;
  Clock::time_point start;
  void log(std::string_view outcome, std::string_view branch_kind) const { log_reopen(start, outcome, host, branch_kind); }
  // The code serves twice: as the outcome in the log line and as the error the caller gets.
  Fail fail(std::string_view code) const { return Fail(reopen_failed(start, host, std::string(code))); }
};

// Looks through the agents of all projects, not just the one reopened into. The host is part of
// the match, so the same session id held on another host does not count.
bool ro_already_open(const workspace::Workspace& ws, const std::optional<std::string>& host_id,
                     const std::string& session_id) {
  return std::ranges::any_of(ws.projects, [&](const workspace::Project& p) {
    return command_adapters::has_agent_with_provider_session(p.agents, host_id, session_id);
  });
}

// Removes what the reopen made: the agent record, its local clone and the
// transcript folder. Failures are logged only.
void ro_rollback(const ReopenContext& ctx, const std::string& project_id, const workspace::Agent& agent,
                 const std::vector<fs::path>& transcript_dirs) {
  // The steps do not wait on each other: when this update fails, the clone and the transcript
  // folders are still removed.
  auto removed = ctx.store->update([&](workspace::Workspace& ws) -> std::expected<void, std::string> {
    remove_step(ws, project_id, agent.id);
    return {};
  });
  if (!removed) {
    enginelog::emit(fmt::format("[vantory] {} WARN corrald.history_reopen_rollback_failed agent={} err={}",
                                enginelog::timestamp(), agent.id, removed.error()));
  }
  // Only a local agent with its own clone has a folder here to remove. An in-place agent works in
  // the project's own folder, which has to stay, and for a remote agent no clone is made on this
  // computer.
  if (!agent.host_id && !agent.in_place && agent.clone_path) {
    if (auto gone = clone::remove_clone(*agent.clone_path); !gone) {
      const agent_ownership::ErrorCause chain[] = {gone.error().io ? &*gone.error().io : nullptr};
      enginelog::emit(fmt::format("[vantory] {} WARN corrald.history_reopen_rollback_clone agent={} err_kind={}",
                                  enginelog::timestamp(), agent.id, io_error_kind_name(chain)));
    }
  }
  for (const fs::path& dir : transcript_dirs) {
    std::error_code ec;
    // With an error code given, a folder that cannot be removed does not throw, and one that was
    // never written is no error.
    fs::remove_all(dir, ec);
  }
}

// The folders a transcript prepared for `target` may have been written to:
// the older name the reopen computes, and the name Claude Code gives it (the
// one the engine writes to), each for the path as given and as resolved.
std::vector<fs::path> ro_transcript_dirs(const fs::path& projects, const fs::path& target) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& p) {
    for (fs::path dir : {*provider_project_dir(projects, p), projects / hydrate::cli_project_dir_name(p)}) {
      // Two namings of up to two paths give one to four folders; a folder that comes up again is
      // listed once.
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    }
  };
  add(target);
  std::error_code ec;
  // canonical fails while the folder does not exist, and then only the path as given counts.
  if (const fs::path resolved = fs::canonical(target, ec); !ec && resolved != target) add(resolved);
  return out;
}

// Whether the project folder here is on `branch` now.
bool ro_project_on_branch(const std::string& project_path, const std::string& branch) {
  // On a detached HEAD symbolic-ref fails, so the answer is no. The raw output still ends in git's
  // newline, which is trimmed below because "main\n" would not equal "main".
  auto head = clone::git_stdout_raw(project_path, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (!head) return false;
  std::string_view name = *head;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return name == branch;
}

}  // namespace

std::optional<Flight> Flight::take(ReopenState& state, std::optional<std::string> host_id, std::string session_id) {
  std::pair key{std::move(host_id), std::move(session_id)};
  std::lock_guard lock(state.in_flight_mutex);
  // The insert is both the test and the claim, in one step under the lock, so of two callers at
  // once only one gets a Flight. The set takes a copy of the key, as the Flight needs its own to
  // erase it later.
  if (!state.in_flight.insert(key).second) return std::nullopt;
  return Flight(&state, std::move(key));
}

Flight::~Flight() {
  // A moved-from Flight has a null state and must not release the pair its successor now holds.
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->in_flight_mutex);
  state_->in_flight.erase(key_);
}

// `ctx.store` and `ctx.state` must be set, while the cache, the clone guard and the two local
// folders may be absent. The error is one of the `code` strings, or the store's own text when the
// snapshot or the adding of the agent fails.
std::expected<workspace::Agent, std::string> reopen(const ReopenContext& ctx, const std::string& session_id,
                                                    const std::optional<std::string>& host_id,
                                                    const std::string& project_id) {
  const Outcome out{host_id ? "remote" : "local", Clock::now()};
  auto snapshot = ctx.store->snapshot();
  if (!snapshot) return Fail(std::move(snapshot.error()));
  const workspace::Project* project = ro_project(*snapshot, project_id);
  // A project whose folder is gone is treated like one that is no longer in the workspace.
  if (project == nullptr || command_adapters::removed_folder(fs::path(project->path)))
    return out.fail(code::kProjectRemoved);
  if (ro_already_open(*snapshot, host_id, session_id)) return out.fail(code::kAlreadyOpen);

  const auto source_it = std::find_if(ctx.sources.begin(), ctx.sources.end(),
                                      [&](const history::HostSource& s) { return s.host_id == host_id; });
  if (source_it == ctx.sources.end() || !source_it->source) return out.fail(code::kHostOffline);
  const history::HostSource& source = *source_it;
  // A remote host needs both a source and a host record; for this computer the source is enough.
  if (host_id && std::none_of(snapshot->hosts.begin(), snapshot->hosts.end(),
                              [&](const workspace::Host& h) { return h.id == *host_id; }))
    return out.fail(code::kHostOffline);

  // Until the record is added, ro_already_open has nothing to find, so it is this claim that turns
  // away a second reopen during the query. It is held to the end of the function, whichever return
  // is taken.
  auto flight = Flight::take(*ctx.state, host_id, session_id);
  if (!flight) return out.fail(code::kAlreadyOpen);

  // The session, from the engine or else from the last answer it gave.
  std::vector<std::string> prefixes;
  // Here the session may lie in a clone or in the project folder itself. On a remote host only the
  // clones folder is asked for, such as the one under "/srv/v", and without a base root no prefix
  // is given.
  if (!host_id) {
    if (ctx.local_clones_root) prefixes.push_back(history::dir_string_with_slash(ctx.local_clones_root->native()));
    prefixes.push_back(kit::lossy_utf8(project->path));
  } else if (source.base_root) {
    prefixes.push_back(history::dir_string_with_slash(
        transport::remote_path_join(transport::PathStyle::Posix, *source.base_root, {"clones"})));
  }
  auto reply = source.source->query("", prefixes, 200, ctx.query_timeout);
  if (!reply)
    return out.fail(reply.error() == history::HistoryQueryError::Unsupported ? code::kUnsupported : code::kHostOffline);
  std::optional<protocol::HistorySession> session;
  for (const auto& s : reply->sessions) {
    if (s.session_id == session_id) {
      session = s;
      break;
    }
  }
  // The reply holds at most the 200 sessions asked for, so the wanted one can be missing from it.
  // When the cache lacks it too, the reopen goes on without a title or branch, and prepare_reopen
  // decides whether the session can be continued.
  if (!session && ctx.cache) {
    std::lock_guard lock(ctx.cache->mutex);
    if (const auto it = ctx.cache->by_host.find(host_id); it != ctx.cache->by_host.end()) {
      for (const auto& s : it->second) {
        if (s.session_id == session_id) {
          session = s;
          break;
        }
      }
    }
  }

  // The new agent's clone folder goes into its record before it is added.
  const RecordHook set_clone_path = [&](const workspace::Project& p,
                                        workspace::Agent& record) -> std::expected<void, std::string> {
    // An in-place agent gets no clone path. An error from this hook is meant to fail the adding of
    // the agent, and a failed change saves nothing.
    if (record.in_place) return {};
    if (!ctx.clone_dir) return std::unexpected(std::string("no clone folder for the agent"));
    auto dir = ctx.clone_dir(p, record);
    if (!dir) return std::unexpected(std::move(dir.error()));
    record.clone_path = dir->string();
    return {};
  };
  // Filled from inside the change, because the update itself returns no value.
  std::optional<AddedAgent> created;
  auto made = ctx.store->update([&](workspace::Workspace& ws) -> std::expected<void, std::string> {
    auto added = add_step(ws, AddRequest{project_id, session, host_id, set_clone_path, ctx.admission});
    if (!added) return std::unexpected(std::move(added.error()));
    created = std::move(*added);
    return {};
  });
  if (!made) {
    // The log line gets the fixed outcome "createFailed", while the caller gets the text of the
    // error.
    out.log("createFailed", "default");
    return Fail(std::move(made.error()));
  }
  const workspace::Agent& agent = created->agent;

  // Where the agent works, and where its transcript copy goes.
  std::string target;
  std::vector<fs::path> transcript_dirs;
  if (!host_id) {
    target = agent.in_place ? created->project_path : agent.clone_path.value_or(created->project_path);
    // Left empty for an in-place agent: its transcript folder is named after the project folder
    // and may hold other sessions, so a rollback must not delete it.
    if (!agent.in_place && ctx.claude_projects) transcript_dirs = ro_transcript_dirs(*ctx.claude_projects, target);
  } else {
    target = transport::remote_path_join(transport::PathStyle::Posix, source.base_root.value_or(""),
                                         {"clones", project_id, agent.id});
  }

  // The lock is kept over the clone, the preparation and any rollback. Without a guard function a
  // fresh mutex takes its place, which nobody else can hold.
  std::shared_ptr<std::mutex> guard = ctx.clone_guard ? ctx.clone_guard(agent.id) : std::make_shared<std::mutex>();
  std::lock_guard clone_lock(*guard);

  if (!host_id && !agent.in_place) {
    if (auto cloned = clone::create_clone_with_origin(created->project_path, target); !cloned) {
      const agent_ownership::ErrorCause chain[] = {cloned.error().io ? &*cloned.error().io : nullptr};
      enginelog::emit(fmt::format("[vantory] {} WARN corrald.history_reopen_clone_failed agent={} err_kind={}",
                                  enginelog::timestamp(), agent.id, io_error_kind_name(chain)));
      ro_rollback(ctx, project_id, agent, transcript_dirs);
      return out.fail(code::kIo);
    }
    // the clone exists now: its resolved path names a folder too
    if (ctx.claude_projects) transcript_dirs = ro_transcript_dirs(*ctx.claude_projects, target);
  }

  const history::PrepareOutcome prepared =
      source.source->prepare_reopen(session_id, kit::lossy_utf8(target), ctx.prepare_timeout);
  std::optional<std::string> branch;
  // "historyNotFound" is passed on, "historyUnavailable" becomes historyUnsupported, and any other
  // refusal, such as "historyTargetExists", becomes historyIo. An outcome that is none of the
  // three tested types counts as the host being offline.
  std::optional<std::string_view> refused;
  if (const auto* ready = std::get_if<history::PrepareReady>(&prepared)) {
    branch = ready->branch;
  } else if (const auto* no = std::get_if<history::PrepareRefused>(&prepared)) {
    refused = no->code == code::kNotFound             ? code::kNotFound
              : no->code == "historyUnavailable" ? code::kUnsupported
                                                      : code::kIo;
  } else if (std::holds_alternative<history::PrepareUnsupported>(prepared)) {
    refused = code::kUnsupported;
  } else {
    refused = code::kHostOffline;
  }
  if (refused) {
    ro_rollback(ctx, project_id, agent, transcript_dirs);
    return out.fail(*refused);
  }

  // The branch the engine reports comes first; the one listed with the session only fills a gap.
  if (!branch && session) branch = session->branch;
  std::string_view branch_kind = "default";
  if (branch) {
    if (!host_id) {
      // A branch that cannot be reopened does not fail the reopen: the agent is kept and the log
      // line says "default".
      if (!agent.in_place && clone::reopen_branch(target, *branch, agent.id)) branch_kind = "named";
    } else if (clone::is_valid_branch_name(*branch) && !ro_project_on_branch(created->project_path, *branch)) {
      // For a remote agent the branch is only noted under its id. A name that is not valid, or the
      // branch the project folder here is already on, leaves no entry.
      std::lock_guard lock(ctx.state->branches_mutex);
      ctx.state->branches.insert_or_assign(agent.id, *branch);
      branch_kind = "named";
    }
  }

  std::optional<workspace::Agent> recorded;
  auto saved = ctx.store->update([&](workspace::Workspace& ws) -> std::expected<void, std::string> {
    auto set = session_step(ws, agent.id, session_id);
    if (!set) return std::unexpected(std::move(set.error()));
    recorded = std::move(*set);
    return {};
  });
  if (!saved) {
    enginelog::emit(fmt::format("[vantory] {} WARN corrald.history_reopen_save_failed agent={} err={}",
                                enginelog::timestamp(), agent.id, saved.error()));
    {
      // The branch was noted before this save, so it has to be taken back too. For an agent
      // without an entry the erase does nothing.
      std::lock_guard lock(ctx.state->branches_mutex);
      ctx.state->branches.erase(agent.id);
    }
    ro_rollback(ctx, project_id, agent, transcript_dirs);
    return out.fail(code::kIo);
  }
  out.log("ok", branch_kind);
  // A successful update has run the change to its end, so `recorded` is set. It is the agent with
  // its session id, which `created` does not reflect.
  return std::move(*recorded);
}

}  // namespace history_reopen
