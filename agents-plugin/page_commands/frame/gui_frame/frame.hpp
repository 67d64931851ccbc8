// What every command handler of the plug-in is run under: the handler
// signatures of the two arms, the answer a handler gives, the lookup of the
// plug-in's state, and the frame of an asynchronous command.
//
// Sync handlers run on the shell's vantory-ipc thread and answer before they
// return. Async handlers are coroutines on the application's runtime (never
// block there: files, store writes and waits go to `runtime::blocking`). The
// frame keeps the invocation for the handler's whole run; a handler that
// throws is answered "<command> task failed to join: <what>", and one that
// ends without answering gets the resolver's own unanswered error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/job_state.hpp"
#include "app/api/app.hpp"
#include "app/api/invocation.hpp"

namespace agents_plugin {
class AppState;
namespace command_run {
struct CommandRuns;
}
}  // namespace agents_plugin

namespace gui {

using SyncHandler = void (*)(api::App& app, api::Invocation& invocation);
using AsyncHandler = boost::asio::awaitable<void> (*)(api::App& app, api::Invocation& invocation);

// A handler's answer: a JSON text, raw bytes, or an error text.
class Answer {
 public:
  static Answer json(std::string text) { return Answer(Kind::json, std::move(text)); }
  static Answer null() { return json("null"); }
  static Answer error(std::string text) { return Answer(Kind::error, std::move(text)); }
  static Answer bytes(std::vector<std::uint8_t> body) {
    Answer a(Kind::bytes, {});
    a.bytes_ = std::move(body);
    return a;
  }
  // A writer's result: its JSON text, or its "JSON error: ..." text as the error.
  template <class W>
  static Answer written(W&& result) {
    return result ? json(std::move(*result)) : error(std::move(result.error()));
  }

  bool is_error() const { return kind_ == Kind::error; }
  const std::string& text() const { return text_; }

  void deliver(api::Resolver& resolver) &&;

 private:
  enum class Kind : std::uint8_t { json, error, bytes };
  Answer(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::uint8_t> bytes_;
};

// The plug-in's state for `command`'s handler; none, after answering the
// invocation "state not managed for field `state` on command `<command>`",
// when the setup has not registered it.
std::shared_ptr<agents_plugin::AppState> command_state(api::App& app, api::Invocation& invocation);
// The plug-in's state inside a blocking job: its absence is a fault of the
// application's start, thrown, so the frame answers it as the job's failure
// to join ("<command> task failed to join: state not managed ...").
using agents_plugin::job_state;
// The registry of command runs, the same way.
std::shared_ptr<agents_plugin::command_run::CommandRuns> command_runs_state(api::App& app,
                                                                            api::Invocation& invocation);

// Runs `handler` for `invocation` as a detached task on the application's
// runtime and returns at once.
void spawn_async(api::App& app, api::Invocation invocation, AsyncHandler handler);

// The text a thrown job answers: "<command> task failed to join: <what>".
using agents_plugin::join_failure;

}  // namespace gui
