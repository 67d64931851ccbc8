// Starting a child's task on a strand of its own, with a cancellation signal
// and an end mark. Includes Asio: only the task sources include it.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "engine/child/task.hpp"

namespace child {

// Runs its action once when destroyed, unless moved from. A task takes it as a
// by-value parameter, so it fires when the task's frame goes, on every path.
class TaskEnd {
 public:
  explicit TaskEnd(std::function<void()> at_end) : at_end_(std::move(at_end)) {}
  TaskEnd(TaskEnd&& o) noexcept : at_end_(std::exchange(o.at_end_, nullptr)) {}
  TaskEnd& operator=(TaskEnd&&) = delete;
  TaskEnd(const TaskEnd&) = delete;
  ~TaskEnd() {
    if (at_end_) at_end_();
  }

 private:
  std::function<void()> at_end_;  // null once moved from
};

// `make(TaskEnd)` gives the task's awaitable. `at_end` runs (before the done
// mark is set) when the task ends.
template <class Make>
TaskHandle start_task(boost::asio::io_context& io, std::function<void()> at_end, Make make) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(io.get_executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = std::make_shared<runtime::Watch<bool>>(false);
  TaskEnd end([done, at_end = std::move(at_end)] {
    if (at_end) at_end();
    done->set(true);
  });
  // The completion handler keeps the signal alive for as long as the task may
  // use its slot.
  auto keep = [signal](std::exception_ptr) {};
  asio::co_spawn(strand, make(std::move(end)), asio::bind_cancellation_slot(signal->slot(), std::move(keep)));
  TaskHandle handle;
  handle.done = done;
  handle.cancel = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  return handle;
}

}  // namespace child
