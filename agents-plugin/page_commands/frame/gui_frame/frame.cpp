/*
 * Runs asynchronous handlers and passes answers to an invocation's resolver. spawn_async moves the
 * invocation into a coroutine, which awaits the handler and turns a throw into an error answer.
 * The state lookups answer the invocation themselves when the app holds no such state, so a
 * handler that gets null back should return without answering again.
 */
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"

namespace gui {

namespace {

// The invocation lives in this frame for the handler's whole run.
boost::asio::awaitable<void> fr_run(api::App& app, api::Invocation invocation, AsyncHandler handler) {
  // Holds a copy of the text, because the exception object may be gone once its catch block ends.
  std::string failure;
  try {
    co_await handler(app, invocation);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A handler can answer first and throw later; the pending check keeps the invocation from being
  // answered a second time.
  if (!failure.empty() && invocation.resolver.pending())
    invocation.resolver.error(join_failure(invocation.command, failure));
}

template <class T>
std::shared_ptr<T> fr_state(api::App& app, api::Invocation& invocation) {
  auto state = app.state<T>();
  if (!state) invocation.resolver.error(agents_plugin::state_not_managed(invocation.command));
  return state;
}

}  // namespace

// Moves the text or bytes out, so an Answer is delivered once and is spent afterwards.
void Answer::deliver(api::Resolver& resolver) && {
  switch (kind_) {
    case Kind::json: resolver.json(std::move(text_)); break;
    case Kind::error: resolver.error(std::move(text_)); break;
    case Kind::bytes: resolver.bytes(std::move(bytes_)); break;
  }
}

std::shared_ptr<agents_plugin::AppState> command_state(api::App& app, api::Invocation& invocation) {
  return fr_state<agents_plugin::AppState>(app, invocation);
}

std::shared_ptr<agents_plugin::command_run::CommandRuns> command_runs_state(api::App& app,
                                                                            api::Invocation& invocation) {
  return fr_state<agents_plugin::command_run::CommandRuns>(app, invocation);
}

void spawn_async(api::App& app, api::Invocation invocation, AsyncHandler handler) {
  // The coroutine owns the invocation but holds `app` by reference, so the app must outlive the
  // task.
  boost::asio::co_spawn(app.runtime(), fr_run(app, std::move(invocation), handler), boost::asio::detached);
}

}  // namespace gui
