#include "agents-plugin/page_commands/hosts/terminal_attach/commands.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "runtime/blocking.hpp"

namespace terminal_attach {

namespace {

std::mutex& tc_options_mutex() {
  static std::mutex mutex;
  return mutex;
}
AttachOptions& tc_options_slot() {
  static AttachOptions options;
  return options;
}

AttachOptions tc_options() {
  std::lock_guard lock(tc_options_mutex());
  return tc_options_slot();
}

}  // namespace

void set_attach_options(AttachOptions options) {
  std::lock_guard lock(tc_options_mutex());
  tc_options_slot() = std::move(options);
}

}  // namespace terminal_attach

namespace gui {

namespace {

namespace asio = boost::asio;

// A command's arguments: "agentId", and for some "rows"/"cols" or
// "direction"; the first failing reader's text.
struct TerminalArgs {
  std::string agent_id;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string direction;
};
enum class Extra : std::uint8_t { none, size, direction };

constexpr auto kTcAgent = arg_table(arg("agentId", &TerminalArgs::agent_id));
constexpr auto kTcSize = arg_table(arg("agentId", &TerminalArgs::agent_id), arg("rows", &TerminalArgs::rows),
                                   arg("cols", &TerminalArgs::cols));
constexpr auto kTcDirection =
    arg_table(arg("agentId", &TerminalArgs::agent_id), arg("direction", &TerminalArgs::direction));

// None once the first failing argument was answered.
std::optional<TerminalArgs> tc_read(api::Invocation& invocation, std::string_view command, Extra extra) {
  switch (extra) {
    case Extra::size:
      return command_args(command, invocation, kTcSize);
    case Extra::direction:
      return command_args(command, invocation, kTcDirection);
    case Extra::none:
      break;
  }
  return command_args(command, invocation, kTcAgent);
}

using Body = Answer (*)(const std::shared_ptr<agents_plugin::AppState>& state, const TerminalArgs& args);

// Reads the arguments, then runs `body` on the blocking pool; a body that
// throws answers its text.
asio::awaitable<void> tc_run(api::App& app, api::Invocation& invocation, std::string_view command, Extra extra,
                             Body body) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto read = tc_read(invocation, command, extra);
  if (!read) co_return;
  auto job = [state, args = std::move(*read), body]() -> Answer {
    try {
      return body(state, args);
    } catch (const std::exception& e) {
      return Answer::error(e.what());
    }
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

Answer tc_void(const std::expected<void, std::string>& done) {
  return done ? Answer::null() : Answer::error(done.error());
}

Answer tc_string(std::expected<std::string, std::string> done) {
  if (!done) return Answer::error(std::move(done.error()));
  return Answer::written(json_string_response(*done));
}

asio::awaitable<void> tc_agent_attach(api::App& app, api::Invocation& invocation) {
  co_await tc_run(app, invocation, "agent_attach", Extra::size, [](const auto& state, const TerminalArgs& a) {
    return tc_void(terminal_attach::agent_attach(state, a.agent_id, a.rows, a.cols, terminal_attach::tc_options()));
  });
}

asio::awaitable<void> tc_agent_restart(api::App& app, api::Invocation& invocation) {
  co_await tc_run(app, invocation, "agent_restart", Extra::none, [](const auto& state, const TerminalArgs& a) {
    return tc_void(terminal_attach::agent_restart(*state, a.agent_id));
  });
}

asio::awaitable<void> tc_agent_probe_session(api::App& app, api::Invocation& invocation) {
  co_await tc_run(app, invocation, "agent_probe_session", Extra::none, [](const auto& state, const TerminalArgs& a) {
    return tc_string(terminal_attach::agent_probe_session(*state, a.agent_id));
  });
}

asio::awaitable<void> tc_split_terminal(api::App& app, api::Invocation& invocation) {
  co_await tc_run(app, invocation, "split_terminal", Extra::direction, [](const auto& state, const TerminalArgs& a) {
    return tc_void(terminal_attach::split_terminal(*state, a.agent_id, a.direction));
  });
}

asio::awaitable<void> tc_capture_pane(api::App& app, api::Invocation& invocation) {
  co_await tc_run(app, invocation, "capture_pane", Extra::none, [](const auto& state, const TerminalArgs& a) {
    return tc_string(terminal_attach::capture_pane(*state, a.agent_id));
  });
}

const CommandRow kTerminalAttachRows[] = {
    {"agent_attach", ArmKind::async, nullptr, &tc_agent_attach},
    {"agent_restart", ArmKind::async, nullptr, &tc_agent_restart},
    {"agent_probe_session", ArmKind::async, nullptr, &tc_agent_probe_session},
    {"split_terminal", ArmKind::async, nullptr, &tc_split_terminal},
    {"capture_pane", ArmKind::async, nullptr, &tc_capture_pane},
};

}  // namespace

std::span<const CommandRow> terminal_attach_rows() { return kTerminalAttachRows; }

}  // namespace gui
