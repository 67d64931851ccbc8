/*
 * Changes a workspace record for a reopened history session and reports how the reopen went. A
 * reopen first adds an agent, whose label comes from the session's titles, then gives it a session
 * id by agent id, or takes it out again by project id and agent id. The steps edit the workspace
 * passed to them directly and return copies of the agent, so a caller keeps no pointer into the
 * lists. On the local path the insert comes last, after each check that can refuse.
 */
#include "agents-plugin/history_and_disk/history_reopen/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace history_reopen {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

std::string_view st_trim(std::string_view s) {
  // Matches a space and the ASCII range from tab to carriage return, which takes in newline,
  // vertical tab and form feed. Bytes of multi-byte characters never match, so trimming cannot
  // split one.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `n` characters (UTF-8 sequences) of `s`.
std::string st_first_chars(std::string_view s, std::size_t n) {
  // Each round steps over one lead byte and then the continuation bytes (10xxxxxx) behind it, so
  // the cut falls between characters: "aéb" with n = 2 gives 3 bytes, "aé".
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// A title-like label: trimmed, cut to 60 characters, trimmed again and valid.
std::optional<std::string> st_label_from(const std::optional<std::string>& text, bool skip_automatic) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = st_trim(*text);
  if (trimmed.empty() || (skip_automatic && corrald_client::is_default_agent_label(trimmed))) return std::nullopt;
  // The second trim is needed because the cut can end on a space: 59 letters, a space and more
  // text are cut to 60 characters and trimmed to 59. The trimmed view points into a temporary
  // string, which lives until `cut` has copied it.
  const std::string cut(st_trim(st_first_chars(trimmed, agent_creation::kMaxLabelChars)));
  auto valid = agent_creation::validate_agent_label(cut);
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

// The pointer goes into ws.projects and is good only until that list changes; null when no project
// has the id.
workspace::Project* st_project(workspace::Workspace& ws, std::string_view id) {
  const auto it = std::find_if(ws.projects.begin(), ws.projects.end(), [&](const auto& p) { return p.id == id; });
  return it == ws.projects.end() ? nullptr : &*it;
}

}  // namespace

std::expected<AddedAgent, std::string> add_step(workspace::Workspace& ws, const AddRequest& request) {
  workspace::Project* project = st_project(ws, request.project_id);
  if (project == nullptr) return Fail("historyProjectRemoved");
  // Chosen before the insert, so the default numbering counts only the agents already there.
  const std::string label = reopen_label(request.session, project->agents);
  // The remote branch hands the admission on to the record builder and does not run the hook.
  if (request.host_id) {
    auto agent =
        agent_creation::new_remote_agent_record(request.admission, ws, request.project_id, *request.host_id, label);
    if (!agent) return Fail(std::move(agent.error()));
    // Looked up again after the builder had the workspace, since a change to the project list
    // would leave the old pointer dangling.
    project = st_project(ws, request.project_id);
    return AddedAgent{std::move(*agent), project ? project->path : std::string()};
  }
  if (request.admission) {
    if (auto refused = request.admission->admit_new_thread(ws, request.project_id)) return Fail(std::move(*refused));
  }
  std::string id = workspace::fresh_agent_id(ws.projects);
  project = st_project(ws, request.project_id);
  if (project == nullptr) return Fail("project not found");
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not a directory" instead of throwing.
  if (!fs::is_directory(project->path, ec)) return Fail("projectFolderMissing");
  workspace::Agent agent = agent_creation::new_agent_record(project->path, project->agents, ws.settings,
                                                            workspace::AgentKind::claude, label, std::nullopt,
                                                            std::nullopt);
  // The id is set before the hook runs, so the hook can build on it, and the hook runs before the
  // insert, so its refusal leaves the list unchanged.
  agent.id = std::move(id);
  if (request.hook) {
    if (auto adjusted = request.hook(*project, agent); !adjusted) return Fail(std::move(adjusted.error()));
  }
  // The list gets a copy and the caller the original; the insert may move the agents, but not the
  // project that `project` points to.
  project->agents.insert(project->agents.begin(), agent);
  return AddedAgent{std::move(agent), project->path};
}

std::expected<workspace::Agent, std::string> session_step(workspace::Workspace& ws, std::string_view agent_id,
                                                          const std::string& session_id) {
  // Searches all projects, as the caller names none, and stops at the first agent with the id.
  for (workspace::Project& p : ws.projects) {
    for (workspace::Agent& a : p.agents) {
      if (a.id != agent_id) continue;
      workspace::replace_session_id(a, session_id);
      return a;
    }
  }
  return Fail("agent not found");
}

void remove_step(workspace::Workspace& ws, std::string_view project_id, std::string_view agent_id) {
  if (workspace::Project* p = st_project(ws, project_id)) {
    std::erase_if(p->agents, [&](const workspace::Agent& a) { return a.id == agent_id; });
  }
}

std::string reopen_label(const std::optional<protocol::HistorySession>& session,
                         const std::vector<workspace::Agent>& agents) {
  if (session) {
    // An automatic title such as "claude 12" is passed over here, while the AI title below is
    // taken even if it looks automatic.
    if (auto label = st_label_from(session->title, true)) return *label;
    if (auto label = st_label_from(session->ai_title, false)) return *label;
  }
  return agent_creation::default_agent_label(agents);
}

void log_reopen(std::chrono::steady_clock::time_point start, std::string_view outcome, std::string_view host,
                std::string_view branch_kind) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Only the outcome goes through enginelog::value, as it can be free error text; host and
  // branch_kind are written as they come, so callers pass plain words.
  enginelog::emit(fmt::format("[vantory] {} INFO corrald.history_reopen outcome={} host={} branch_kind={} duration_ms={}",
                              enginelog::timestamp(), enginelog::value(outcome), host, branch_kind, ms));
}

std::string reopen_failed(std::chrono::steady_clock::time_point start, std::string_view host, std::string error) {
  log_reopen(start, error, host, "default");
  return error;
}

std::optional<std::filesystem::path> provider_project_dir(const std::optional<std::filesystem::path>& base,
                                                          const std::filesystem::path& cwd) {
  if (!base) return std::nullopt;
  return *base / hydrate::encode_project_dir(cwd);
}

}  // namespace history_reopen
