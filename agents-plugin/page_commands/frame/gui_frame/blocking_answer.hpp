// A command's blocking step on the pool, with what it threw turned into an
// error answer instead of escaping the coroutine.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "runtime/blocking.hpp"

namespace gui {

// Runs `job` (returning an Answer) on the blocking pool. A job that throws
// answers `failed(what)`, with `unknown` as the text of a throw that is not
// an exception.
template <class Job, class Failed>
boost::asio::awaitable<Answer> blocking_answer(Job job, Failed failed, std::string_view unknown = "unknown failure") {
  auto guarded = [job = std::move(job), failed = std::move(failed), unknown]() mutable -> Answer {
    try {
      return job();
    } catch (const std::exception& e) {
      return Answer::error(failed(std::string_view(e.what())));
    } catch (...) {
      return Answer::error(failed(unknown));
    }
  };
  Answer answer = co_await runtime::blocking(std::move(guarded));
  co_return answer;
}

// The failure text is what was thrown, alone.
inline std::string thrown_text(std::string_view what) { return std::string(what); }

}  // namespace gui
