/*
 * Answers the page's request for the tailnet view by running the whole job on the blocking pool,
 * so the coroutine waits without holding its thread, then hands the job's answer to the
 * invocation's resolver.
 */
#include "agents-plugin/page_commands/hosts/tailnet_commands/commands.hpp"

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/tailnet_link/link.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCommand = "host_tailnet_status";

asio::awaitable<void> tc_host_tailnet_status(api::App& app, api::Invocation& invocation) {
  api::App* const where = &app;
  // Exceptions become error answers inside the job, so a missing state still reaches the page as a
  // reply. The job holds only a pointer, so `app` must outlive the co_await.
  auto job = [where]() -> Answer {
    try {
      auto state = job_state(*where, kCommand);
      return Answer::json(tailnet::app_tailnet_status(*state));
    } catch (const std::exception& e) {
      return Answer::error(join_failure(kCommand, e.what()));
    } catch (...) {
      return Answer::error(join_failure(kCommand, "unknown failure"));
    }
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

const CommandRow kTailnetRows[] = {
    {"host_tailnet_status", ArmKind::async, nullptr, &tc_host_tailnet_status},
};

}  // namespace

std::span<const CommandRow> tailnet_rows() { return kTailnetRows; }

}  // namespace gui
