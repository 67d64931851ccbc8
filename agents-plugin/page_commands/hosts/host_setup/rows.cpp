// The rows of the host provisioning and sign-in commands: each reads its
// arguments, runs its body on the blocking pool and answers.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; a job that throws answers
// "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> hs_blocking(std::string_view command, Job job) {
  // `command` is kept as a view inside the failure handler, so the text behind it must outlive the
  // whole wait. The callers in this file pass string literals or a constexpr view of one, which
  // last as long as the program.
  return gui::blocking_answer(std::move(job), [command](std::string_view what) { return join_failure(command, what); });
}

// False is a successful answer, not a failure: a check that finds no sign-in yields the JSON text
// `false`, and only a missing value becomes an error.
Answer hs_bool(const std::expected<bool, std::string>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(*result ? "true" : "false");
}

// Takes the result by value so that the error text can be moved out. The success text goes through
// json_string_response, so the session id host-login:h1 reaches the page as a quoted JSON string.
Answer hs_string(std::expected<std::string, std::string> result) {
  if (!result) return Answer::error(std::move(result.error()));
  return Answer::written(json_string_response(*result));
}

// The arguments of the host commands, each command's in its table's order.
struct HsArgs {
  // One struct serves every table below. A field that a command's table does not name keeps its
  // default, so `rows` is still 0 in host_login_cancel.
  std::string id;
  bool copy = false;
  // Stays empty when the page leaves `kind` out. The sign-in bodies take that as Claude Code, the
  // same as any value but "muse".
  std::optional<std::string> kind;
  std::string code;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
// Each entry ties a JSON key sent by the page to the field that receives it, so the quoted names
// are part of the page's interface and cannot be renamed on this side alone.
constexpr auto kHsHost = arg_table(arg("hostId", &HsArgs::id));
constexpr auto kHsProvision = arg_table(arg("hostId", &HsArgs::id), arg("copyClaudeConfig", &HsArgs::copy));
constexpr auto kHsKind = arg_table(arg("hostId", &HsArgs::id), arg("kind", &HsArgs::kind));
constexpr auto kHsCode = arg_table(arg("hostId", &HsArgs::id), arg("code", &HsArgs::code));
constexpr auto kHsTerminal =
    arg_table(arg("hostId", &HsArgs::id), arg("rows", &HsArgs::rows), arg("cols", &HsArgs::cols));

// The other rows follow this same order: state, arguments, job, wait, delivery. If the state or
// the arguments are missing, the row ends before any job is made.
asio::awaitable<void> hs_provision(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_provision", invocation, kHsProvision);
  if (!a) co_return;
  // The job owns what it uses, a copy of the state handle and the moved arguments, because the
  // body runs on a pool thread and not in this coroutine.
  auto job = [state, a = std::move(*a)]() -> Answer {
    auto report = host_setup::provision_host(*state, a.id, a.copy);
    if (!report) return Answer::error(std::move(report.error()));
    // The report is JSON text already, so it goes out as it is; hs_string would wrap it in quotes
    // and turn the object into a string.
    return Answer::json(std::move(*report));
  };
  Answer answer = co_await hs_blocking("host_provision", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_login_begin", invocation, kHsKind);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    return hs_string(host_setup::login_begin(*state, a.id, a.kind));
  };
  Answer answer = co_await hs_blocking("host_login_begin", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_login_submit(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_login_submit", invocation, kHsCode);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    // The code is handed on exactly as the page sent it; blanks and line ends around it are
    // trimmed further down, before it is typed into the program.
    return hs_bool(host_setup::login_submit(*state, a.id, a.code));
  };
  Answer answer = co_await hs_blocking("host_login_submit", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_login_cancel(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_login_cancel", invocation, kHsHost);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    // Success carries no value, so the page gets null. Cancelling when no sign-in is pending gives
    // null as well.
    auto done = host_setup::login_cancel(*state, a.id);
    return done ? Answer::null() : Answer::error(std::move(done.error()));
  };
  Answer answer = co_await hs_blocking("host_login_cancel", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_login_verify(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_login_verify", invocation, kHsKind);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    return hs_bool(host_setup::login_verify(*state, a.id, a.kind));
  };
  Answer answer = co_await hs_blocking("host_login_verify", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_claude_ready(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args("host_claude_ready", invocation, kHsHost);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    return hs_bool(host_setup::claude_ready(*state, a.id));
  };
  Answer answer = co_await hs_blocking("host_claude_ready", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// One body for both terminals: the flag picks the command name and the blocking call together, so
// the name in an error matches the call that ran.
template <bool Login>
asio::awaitable<void> hs_terminal(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = Login ? "host_login" : "host_connect";
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto a = command_args(command, invocation, kHsTerminal);
  if (!a) co_return;
  auto job = [state, a = std::move(*a)]() -> Answer {
    // These two bodies take the shared pointer itself, where the other bodies take a reference to
    // the state.
    return hs_string(Login ? host_setup::host_login_blocking(state, a.id, a.rows, a.cols)
                           : host_setup::host_connect_blocking(state, a.id, a.rows, a.cols));
  };
  Answer answer = co_await hs_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Each name is repeated in its row's command_args and hs_blocking calls; change them together, or
// errors will name another command than the one called.
const CommandRow kHostSetupRows[] = {
    {"host_provision", ArmKind::async, nullptr, &hs_provision},
    {"host_login_begin", ArmKind::async, nullptr, &hs_login_begin},
    {"host_login_submit", ArmKind::async, nullptr, &hs_login_submit},
    {"host_login_cancel", ArmKind::async, nullptr, &hs_login_cancel},
    {"host_login_verify", ArmKind::async, nullptr, &hs_login_verify},
    {"host_claude_ready", ArmKind::async, nullptr, &hs_claude_ready},
    {"host_login", ArmKind::async, nullptr, &hs_terminal<true>},
    {"host_connect", ArmKind::async, nullptr, &hs_terminal<false>},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const CommandRow> host_setup_rows() { return kHostSetupRows; }

}  // namespace gui
