// A handle on one of a child's tasks: whether it has ended, and a way to ask
// it to stop. The tasks hold no reference to the handle; dropping it changes
// nothing for the task.
#pragma once

#include <functional>
#include <memory>

#include "runtime/watch.hpp"

namespace child {

struct TaskHandle {
  // Set to true once the task has ended, however it ended (also when it was
  // cancelled or destroyed before it ran).
  std::shared_ptr<runtime::Watch<bool>> done{};
  // Asks the task to stop at its current or next wait; safe from any thread,
  // a no-op once the task has ended.
  std::function<void()> cancel{};
};

}  // namespace child
