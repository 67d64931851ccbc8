// The shape most agent view commands share: their text arguments decoded on
// the runtime, their body on the blocking pool, its answer delivered.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "runtime/blocking.hpp"

namespace gui {

// A command's text arguments, in the order it reads them.
using Texts = std::vector<std::string>;

// Answers `body(state, texts)` run on the blocking pool, `texts` being the
// command's text arguments as command_text_args read them. Name the body
// before the call: it must not be made in the co_await's own statement.
template <class Body>
boost::asio::awaitable<void> texts_on_pool(api::App& app, api::Invocation& inv, std::string_view command,
                                           Texts texts, Body body) {
  auto job = [&app, command, texts = std::move(texts), body = std::move(body)] {
    const auto state = job_state(app, command);
    return body(*state, texts);
  };
  Answer answer = co_await runtime::blocking(std::move(job));
  std::move(answer).deliver(inv.resolver);
}

}  // namespace gui
