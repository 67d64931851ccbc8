// The rows of the host provisioning and sign-in commands: each reads its
// arguments, runs its body on the blocking pool and answers.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/page_commands/gui/blocking_answer.hpp"
#include "agents-plugin/page_commands/gui/args.hpp"
#include "agents-plugin/page_commands/gui/frame.hpp"
#include "agents-plugin/page_commands/host_setup/setup.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

// Runs `job` on the blocking pool; a job that throws answers
// "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> hs_blocking(std::string_view command, Job job) {
  // A plain function, not a coroutine: it moves the job into blocking_answer and returns that
  // awaitable. The lambda keeps command as a view, so the name must outlive the job; the callers
  // pass literals or a constexpr view of one.
  return gui::blocking_answer(std::move(job), [command](std::string_view what) { return join_failure(command, what); });
}

// Keeps two kinds of no apart: a failed call answers with its error, while a call that worked and
// found false answers the JSON value false. The test on result asks whether there is a value, and
// the dereference reads it.
Answer hs_bool(const std::expected<bool, std::string>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(*result ? "true" : "false");
}

// For bodies whose result is plain text, which json_string_response must turn into a JSON string
// before it is sent.
Answer hs_string(std::expected<std::string, std::string> result) {
  if (!result) return Answer::error(std::move(result.error()));
  return Answer::written(json_string_response(*result));
}

// Reads the arguments with `read`; a refusal answers the invocation and
// gives none.
template <class T>
std::optional<T> hs_arg(api::Invocation& invocation, Arg<T> read) {
  // The empty result means that the error has already been sent, so the caller must return without
  // answering again. When T is itself an optional, the outer level tells refused from read and the
  // inner one tells omitted from given.
  if (!read) {
    invocation.resolver.error(std::move(read.error()));
    return std::nullopt;
  }
  return std::move(*read);
}

// Shows the pattern the other handlers here follow: state first, then the arguments one at a time,
// then the job. Stopping at the first bad argument means that one invocation gets one error, even
// if hostId and copyClaudeConfig are both wrong.
asio::awaitable<void> hs_provision(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_provision", "hostId", args));
  if (!id) co_return;
  auto copy = hs_arg(invocation, command_arg_bool("host_provision", "copyClaudeConfig", args));
  if (!copy) co_return;
  // The closure takes its arguments by value, so the body running on the pool reads nothing from
  // the coroutine's locals.
  auto job = [state, id = *id, copy = *copy]() -> Answer {
    auto report = host_setup::provision_host(*state, id, copy);
    if (!report) return Answer::error(std::move(report.error()));
    // The report goes out unquoted as JSON, so provision_host must return JSON text and not a
    // plain message.
    return Answer::json(std::move(*report));
  };
  Answer answer = co_await hs_blocking("host_provision", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Starts a sign-in and answers with the text login_begin returns, sent as a JSON string.
asio::awaitable<void> hs_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_login_begin", "hostId", args));
  if (!id) co_return;
  // An omitted kind is no refusal: the check below passes and login_begin receives the empty
  // optional to deal with.
  auto kind = hs_arg(invocation, command_arg_opt_string("host_login_begin", "kind", args));
  if (!kind) co_return;
  auto job = [state, id = *id, kind = *kind]() -> Answer {
    return hs_string(host_setup::login_begin(*state, id, kind));
  };
  Answer answer = co_await hs_blocking("host_login_begin", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// The code is required here, unlike kind in the begin and verify commands. A submission that runs
// but yields false is delivered as false and not as an error.
asio::awaitable<void> hs_login_submit(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_login_submit", "hostId", args));
  if (!id) co_return;
  auto code = hs_arg(invocation, command_arg_string("host_login_submit", "code", args));
  if (!code) co_return;
  auto job = [state, id = *id, code = *code]() -> Answer {
    return hs_bool(host_setup::login_submit(*state, id, code));
  };
  Answer answer = co_await hs_blocking("host_login_submit", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hs_login_cancel(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_login_cancel", "hostId", args));
  if (!id) co_return;
  auto job = [state, id = *id]() -> Answer {
    auto done = host_setup::login_cancel(*state, id);
    // Success carries no value, so the page gets null; a failure carries the error text.
    return done ? Answer::null() : Answer::error(std::move(done.error()));
  };
  Answer answer = co_await hs_blocking("host_login_cancel", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Takes the same optional kind as host_login_begin and passes it on unchanged, answering true,
// false or the error.
asio::awaitable<void> hs_login_verify(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_login_verify", "hostId", args));
  if (!id) co_return;
  auto kind = hs_arg(invocation, command_arg_opt_string("host_login_verify", "kind", args));
  if (!kind) co_return;
  auto job = [state, id = *id, kind = *kind]() -> Answer {
    return hs_bool(host_setup::login_verify(*state, id, kind));
  };
  Answer answer = co_await hs_blocking("host_login_verify", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Needs only the host id. An error means that the question could not be answered, which differs
// from the answer false.
asio::awaitable<void> hs_claude_ready(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string("host_claude_ready", "hostId", args));
  if (!id) co_return;
  auto job = [state, id = *id]() -> Answer {
    return hs_bool(host_setup::claude_ready(*state, id));
  };
  Answer answer = co_await hs_blocking("host_claude_ready", std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// One body serves host_login and host_connect, which read the same arguments and differ only in
// the name they report and the function they call. The flag is fixed at compile time, so the table
// below names each variant separately.
template <bool Login>
asio::awaitable<void> hs_terminal(api::App& app, api::Invocation& invocation) {
  // Used both for argument errors and for the text of a job that throws, so messages name the
  // command the page really called.
  constexpr std::string_view command = Login ? "host_login" : "host_connect";
  auto state = command_state(app, invocation);
  if (!state) co_return;
  const Args args(invocation);
  auto id = hs_arg(invocation, command_arg_string(command, "hostId", args));
  if (!id) co_return;
  auto rows = hs_arg(invocation, command_arg_u16(command, "rows", args));
  if (!rows) co_return;
  auto cols = hs_arg(invocation, command_arg_u16(command, "cols", args));
  if (!cols) co_return;
  auto job = [state, id = *id, rows = *rows, cols = *cols]() -> Answer {
    // These two functions take the state handle itself, whereas the other jobs here pass a
    // reference to the state behind it. The text they return is sent as a JSON string.
    return hs_string(Login ? host_setup::host_login_blocking(state, id, rows, cols)
                           : host_setup::host_connect_blocking(state, id, rows, cols));
  };
  Answer answer = co_await hs_blocking(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// These rows are async, so the third column is null and the coroutine stands in the fourth. The
// array has static lifetime, which host_setup_rows relies on when it returns a view of it.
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

std::span<const CommandRow> host_setup_rows() { return kHostSetupRows; }

}  // namespace gui
