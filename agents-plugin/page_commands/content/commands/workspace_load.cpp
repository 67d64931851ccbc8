// workspace_load: the page's copy of the whole workspace. The store refreshes
// the in-memory workspace and copies it out on the blocking pool; the answer
// is written here on the runtime, from that copy, with no lock held.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

constexpr std::string_view kWorkspaceLoad = "workspace_load";
constexpr std::size_t kWlAnswerBuffer = 128;

boost::asio::awaitable<void> wl_workspace_load(api::App& app, api::Invocation& invocation) {
  auto job = [&app] {
    const auto state = gui::job_state(app, kWorkspaceLoad);
    return store::read_through(state->store(), *state);
  };
  std::optional<workspace::Workspace> copy;
  std::string failure;
  try {
    copy = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!copy) {
    applog::warn("workspace.load", "task_failed err=" + failure);
    invocation.resolver.error(gui::join_failure(kWorkspaceLoad, failure));
    co_return;
  }
  std::string answer;
  answer.reserve(kWlAnswerBuffer);
  if (auto written = copy->to_json(answer); !written) {
    invocation.resolver.error(std::move(written.error()));
    co_return;
  }
  invocation.resolver.json(std::move(answer));
}

const gui::CommandRow kWorkspaceRows[] = {
    {kWorkspaceLoad, gui::ArmKind::async, nullptr, &wl_workspace_load},
};

}  // namespace

std::span<const gui::CommandRow> workspace_rows() { return kWorkspaceRows; }

}  // namespace commands
