// The agent closing commands: what closing one agent or every agent of a
// project would lose, the removal of one agent with the files the user chose
// promoted first, and the settling of an agent whose baseline is pending.
//
// Each command's whole work (the workspace copy, git, the SSH probes, file
// copies, deletions and the store's write lock) runs as one job on the
// blocking pool; the coroutine only reads the arguments, awaits the job and
// answers. A job that throws answers "<command> task failed to join: <what>".
#include "agents-plugin/page_commands/content/commands/agent_close.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"
#include "agents-plugin/agents/threads/close_assessment/project_close.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "json/writer.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using gui::Answer;
using agents::clone::CloseAssessment;

std::atomic<std::int64_t> g_project_close_budget_ms{kProjectCloseBudget.count()};

constexpr unsigned kProjectCloseConcurrency = 8;
constexpr unsigned kProjectClosePerHost = 3;

// The agent's facts for its assessment. An agent with a host whose
// connection cannot be built (the host gone from the workspace, or its
// record unusable) is marked so: its clone is not on this computer.
close_assessment::AgentFacts ac_facts(const workspace::Workspace& ws, const workspace::Project& project,
                                      const workspace::Agent& a) {
  close_assessment::AgentFacts facts;
  if (a.clone_path) facts.clone = fs::path(*a.clone_path);
  facts.in_place = a.in_place;
  facts.baseline = a.baseline_fingerprint;
  if (a.baseline_pending) facts.pending_baseline_globs = project.baseline_globs;
  if (a.host_id) {
    const workspace::Host* host = workspace::find_host(std::span(ws.hosts), *a.host_id);
    if (host) {
      if (auto conn = transport::host_conn(*host)) facts.host = std::move(*conn);
    }
    facts.host_unknown = !facts.host;
  }
  return facts;
}

const workspace::Agent* ac_find_agent(const workspace::Project& project, std::string_view agent_id) {
  for (const workspace::Agent& a : project.agents) {
    if (a.id == agent_id) return &a;
  }
  return nullptr;
}

Answer agent_close_assessment_job(agents_plugin::AppState& state, std::string_view project_id,
                                  std::string_view agent_id) {
  close_assessment::AgentFacts agent;
  std::string project_path;
  std::vector<std::string> promote_ignore;
  {
    const workspace::Workspace ws = store::read_through(state.store(), state);
    const workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
    if (!project) return Answer::error("project not found");
    const workspace::Agent* found = ac_find_agent(*project, agent_id);
    if (!found) return Answer::error("agent not found");
    agent = ac_facts(ws, *project, *found);
    project_path = project->path;
    promote_ignore = project->promote_ignore_globs;
  }
  const CloseAssessment assessment = close_assessment::assess_agent(
      agent, project_path, promote_ignore, std::nullopt, close_assessment::ssh_probe_transport());
  std::string out;
  assessment.to_json(out);
  return Answer::json(std::move(out));
}

Answer project_close_assessment_job(agents_plugin::AppState& state, std::string_view project_id,
                                    std::chrono::milliseconds budget) {
  std::vector<close_assessment::CloseJob> jobs;
  std::string project_path;
  std::vector<std::string> promote_ignore;
  {
    const workspace::Workspace ws = store::read_through(state.store(), state);
    const workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
    if (!project) return Answer::error("project not found");
    for (const workspace::Agent& a : project->agents) {
      close_assessment::AgentFacts facts = ac_facts(ws, *project, a);
      jobs.push_back(close_assessment::CloseJob{a.id, a.label, std::move(facts.clone), facts.in_place,
                                                std::move(facts.host), facts.host_unknown,
                                                std::move(facts.baseline)});
    }
    project_path = project->path;
    promote_ignore = project->promote_ignore_globs;
  }
  const close_assessment::CloseLimits limits{kProjectCloseConcurrency, kProjectClosePerHost, budget};
  const std::vector<project::ProjectAgentClose> results = close_assessment::assess_project_agents(
      std::move(jobs), std::move(project_path), std::move(promote_ignore), limits,
      close_assessment::ssh_probe_transport());
  applog::info("project.close_assessment", fmt::format("project_id={} agent_count={} concurrency={} per_host={}",
                                                       project_id, results.size(), kProjectCloseConcurrency,
                                                       kProjectClosePerHost));
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const project::ProjectAgentClose& r : results) {
    w.begin_object();
    w.key("agentId");
    ui_state::write_text(w, r.agent_id);
    w.key("label");
    ui_state::write_text(w, r.label);
    w.key("assessment");
    std::string assessment;
    r.assessment.to_json(assessment);
    w.raw(assessment);
    w.key("couldNotVerify");
    w.boolean(r.could_not_verify);
    w.end_object();
  }
  w.end_array();
  return Answer::json(std::move(out));
}

// null when the agent and its clone are gone; when the agent is gone but its
// clone folder stayed, {"cloneKept":true,"clonePath":…,"reason":…,"detail":…}.
Answer agent_remove_job(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                        const removal::Promotion& promotion, const removal::Assessed& assessed) {
  auto store = store::Store::for_app(state, state.store());
  if (!store) return Answer::error(store.error().text());
  thread_gate::AppThreadHost host(state);
  auto removed = removal::agent_remove_in(host, state, *store, project_id, agent_id, promotion, assessed);
  if (!removed) return Answer::error(std::move(removed.error()));
  // a process left of an agent no longer listed, this one's or an earlier
  // one's, goes too, after the answer: each takes up to its grace to end
  stray_agents::end_unlisted_agent_processes_later(state);
  if (!*removed) return Answer::null();
  const thread_gate::KeptClone& kept = **removed;
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("cloneKept");
  w.boolean(true);
  w.key("clonePath");
  ui_state::write_text(w, kept.path);
  w.key("reason");
  ui_state::write_text(w, kept.reason);
  w.key("detail");
  ui_state::write_text(w, kept.detail);
  w.end_object();
  return Answer::json(std::move(out));
}

// The agent goes by the road of agent_remove (lifecycle lock, sessions
// ended, process scan, cleanup, the second look when the person was shown no
// loss), its changed baseline files promoted first when `apply`, then the
// clone-only files the person ticked. A host's clone is not read from here:
// applying its baseline is refused rather than deleting what it changed.
Answer agent_resolve_baseline_job(agents_plugin::AppState& state, std::string_view project_id,
                                  std::string_view agent_id, bool apply, std::vector<std::string> promote_files,
                                  const removal::Assessed& assessed) {
  if (apply) {
    const workspace::Workspace ws = store::read_through(state.store(), state);
    const workspace::Project* project = workspace::find_project(std::span(ws.projects), project_id);
    if (!project) return Answer::error("project not found");
    const workspace::Agent* found = ac_find_agent(*project, agent_id);
    if (!found) return Answer::error("agent not found");
    if (found->host_id) return Answer::error("remoteBaselineUnsupported");
  }
  removal::Promotion promotion(std::move(promote_files));
  promotion.baseline = apply;
  return agent_remove_job(state, project_id, agent_id, promotion, assessed);
}

// Runs `job` on the blocking pool; a job that throws (the state missing
// included) answers "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> ac_blocking(std::string_view command, Job job) {
  return gui::blocking_answer(std::move(job),
                              [command](std::string_view what) { return gui::join_failure(command, what); });
}

// The arguments of the agent commands, each command's in its table's order.
struct AcArgs {
  std::string project_id;
  std::string agent_id;
  std::vector<std::string> promote_files;
  std::optional<bool> assessed_no_loss;
  bool apply = false;
  std::optional<std::vector<std::string>> kept_files;  // a pending baseline's: none sent is none kept
};
constexpr auto kAcIds =
    gui::arg_table(gui::arg("projectId", &AcArgs::project_id), gui::arg("agentId", &AcArgs::agent_id));
constexpr auto kAcProject = gui::arg_table(gui::arg("projectId", &AcArgs::project_id));
// assessedNoLoss: the person's question showed no loss, and the removal checks again
constexpr auto kAcRemove =
    gui::arg_table(gui::arg("projectId", &AcArgs::project_id), gui::arg("agentId", &AcArgs::agent_id),
                   gui::arg("promoteFiles", &AcArgs::promote_files),
                   gui::arg("assessedNoLoss", &AcArgs::assessed_no_loss));
constexpr auto kAcResolve =
    gui::arg_table(gui::arg("projectId", &AcArgs::project_id), gui::arg("agentId", &AcArgs::agent_id),
                   gui::arg("apply", &AcArgs::apply), gui::arg("promoteFiles", &AcArgs::kept_files),
                   gui::arg("assessedNoLoss", &AcArgs::assessed_no_loss));

asio::awaitable<void> ac_agent_close_assessment(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_close_assessment";
  auto a = gui::command_args(command, invocation, kAcIds);
  if (!a) co_return;
  auto job = [&app, command, a = std::move(*a)] {
    return agent_close_assessment_job(*gui::job_state(app, command), a.project_id, a.agent_id);
  };
  Answer answer = co_await ac_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> ac_project_close_assessment(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "project_close_assessment";
  auto a = gui::command_args(command, invocation, kAcProject);
  if (!a) co_return;
  auto job = [&app, command, a = std::move(*a), budget = project_close_budget()] {
    return project_close_assessment_job(*gui::job_state(app, command), a.project_id, budget);
  };
  Answer answer = co_await ac_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> ac_agent_remove(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_remove";
  auto a = gui::command_args(command, invocation, kAcRemove);
  if (!a) co_return;
  removal::Assessed assessed;
  assessed.no_loss = a->assessed_no_loss.value_or(false);
  auto job = [&app, command, a = std::move(*a), assessed = std::move(assessed)] {
    return agent_remove_job(*gui::job_state(app, command), a.project_id, a.agent_id, a.promote_files, assessed);
  };
  Answer answer = co_await ac_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> ac_agent_resolve_baseline(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "agent_resolve_baseline";
  auto a = gui::command_args(command, invocation, kAcResolve);
  if (!a) co_return;
  removal::Assessed assessed;
  assessed.no_loss = a->assessed_no_loss.value_or(false);
  auto job = [&app, command, a = std::move(*a), assessed = std::move(assessed)] {
    return agent_resolve_baseline_job(*gui::job_state(app, command), a.project_id, a.agent_id, a.apply,
                                      a.kept_files.value_or(std::vector<std::string>{}), assessed);
  };
  Answer answer = co_await ac_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const gui::CommandRow kAgentCloseRows[] = {
    {"agent_close_assessment", gui::ArmKind::async, nullptr, &ac_agent_close_assessment},
    {"project_close_assessment", gui::ArmKind::async, nullptr, &ac_project_close_assessment},
    {"agent_remove", gui::ArmKind::async, nullptr, &ac_agent_remove},
    {"agent_resolve_baseline", gui::ArmKind::async, nullptr, &ac_agent_resolve_baseline},
};

}  // namespace

std::chrono::milliseconds project_close_budget() {
  return std::chrono::milliseconds(g_project_close_budget_ms.load());
}

void set_project_close_budget(std::chrono::milliseconds budget) { g_project_close_budget_ms.store(budget.count()); }

std::span<const gui::CommandRow> agent_close_rows() { return kAgentCloseRows; }

}  // namespace commands
