// Includes Asio. The blocking pool: one process-wide thread pool for work that
// blocks (file I/O, store jobs, waits on other processes' locks), so that no
// reactor thread of the io_context ever blocks.
//
// Contract: `co_await runtime::blocking(std::move(fn))` runs `fn` on the pool
// and resumes on the awaiting coroutine's executor with its result; an
// exception thrown by `fn` is rethrown to the awaiting coroutine. `fn` must not
// await.
//
// Name the lambda first (`auto job = [..] { .. }; co_await blocking(std::move(job));`):
// g++ 12 destroys a lambda or any other aggregate temporary twice when it is
// created in a full-expression that holds a co_await, so
// `co_await blocking([p] { .. })` would release `p` twice.
#pragma once

#include <algorithm>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

// Created on first use with as many threads as the machine has cores (at least 4),
// joined when the process exits normally.
inline boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Not a coroutine itself, so that the lambda below is never such a temporary.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      blocking_pool().get_executor(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace runtime
