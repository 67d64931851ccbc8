#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` on two threads until it runs out of work: while one waits for
// the reactor the other waits on the io_context's condition variable, the
// one a completion from the pool signals.
void run_on_two_threads(asio::io_context& io) {
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  a.join();
  b.join();
}

// What the pool thread saw after its post of a completion returned.
struct PostWatch {
  std::atomic<bool> destroyed{false};  // the test has destroyed the io_context
  std::atomic<bool> late{false};       // ... before the post had returned
  std::atomic<bool> done{false};       // the pool thread has looked
};

// An io_context executor whose posts from the blocking pool linger after the
// post, as a pool thread preempted right after Asio let go of the queue's
// lock would, and note whether the io_context was destroyed meanwhile.
class LingeringPoster {
 public:
  LingeringPoster(asio::io_context::executor_type inner, PostWatch* watch) : inner_(inner), watch_(watch) {}

  template <class F>
  void execute(F f) const {
    const bool from_pool = runtime::blocking_pool().get_executor().running_in_this_thread();
    asio::post(inner_, std::move(f));
    if (!from_pool) return;
    testing_support::eventually([&] { return watch_->destroyed.load(); }, 300ms);
    watch_->late = watch_->destroyed.load();
    watch_->done = true;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  LingeringPoster require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const LingeringPoster& a, const LingeringPoster& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const LingeringPoster& a, const LingeringPoster& b) noexcept { return !(a == b); }

 private:
  asio::io_context::executor_type inner_;
  PostWatch* watch_;
};

TEST(Blocking, TheIoContextOutlivesTheCompletionPostThatWokeIt) {
  PostWatch watch;
  auto io = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*io);
  int got = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto job = [] { return 42; };
    const int result = co_await runtime::blocking(std::move(job));
    got = result;
    work.reset();
  };
  asio::co_spawn(LingeringPoster(io->get_executor(), &watch), body(), asio::detached);
  run_on_two_threads(*io);
  EXPECT_EQ(got, 42);
  io.reset();
  watch.destroyed = true;
  ASSERT_TRUE(testing_support::eventually([&] { return watch.done.load(); }));
  EXPECT_FALSE(watch.late) << "the io_context was destroyed while the pool thread was still posting to it";
}

// What the pool thread saw of its copies of the home executor.
struct CopyWatch {
  std::atomic<bool> posted{false};     // the pool thread's post of the completion has returned
  std::atomic<bool> destroyed{false};  // the test has destroyed the io_context
  std::atomic<bool> late{false};       // a pool thread let go of a copy after that
};

// An io_context executor whose copies, let go of on a pool thread after the
// completion was posted, linger as a preempted thread would, and note
// whether the io_context went meanwhile. A strand's copy reaches into its
// context's strand service when it goes, so no copy may outlive the post's
// mark.
class CopyWatcher {
 public:
  CopyWatcher(asio::io_context::executor_type inner, CopyWatch* watch) : inner_(inner), watch_(watch) {}
  CopyWatcher(const CopyWatcher&) = default;
  CopyWatcher& operator=(const CopyWatcher&) = default;
  ~CopyWatcher() {
    if (!runtime::blocking_pool().get_executor().running_in_this_thread() || !watch_->posted.load()) return;
    testing_support::eventually([&] { return watch_->destroyed.load(); }, 300ms);
    if (watch_->destroyed.load()) watch_->late = true;
  }

  template <class F>
  void execute(F f) const {
    asio::post(inner_, std::move(f));
    if (runtime::blocking_pool().get_executor().running_in_this_thread()) watch_->posted = true;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  CopyWatcher require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const CopyWatcher& a, const CopyWatcher& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const CopyWatcher& a, const CopyWatcher& b) noexcept { return !(a == b); }

 private:
  asio::io_context::executor_type inner_;
  CopyWatch* watch_;
};

TEST(Blocking, ThePoolLetsGoOfTheHomeExecutorBeforeTheContextMayGo) {
  CopyWatch watch;
  auto io = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*io);
  int got = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto job = [] { return 7; };
    got = co_await runtime::blocking(std::move(job));
    work.reset();
  };
  asio::co_spawn(CopyWatcher(io->get_executor(), &watch), body(), asio::detached);
  run_on_two_threads(*io);
  EXPECT_EQ(got, 7);
  io.reset();
  watch.destroyed = true;
  ASSERT_TRUE(watch.posted.load());
  // a late copy looks for up to 300 ms
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(watch.late) << "a pool thread held a copy of the executor after its context was destroyed";
}

// Contexts that end as soon as their last blocking job has completed, again
// and again: results and exceptions reach the coroutine, and nothing of a
// context is touched after it has gone (AddressSanitizer watches).
TEST(Blocking, ContextsCreatedRunAndDestroyedAroundBlockingJobs) {
  for (int round = 0; round < 100; ++round) {
    auto io = std::make_unique<asio::io_context>();
    std::vector<std::string> seen;
    auto body = [&]() -> asio::awaitable<void> {
      auto value = [round] { return std::to_string(round); };
      seen.push_back(co_await runtime::blocking(std::move(value)));
      auto nothing = [] {};
      co_await runtime::blocking(std::move(nothing));
      seen.emplace_back("void");
      auto throws = []() -> int { throw std::runtime_error("job failed"); };
      try {
        co_await runtime::blocking(std::move(throws));
        seen.emplace_back("no exception");
      } catch (const std::runtime_error& e) {
        seen.emplace_back(e.what());
      }
    };
    asio::co_spawn(*io, body(), asio::detached);
    run_on_two_threads(*io);
    io.reset();
    ASSERT_EQ(seen, (std::vector<std::string>{std::to_string(round), "void", "job failed"})) << "round " << round;
  }
}

}  // namespace

namespace {

// Posts to the pool and awaits it, as fast as it can, until the process ends.
[[noreturn]] void keep_using_the_pool() {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        for (;;) {
          try {
            auto job = [] { return 1; };
            (void)co_await runtime::blocking(std::move(job));
          } catch (const std::exception&) {
            // the process is ending
          }
        }
      },
      asio::detached);
  std::thread([] {
    for (;;) (void)runtime::post_blocking([] {});
  }).detach();
  io.run();
  std::abort();
}

}  // namespace

// Threads that outlive main keep posting while the process ends the pool
// among its statics: nothing reaches the freed pool (AddressSanitizer would
// end the process), and the process exits as main asked.
TEST(BlockingPool, PostsWhileTheProcessEndsThePoolAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread(keep_using_the_pool).detach();
        std::this_thread::sleep_for(200ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
