// Work run beside the caller's own: the clone code overlaps its git runs
// (each start costs milliseconds) wherever they do not depend on each other.
#pragma once

#include <future>
#include <system_error>

#include "kit/capture.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// `fn(args...)` on a thread of its own; where no thread can be started, on
// the caller's when it asks for the result, so the answer is the same either
// way. The arguments are copied before the work starts; the work's program
// runs keep the caller's run deadline.
template <class Fn, class... Args>
auto run_beside(const Fn& fn, const Args&... args) {
  auto work = [fn, deadline = subprocess::ThreadDeadline::current()](const Args&... copied) {
    const subprocess::ThreadDeadline scope(deadline);
    return fn(copied...);
  };
  try {
    return std::async(std::launch::async, work, args...);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, work, args...);
  }
}

}  // namespace agents::clone
