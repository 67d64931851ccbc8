/*
 * Builds agent records, puts each at the front of its project's list and, for local agents, starts
 * the work that gives them a clone. agent_add_impl checks its arguments, takes the store's write
 * lock, fills and saves the record, and copies what the later steps need into a CrEagerStart
 * before the lock goes. It then tries to rename the spare clone into place and hands the rest to a
 * detached job through spawn_eager_clone. The caller's thread and the job meet in the key sets of
 * the state's gates, where the agent's id is marked before the job's thread starts.
 * new_remote_agent_record neither locks nor saves; it only changes the workspace it is given.
 */
#include "agents-plugin/agents/creation/agent_creation/creation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/agents/creation/agent_creation/life_cycle.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/defaults.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace agent_creation {

namespace {

namespace fs = std::filesystem;
using workspace::Agent;
using workspace::AgentKind;
using workspace::UiMode;

// Shared by two refusals, a thread that cannot start and a state that no shared pointer owns, so
// callers see one text for both.
constexpr std::string_view kFailedToSpawn = "failed to spawn thread";

// A clock set before 1970 gives a negative count, which becomes 0, so a record's created_at is
// never negative.
std::int64_t cr_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Measured on the steady clock, so a change of the wall clock during an add does not distort
// dur_ms.
std::int64_t cr_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Characters of valid UTF-8: the bytes that begin a sequence.
std::size_t cr_scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
  // something else for a first byte. For "é" (C3 A9), C3 gives C0 and counts, A9 gives 80 and does
  // not: one character.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The number of a label that counts towards the default label.
std::optional<std::uint64_t> cr_label_number(std::string_view label) {
  // The match is case-sensitive and includes the space. No label can begin with two of these
  // prefixes, so the first match decides and a bad number after it ends the search.
  for (const std::string_view prefix : {"agent ", "claude ", "muse ", "codex "}) {
    if (!label.starts_with(prefix)) continue;
    const std::string_view digits = label.substr(prefix.size());
    if (digits.empty()) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    // from_chars reports an error for a value past 64 bits, so such a label does not count at all
    // rather than counting as the maximum. Leading zeros are fine: "muse 007" gives 7.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool cr_has_model(const harness::Harness& h, std::string_view model) {
  const auto rows = h.models();
  return std::any_of(rows.begin(), rows.end(), [&](const harness::ModelRow& row) { return row.id == model; });
}

// stat follows symbolic links, so a link to a folder counts as one. Any failure of the call, a
// denied permission included, answers false.
bool cr_is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool cr_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The pointer leads into ws.projects: it holds only until that vector changes, and under the store
// only while the lock is held. Null when no project has the id.
workspace::Project* cr_project(workspace::Workspace& ws, std::string_view project_id) {
  for (auto& p : ws.projects) {
    if (p.id == project_id) return &p;
  }
  return nullptr;
}

std::string_view cr_ui_mode_name(UiMode mode) {
  switch (mode) {
    case UiMode::terminal: return "Terminal";
    case UiMode::gui: return "Gui";
    case UiMode::unknown: break;
  }
  return "Unknown";
}

// Nobody joins the thread, so `body` must own everything it uses. std::thread reports a failed
// start by throwing, which becomes an error value here.
std::expected<void, std::string> cr_start_detached(const CreationSeams& seams, std::function<void()> body) {
  if (seams.start_thread) return seams.start_thread(std::move(body));
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kFailedToSpawn));
  }
  return {};
}

// What the eager clone of a saved agent needs once the store is let go.
struct CrEagerStart {
  // These are copies, not references into the workspace, because another writer may change or
  // remove the project as soon as the lock is released.
  EagerCloneTarget target;
  std::string project_name;
  std::vector<fs::path> siblings;
  bool managed_base = false;
};

}  // namespace

std::expected<std::string, std::string> validate_agent_label(std::string_view label) {
  const std::string_view trimmed = kit::trim_white_space(label);
  if (trimmed.empty()) return std::unexpected(std::string("agent name cannot be empty"));
  // Measured after trimming and in characters, not bytes: 60 times "é" is 120 bytes and passes,
  // while 61 times "x" is refused.
  if (cr_scalar_count(trimmed) > kMaxLabelChars) return std::unexpected(std::string("agent name is too long"));
  return std::string(trimmed);
}

std::string default_agent_label(const std::vector<Agent>& agents) {
  std::optional<std::uint64_t> largest;
  for (const Agent& a : agents) {
    // For the labels "agent 3", "codex 7" and "claude x" this sees 3, 7 and nothing, so the next
    // label is "agent 8".
    if (const auto n = cr_label_number(a.label); n && (!largest || *n > *largest)) largest = n;
  }
  std::uint64_t next = 1;
  // Adding one to the largest 64-bit value would wrap to 0, so that number is repeated instead. In
  // this one case the default label can equal an existing one.
  if (largest) next = *largest == std::numeric_limits<std::uint64_t>::max() ? *largest : *largest + 1;
  return "agent " + std::to_string(next);
}

Agent new_agent_record(const fs::path& project_path, const std::vector<Agent>& agents,
                       const workspace::AgentDefaults& defaults, AgentKind kind, std::optional<std::string> label,
                       std::optional<UiMode> ui_mode, std::optional<bool> bare) {
  Agent record;
  record.kind = kind;
  record.label = label ? std::move(*label) : default_agent_label(agents);
  // eager_clone_path reads this flag later: an agent in place gets no clone folder and therefore
  // no eager clone.
  record.in_place = !agents::clone::has_git_dir(project_path);

  const harness::Harness& h = harness::for_kind(kind);
  std::string model = workspace::default_model_for(defaults, h.name());
  // The model is settled before the effort is looked up, because default efforts are kept by
  // model. With an unlisted model set for claude, the harness's "opus" takes its place and the
  // effort stored for "opus" is the one read next.
  if (!cr_has_model(h, model)) model = std::string(h.default_model());
  std::string effort = workspace::default_effort_for(defaults, h.name(), model);
  if (!harness::effort_is_listed(h, effort)) effort = "default";
  record.model = std::move(model);
  record.effort = std::move(effort);

  record.ui_mode = ui_mode.value_or(UiMode::gui);
  // Reads record.ui_mode after its default is filled in, so asking for bare without a view mode
  // counts as gui. For a terminal agent the request is dropped without an error.
  record.bare = bare.value_or(false) && record.ui_mode == UiMode::gui && harness::matrix::is_supported(kind, "bare");
  record.permission_mode = std::string(h.default_permission_mode());
  record.created_at = cr_now_seconds();
  return record;
}

std::optional<EagerCloneTarget> eager_clone_path(std::string_view project_name, std::string_view project_id,
                                                 const fs::path& project_path, Agent& record) {
  // The record needs its final label and id before this call, since the folder is computed from
  // both.
  if (record.in_place) return std::nullopt;
  auto dir = agents::clone::agent_clone_dir(project_name, project_id, record.label, record.id);
  // Not fatal for the add: the agent is still saved, and without a target agent_add_impl starts no
  // clone.
  if (!dir) {
    applog::warn("eager clone_path compute failed:", dir.error());
    return std::nullopt;
  }
  record.clone_path = dir->string();
  return EagerCloneTarget{project_path, std::move(*dir)};
}

std::expected<Agent, std::string> new_remote_agent_record(thread_gate::CleanupAdmission* cleanup,
                                                          workspace::Workspace& ws, std::string_view project_id,
                                                          std::string_view host_id, std::optional<std::string> label) {
  // Every check comes before the insertion, so a refusal leaves `ws` as it was.
  if (cleanup) {
    if (auto refusal = cleanup->admit_new_thread(ws, project_id)) return std::unexpected(std::move(*refusal));
  }
  const bool host_known =
      std::any_of(ws.hosts.begin(), ws.hosts.end(), [&](const workspace::Host& h) { return h.id == host_id; });
  if (!host_known) return std::unexpected(std::string("host not found for remote agent"));
  const workspace::NewAgentValues values = workspace::new_agent_values(ws.settings);
  std::string id = workspace::fresh_agent_id(ws.projects);
  workspace::Project* project = cr_project(ws, project_id);
  if (!project) return std::unexpected(std::string("project not found"));

  Agent record;
  record.id = std::move(id);
  record.kind = AgentKind::claude;
  // Unlike agent_add_impl, this path does not run the label through validate_agent_label; white
  // space around it is kept.
  record.label = label ? std::move(*label) : default_agent_label(project->agents);
  record.created_at = cr_now_seconds();
  record.host_id = std::string(host_id);
  record.ui_mode = UiMode::terminal;
  record.permission_mode = "auto";
  record.model = values.model;
  record.effort = values.effort;
  record.in_place = false;
  record.bare = false;
  // The list receives its own copy, so changing the returned record does not change the workspace.
  project->agents.insert(project->agents.begin(), record);
  return record;
}

std::vector<std::string> other_agent_clone_paths(const std::vector<Agent>& agents, std::string_view agent_id) {
  // Sorts pointers rather than whole records; they stay valid because `agents` is not changed
  // here.
  std::vector<const Agent*> picked;
  for (const Agent& a : agents) {
    if (a.id != agent_id && a.clone_path) picked.push_back(&a);
  }
  // A stable sort keeps agents created in the same second in list order, so the result does not
  // vary between calls.
  std::stable_sort(picked.begin(), picked.end(), [](const Agent* x, const Agent* y) {
    if (x->preserved != y->preserved) return !x->preserved;
    return x->created_at > y->created_at;
  });
  std::vector<std::string> out;
  out.reserve(picked.size());
  for (const Agent* a : picked) out.push_back(*a->clone_path);
  return out;
}

bool try_claim_spare(agents_plugin::AppState& state, std::string_view project_name, std::string_view project_id,
                     const fs::path& clone_dir) {
  // This look comes before the guard, so a project without a spare is answered at once even while
  // the guard is held.
  const auto spare = agents::clone::spare_clone_dir(project_name, project_id);
  if (!spare || !cr_exists(*spare)) return false;
  const auto guard = thread_gate::spare_guard_for(state.gates, project_id);
  // The guard is held for a whole spare build: rather than wait on the
  // caller's thread, leave the spare and let the eager clone make the clone.
  std::unique_lock lock(*guard, std::try_to_lock);
  if (!lock.owns_lock()) {
    applog::info("spare_claim_skipped", "project=" + enginelog::value(project_id) + " reason=guardBusy");
    return false;
  }
  // The spare builder or a discard may have taken it meanwhile.
  if (!cr_exists(*spare)) return false;
  // rename moves the whole folder in one step. It fails when `clone_dir` is a folder with
  // something in it, but replaces an empty one.
  if (::rename(spare->c_str(), clone_dir.c_str()) != 0) {
    // errno is copied at once, because the calls made for logging may overwrite it.
    const int err = errno;
    applog::warn("spare claim rename failed:", std::strerror(err));
    return false;
  }
  applog::info("spare_claimed",
               "dst=" + enginelog::value(clone_dir.native()) + " project=" + enginelog::value(project_id));
  return true;
}

std::expected<void, std::string> spawn_eager_clone(agents_plugin::AppState& state, std::string_view project_id,
                                                   std::string_view project_name, std::string_view agent_id,
                                                   const fs::path& project_folder, const fs::path& clone_dir,
                                                   std::vector<fs::path> sibling_clone_paths, bool managed_base,
                                                   bool claimed_spare, const CreationSeams& seams) {
  // Empty when no shared pointer owns the state. Returning here, before the mark is made, leaves
  // nothing to take back.
  std::shared_ptr<agents_plugin::AppState> keep = state.weak_from_this().lock();
  if (!keep) return std::unexpected(std::string(kFailedToSpawn));

  // The job owns its strings and paths, since the caller's views may be gone while the detached
  // thread still runs.
  agents::clone::EagerCloneJob job;
  job.agent_id = std::string(agent_id);
  job.project_id = std::string(project_id);
  job.project_folder = project_folder;
  job.clone_path = clone_dir;
  job.sibling_clone_paths = std::move(sibling_clone_paths);
  job.managed_base = managed_base;
  job.claimed_spare = claimed_spare;
  // A spare path that cannot be computed does not stop the clone; clone_parent then keeps its
  // default.
  if (auto spare = agents::clone::spare_clone_dir(project_name, project_id)) job.clone_parent = std::move(*spare);
  const agents::clone::EagerJobOptions options = state.life_cycle.timings.eager;

  // The mark must exist before the thread starts: a job that finds no mark takes the agent for
  // removed and publishes no clone.
  thread_gate::mark_eager_clone_pending(state.gates.eager_clone_pending, agent_id);
  auto started = cr_start_detached(seams, [keep, job = std::move(job), options]() mutable {
    {
      // The inner scope destroys life_cycle before the thread lets go of its own hold on the
      // state.
      AppLifeCycle life_cycle(keep, job.project_id);
      agents::clone::eager_clone_job(life_cycle, job, options);
    }
    keep.reset();
  });
  if (!started) {
    // No job will take the mark: leave nothing that says a clone is coming.
    thread_gate::release_restore(state.gates.eager_clone_pending, agent_id);
    return std::unexpected(std::move(started.error()));
  }
  return {};
}

std::expected<Agent, std::string> agent_add_impl(api::App& app, agents_plugin::AppState& state,
                                                 std::string_view project_id, std::optional<std::string> label,
                                                 std::optional<UiMode> ui_mode, std::optional<bool> bare,
                                                 std::optional<AgentKind> kind, const CreationSeams& seams) {
  // Taken before the lock is asked for, so dur_ms includes the wait for the store.
  const auto start = std::chrono::steady_clock::now();
  if (label) {
    auto valid = validate_agent_label(*label);
    if (!valid) return std::unexpected(std::move(valid.error()));
    label = std::move(*valid);
  }
  // An empty optional equals no value, so a view mode or kind left out passes this check and gets
  // its default later.
  if (ui_mode == UiMode::unknown || kind == AgentKind::unknown) return std::unexpected(std::string("unknownValue"));

  Agent record;
  std::optional<CrEagerStart> eager;
  {
    // The lock covers everything from reading the settings to the save, so the id, the label
    // number and the list position all come from one state of the workspace.
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return std::unexpected(guard.error().text());
    workspace::Workspace& ws = guard->workspace();
    if (const auto cleanup = state.life_cycle.cleanup) {
      if (auto refusal = cleanup->admit_new_thread(ws, project_id)) return std::unexpected(std::move(*refusal));
    }
    const workspace::AgentDefaults defaults = ws.settings;
    if (!kind) {
      // The name must match exactly: "codex" selects that harness, "Codex" selects none and falls
      // back to claude.
      const harness::Harness* named = harness::for_name(defaults.harness);
      kind = named ? named->kind() : AgentKind::claude;
    }
    std::string id = workspace::fresh_agent_id(ws.projects);
    workspace::Project* project = cr_project(ws, project_id);
    if (!project) return std::unexpected(std::string("project not found"));
    // Checked before the record is built, because new_agent_record looks inside the folder to
    // decide whether the agent works in place.
    if (!cr_is_directory(project->path)) {
      applog::warn("agent_add.refused",
                   "project_id=" + enginelog::value(project_id) + " reason=projectFolderMissing");
      return std::unexpected(std::string("projectFolderMissing"));
    }
    record = new_agent_record(project->path, project->agents, defaults, *kind, std::move(label), ui_mode, bare);
    // Set between the two calls: new_agent_record leaves the id empty and eager_clone_path needs
    // it for the folder name.
    record.id = std::move(id);
    auto target = eager_clone_path(project->name, project->id, project->path, record);
    // Inserted only after clone_path is set, so the saved copy carries it too.
    project->agents.insert(project->agents.begin(), record);
    if (target) {
      CrEagerStart start_with{std::move(*target), project->name, {}, project->managed_base};
      // The new agent is already in the list here, so its own path has to be left out by id.
      for (std::string& path : other_agent_clone_paths(project->agents, record.id)) {
        start_with.siblings.emplace_back(std::move(path));
      }
      eager = std::move(start_with);
    }
    // The lock is still held, so the first entry is the one inserted above. Returning from here
    // also skips the spare claim and the clone.
    if (auto saved = store::save(*guard); !saved) {
      // The in-memory workspace holds only what was saved.
      project->agents.erase(project->agents.begin());
      return std::unexpected(saved.error().text());
    }
  }

  if (eager) {
    const bool claimed = try_claim_spare(state, eager->project_name, project_id, eager->target.clone_dir);
    if (claimed) {
      // Both marks go in before the job starts, so it finds the pending reset and refreshes the
      // former spare for this agent.
      thread_gate::mark_eager_clone_pending(state.gates.pending_spare_reset, record.id);
      thread_gate::mark_eager_clone_pending(state.gates.spare_attach, record.id);
    }
    auto started = spawn_eager_clone(state, project_id, eager->project_name, record.id, eager->target.project_folder,
                                     eager->target.clone_dir, std::move(eager->siblings), eager->managed_base, claimed,
                                     seams);
    if (!started) {
      // The agent is saved: answer it (a retry would make a second one).
      applog::warn("agent_add.eager_clone_failed", "project_id=" + enginelog::value(project_id) +
                                                       " agent=" + enginelog::value(record.id) +
                                                       " err=" + enginelog::value(started.error()));
    }
  }
  // Begun for agents in place as well; `false` says that the agent is not remote.
  spawn_timeline::begin_spawn_timeline(state, record.id, false);
  if (auto refreshed = seed_plans::refresh_seed_plan_in_background(app, state, project_id); !refreshed) {
    // The plan is made again when a host asks for it.
    applog::warn("agent_add.seed_plan_refresh_failed",
                 "project_id=" + enginelog::value(project_id) + " err=" + enginelog::value(refreshed.error()));
  }
  applog::info("agent_add", "agent=" + record.id + " ui_mode=" + std::string(cr_ui_mode_name(record.ui_mode)) +
                                " dur_ms=" + std::to_string(cr_ms_since(start)));
  return record;
}

std::expected<Agent, std::string> agent_add(api::App& app, agents_plugin::AppState& state,
                                            std::string_view project_id, std::optional<std::string> label,
                                            std::optional<UiMode> ui_mode, std::optional<bool> bare,
                                            std::optional<AgentKind> kind, const CreationSeams& seams) {
  return agent_add_impl(app, state, project_id, std::move(label), ui_mode, bare, kind, seams);
}

gui::Service<Agent> Creation::agent_add(api::App& app, agents_plugin::AppState& state, std::string_view project_id,
                                        std::optional<std::string> label, std::optional<UiMode> ui_mode,
                                        std::optional<bool> bare, std::optional<AgentKind> kind) {
  // The qualified name is needed: a plain agent_add would find this member function first. No
  // seams are passed, so the clone runs on a real std::thread.
  return agent_creation::agent_add(app, state, project_id, std::move(label), ui_mode, bare, kind);
}

}  // namespace agent_creation
