// An agent's name and what holds its folder: `agent_rename` gives an agent a
// new label (and, asked, its live session with it); `agent_folder_holders`
// lists the processes of this computer working inside the agent's clone and
// `agent_stop_folder_holders` ends the ones the user picked.
//
// The arguments are decoded on the runtime; the look-ups, the store, the
// scans and the signals run in one job on the blocking pool. The folder
// commands answer "folderScanIncomplete" when their job fails, and do no scan
// for an agent without a folder of its own here (on a host, in place, or
// without a clone).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/close_assessment/footprint.hpp"
#include "agents-plugin/agents/creation/rename/rename.hpp"
#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/page_commands/content/commands/holder_args.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "runtime/blocking.hpp"

namespace commands {

namespace {

using gui::Answer;

constexpr std::string_view kHoldersKey = "holders";

// ---- the commands ------------------------------------------------------------------

struct AnRename {
  std::string project_id;
  std::string agent_id;
  std::string label;
  bool sync_session = false;
};
constexpr auto kAnRename =
    gui::arg_table(gui::arg("projectId", &AnRename::project_id), gui::arg("agentId", &AnRename::agent_id),
                   gui::arg("label", &AnRename::label), gui::arg("syncSession", &AnRename::sync_session));

boost::asio::awaitable<void> an_agent_rename(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "agent_rename";
  auto a = gui::command_args(kCmd, invocation, kAnRename);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = gui::job_state(app, kCmd);
    auto renamed = agent_rename::agent_rename_blocking(*state, a.project_id, a.agent_id, a.label, a.sync_session);
    if (!renamed) return Answer::error(std::move(renamed.error()));
    return Answer::written(gui::agent_record_to_json(*renamed));
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

std::string an_scan_incomplete(std::string_view) { return std::string(folder_holders::kScanIncomplete); }

boost::asio::awaitable<void> an_agent_folder_holders(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "agent_folder_holders";
  auto ids = gui::command_text_args(kCmd, invocation, {"projectId", "agentId"});
  if (!ids) co_return;
  auto job = [&app, ids = std::move(*ids)] {
    const auto state = gui::job_state(app, kCmd);
    auto footprint = close_assessment::local_close_footprint(*state, ids[0], ids[1]);
    if (!footprint) return Answer::error(std::move(footprint.error()));
    if (!*footprint) return Answer::json("[]");
    auto holders = folder_holders::list_local(**footprint);
    if (!holders) return Answer::error(std::move(holders.error()));
    std::string out;
    folder_holders::FolderHolder::list_to_json(*holders, out);
    return Answer::json(std::move(out));
  };
  Answer answer = co_await gui::blocking_answer(std::move(job), &an_scan_incomplete);
  std::move(answer).deliver(invocation.resolver);
}

struct AnStopHolders {
  std::string project_id;
  std::string agent_id;
  std::vector<folder_holders::HolderId> holders;
};
constexpr auto kAnStopHolders = gui::arg_table(gui::arg("projectId", &AnStopHolders::project_id),
                                               gui::arg("agentId", &AnStopHolders::agent_id),
                                               gui::arg(kHoldersKey, &AnStopHolders::holders, &holders_arg));

boost::asio::awaitable<void> an_agent_stop_folder_holders(api::App& app, api::Invocation& invocation) {
  static constexpr std::string_view kCmd = "agent_stop_folder_holders";
  auto a = gui::command_args(kCmd, invocation, kAnStopHolders);
  if (!a) co_return;
  auto job = [&app, a = std::move(*a)] {
    const auto state = gui::job_state(app, kCmd);
    auto footprint = close_assessment::local_close_footprint(*state, a.project_id, a.agent_id);
    if (!footprint) return Answer::error(std::move(footprint.error()));
    folder_holders::StopReport report;
    if (*footprint) {
      auto stopped = folder_holders::stop_local(**footprint, a.agent_id, a.holders);
      if (!stopped) return Answer::error(std::move(stopped.error()));
      report = std::move(*stopped);
    }
    std::string out;
    report.to_json(out);
    return Answer::json(std::move(out));
  };
  Answer answer = co_await gui::blocking_answer(std::move(job), &an_scan_incomplete);
  std::move(answer).deliver(invocation.resolver);
}

const gui::CommandRow kAgentNameRows[] = {
    {"agent_rename", gui::ArmKind::async, nullptr, &an_agent_rename},
    {"agent_folder_holders", gui::ArmKind::async, nullptr, &an_agent_folder_holders},
    {"agent_stop_folder_holders", gui::ArmKind::async, nullptr, &an_agent_stop_folder_holders},
};

}  // namespace

std::span<const gui::CommandRow> agent_name_rows() { return kAgentNameRows; }

}  // namespace commands
