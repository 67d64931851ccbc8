#include "testing/netns.hpp"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/blocking.hpp"

namespace testing_support {

namespace {

// A thread still busy with older work after this is left where it is.
constexpr std::chrono::seconds kMoveWait{10};

// One move of the whole pool: each thread takes one job, enters the
// namespace and holds on until every thread has, so that none takes two.
struct PoolMove {
  explicit PoolMove(int fd, unsigned threads) : ns_fd(::dup(fd)), threads(threads) {}
  PoolMove(const PoolMove&) = delete;
  PoolMove& operator=(const PoolMove&) = delete;
  ~PoolMove() {
    if (ns_fd >= 0) ::close(ns_fd);
  }

  bool all_arrived() const { return moved + failed == threads; }

  const int ns_fd;
  const unsigned threads;
  std::mutex mutex;
  std::condition_variable arrived;  // moved or failed grew, or over was set
  unsigned moved = 0;               // guarded by mutex
  unsigned failed = 0;              // guarded by mutex
  bool over = false;                // guarded by mutex: the caller stopped waiting
};

}  // namespace

void move_blocking_pool(int ns_fd) {
  const unsigned threads = runtime::blocking_pool_threads();
  auto move = std::make_shared<PoolMove>(ns_fd, threads);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(runtime::blocking_pool(), [move] {
      std::unique_lock lock(move->mutex);
      if (move->over) return;
      if (move->ns_fd >= 0 && ::setns(move->ns_fd, CLONE_NEWNET) == 0) {
        ++move->moved;
      } else {
        ++move->failed;
      }
      move->arrived.notify_all();
      move->arrived.wait(lock, [&] { return move->over || move->all_arrived(); });
    });
  }
  std::unique_lock lock(move->mutex);
  move->arrived.wait_for(lock, kMoveWait, [&] { return move->all_arrived(); });
  move->over = true;
  move->arrived.notify_all();
  if (move->moved != threads) {
    std::fprintf(stderr, "in_own_netns: %u of the blocking pool's %u threads changed network namespace\n", move->moved,
                 threads);
  }
}

}  // namespace testing_support
