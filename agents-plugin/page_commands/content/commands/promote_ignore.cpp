// The promote-ignore pattern commands: one pattern added to or removed from a
// project's `promoteIgnoreGlobs`, compared byte for byte once trimmed.
//
// The edit runs on the blocking pool, the wait for the store's write lock
// included, and the answer is given on the runtime. It edits a copy of the
// workspace and puts it in place only once the backend took it, so no reader
// of the in-memory workspace sees an edit that was not saved. The record is
// saved even when the edit changed nothing.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

using gui::Answer;

enum class PiEdit { add, remove };

Answer pi_edit(agents_plugin::AppState& state, std::string_view project_id, std::string_view raw_pattern,
               PiEdit edit) {
  const std::string_view pattern = engine::install::trim_unicode(raw_pattern);
  if (pattern.empty()) return Answer::error("promote-ignore pattern must not be empty");
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span(copy.projects), project_id);
  if (!project) return Answer::error("project not found");
  std::vector<std::string>& globs = project->promote_ignore_globs;
  if (edit == PiEdit::add) {
    if (std::find(globs.begin(), globs.end(), pattern) == globs.end()) globs.emplace_back(pattern);
  } else {
    (void)workspace::remove_promote_ignore(*project, pattern);
  }
  if (auto saved = store::save_copy(*guard, copy); !saved) return Answer::error(saved.error().text());
  guard->workspace() = std::move(copy);
  return Answer::null();
}

boost::asio::awaitable<void> pi_run(api::App& app, api::Invocation& invocation, std::string_view command,
                                    PiEdit edit) {
  auto state = gui::command_state(app, invocation);
  if (!state) co_return;
  auto texts = gui::command_text_args(command, invocation, {"projectId", "pattern"});
  if (!texts) co_return;
  auto job = [state, texts = std::move(*texts), edit] { return pi_edit(*state, texts[0], texts[1], edit); };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

boost::asio::awaitable<void> pi_project_add_promote_ignore(api::App& app, api::Invocation& invocation) {
  return pi_run(app, invocation, "project_add_promote_ignore", PiEdit::add);
}

boost::asio::awaitable<void> pi_project_remove_promote_ignore(api::App& app, api::Invocation& invocation) {
  return pi_run(app, invocation, "project_remove_promote_ignore", PiEdit::remove);
}

const gui::CommandRow kPromoteIgnoreRows[] = {
    {"project_add_promote_ignore", gui::ArmKind::async, nullptr, &pi_project_add_promote_ignore},
    {"project_remove_promote_ignore", gui::ArmKind::async, nullptr, &pi_project_remove_promote_ignore},
};

}  // namespace

std::span<const gui::CommandRow> promote_ignore_rows() { return kPromoteIgnoreRows; }

}  // namespace commands
