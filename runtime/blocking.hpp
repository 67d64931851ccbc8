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
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

// The pool's thread count: as many as the machine has cores, at least 4.
inline unsigned blocking_pool_threads() {
  static const unsigned count = std::max(4u, std::thread::hardware_concurrency());
  return count;
}

namespace detail {

// The pool and the mark that it is ending. The process ends the pool among its
// statics: the mark is set first, then the posts in flight are waited for,
// then the pool's destructor joins its threads, waiting for the jobs that
// run, and frees its scheduler. A thread that outlives main (a detached one,
// another context's) must not post after that, so post_blocking and blocking
// post through PoolPost, which counts itself in before it looks at the mark:
// either the end sees the count and waits for the post to return, or the post
// sees the mark and posts nothing (both sequentially consistent, so one of
// the two always sees the other). A check of the mark alone left a post that had
// passed it still inside the pool's scheduler while the scheduler was freed.
struct BlockingPool {
  boost::asio::thread_pool pool{blocking_pool_threads()};
  std::atomic<bool> ending{false};
  std::atomic<std::size_t> posting{0};  // PoolPosts alive
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() {
    ending.store(true);
    // a post takes no longer than a lock of the pool's queue and a wake
    while (posting.load() != 0) std::this_thread::yield();
  }
};

inline BlockingPool& blocking_pool_holder() {
  static BlockingPool holder;
  return holder;
}

}  // namespace detail

// Created on first use with blocking_pool_threads() threads, joined when the
// process exits normally. Post to it through post_blocking.
inline boost::asio::thread_pool& blocking_pool() { return detail::blocking_pool_holder().pool; }

namespace detail {

// One post to the pool, in flight while this lives; false once the pool is
// ending, when nothing may be posted (BlockingPool).
class PoolPost {
 public:
  PoolPost() : holder_(blocking_pool_holder()) {
    holder_.posting.fetch_add(1);
    open_ = !holder_.ending.load();
  }
  PoolPost(const PoolPost&) = delete;
  PoolPost& operator=(const PoolPost&) = delete;
  ~PoolPost() { holder_.posting.fetch_sub(1); }

  explicit operator bool() const { return open_; }
  boost::asio::thread_pool& pool() const { return holder_.pool; }

 private:
  BlockingPool& holder_;
  bool open_ = false;
};

}  // namespace detail

// Posts `job` to the pool; once the pool is ending, the job is dropped
// (destroyed by the caller, unrun) and false is answered.
template <class F>
bool post_blocking(F&& job) {
  const detail::PoolPost post;
  if (!post) return false;
  boost::asio::post(post.pool(), std::forward<F>(job));
  return true;
}

namespace detail {

// The completions still being posted to one execution context from the pool;
// the context's destruction waits for them. Asio's post lets go of the
// context's queue lock before it wakes an idle thread of the context, so the
// handler can run, its coroutine end and the context be destroyed while the
// posting thread still signals the context's condition variable. A service's
// shutdown runs at the start of the context's destruction, before that of the
// context's scheduler (the older service), so the scheduler is whole while
// this waits. The wait lasts no longer than the posts in flight.
class PostsInFlight final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PostsInFlight(boost::asio::execution_context& owner) : service(owner) {}

  void begin() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  // Notifies under the lock: the waiter cannot return, and destroy this,
  // before the lock is let go, and nothing here is touched after that.
  void end() {
    const std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;  // count_ fell to 0
  std::size_t count_ = 0;         // posts begun and not yet returned; guarded by mutex_
};

// Hands `handler` its arguments on the handler's own executor, whose context
// must outlive the job (the handler's coroutine keeps it at work until then).
// The pool thread keeps no tracked copy of that executor: once the handler
// has run, nothing of the pool holds the context running, and its destruction
// waits only for the post itself to return (PostsInFlight).
template <class Handler, class... Args>
void complete_on_home(Handler handler, Args... args) {
  namespace asio = boost::asio;
  using Home = decltype(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked));
  // The copy of the executor goes before the post is marked returned: a
  // strand's copy, when it is the last, reaches into the context's strand
  // service, which the context's destruction frees once the mark is down.
  struct Posting {
    std::optional<Home> home;
    PostsInFlight& posts;
    explicit Posting(Home h)
        : home(std::move(h)), posts(asio::use_service<PostsInFlight>(asio::query(*home, asio::execution::context))) {
      posts.begin();
    }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;
    ~Posting() {
      home.reset();
      posts.end();
    }
  } posting(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked));
  asio::post(*posting.home, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    std::move(handler)(std::move(args)...);
  });
}

// What an awaiting coroutine is given once the pool is ending.
inline std::exception_ptr pool_ending_error() {
  return std::make_exception_ptr(std::runtime_error("the process is ending"));
}

template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> inner) {
  std::optional<R> result = co_await std::move(inner);
  co_return std::move(*result);
}

}  // namespace detail

// Not a coroutine itself, so that the lambdas below are never such temporaries.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto initiate = [](auto handler, F job) {
      {
        const detail::PoolPost post;
        if (post) {
          asio::post(post.pool(), [handler = std::move(handler), job = std::move(job)]() mutable {
            std::exception_ptr error;
            try {
              job();
            } catch (...) {
              error = std::current_exception();
            }
            detail::complete_on_home(std::move(handler), error);
          });
          return;
        }
      }
      detail::complete_on_home(std::move(handler), detail::pool_ending_error());
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
  } else {
    auto initiate = [](auto handler, F job) {
      {
        const detail::PoolPost post;
        if (post) {
          asio::post(post.pool(), [handler = std::move(handler), job = std::move(job)]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
              result.emplace(job());
            } catch (...) {
              error = std::current_exception();
            }
            detail::complete_on_home(std::move(handler), error, std::move(result));
          });
          return;
        }
      }
      detail::complete_on_home(std::move(handler), detail::pool_ending_error(), std::optional<R>());
    };
    return detail::unwrap<R>(asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(fn)));
  }
}

}  // namespace runtime
