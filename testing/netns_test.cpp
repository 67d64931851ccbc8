// The blocking pool's threads follow the body of in_own_netns into its
// namespace, whichever namespace they were made in, and leave with it.
#include "testing/netns.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/blocking.hpp"

namespace netns_test {

using namespace std::chrono_literals;

ino_t this_netns() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The namespace of each of the pool's threads: one job a thread, each held
// until all have looked.
std::vector<ino_t> pool_netns() {
  struct Look {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<ino_t> seen;
  };
  const unsigned threads = runtime::blocking_pool_threads();
  auto look = std::make_shared<Look>();
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(runtime::blocking_pool(), [look, threads] {
      std::unique_lock lock(look->mutex);
      look->seen.push_back(this_netns());
      look->done.notify_all();
      look->done.wait_for(lock, 10s, [&] { return look->seen.size() == threads; });
    });
  }
  std::unique_lock lock(look->mutex);
  look->done.wait_for(lock, 10s, [&] { return look->seen.size() == threads; });
  return look->seen;
}

// Whether a job on the pool reaches a listener on the caller's loopback.
bool pool_reaches_loopback() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
    if (listener >= 0) ::close(listener);
    return false;
  }
  std::promise<bool> reached;
  boost::asio::post(runtime::blocking_pool(), [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reached.set_value(s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    if (s >= 0) ::close(s);
  });
  const bool ok = reached.get_future().get();
  ::close(listener);
  return ok;
}

// Two bodies in a row, as two tests of one program: the pool made during the
// first must not stay in the first's namespace.
TEST(InOwnNetns, TheBlockingPoolWorksInTheBodysNamespaceAndLeavesWithIt) {
  const ino_t outer = this_netns();
  std::vector<ino_t> bodies;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto refused = testing_support::in_own_netns([&] {
      const ino_t inner = this_netns();
      bodies.push_back(inner);
      EXPECT_NE(inner, outer);
      EXPECT_EQ(pool_netns(), std::vector<ino_t>(runtime::blocking_pool_threads(), inner));
      EXPECT_TRUE(pool_reaches_loopback());
    });
    if (refused) GTEST_SKIP() << *refused;
    EXPECT_EQ(pool_netns(), std::vector<ino_t>(runtime::blocking_pool_threads(), outer));
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0], bodies[1]);
}

}  // namespace netns_test
