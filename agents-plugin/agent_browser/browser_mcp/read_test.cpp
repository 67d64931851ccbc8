/*
 * Runs the bounded socket read over local socket pairs, one end playing the client and the other
 * the server. The cases cover the time-out conversion, chunk sizes, end of stream, and whether
 * silence ends in 408 or 400. Waits run in real time with short caps or deadlines, so elapsed time
 * is checked against bounds, not exact values.
 */
#include "agents-plugin/agent_browser/browser_mcp/read.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace read_test {

namespace {

namespace bs = browser_mcp::server;
using namespace std::chrono;
using Clock = steady_clock;

const bs::Response kTimedOut{408, {}, R"({"error":"requestTimeout"})"};
const bs::Response kBadRequest{400, {}, R"({"error":"badRequest"})"};

// fds[0] is the end under test and fds[1] the peer. The destructor closes whatever is still open,
// so a test that stops early leaks nothing.
struct Pair {
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send(const std::string& bytes) const { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_peer() {
    ::close(fds[1]);
    // The -1 stops the destructor from closing this number again, which might by then belong to
    // another descriptor.
    fds[1] = -1;
  }
  int server() const { return fds[0]; }
  int fds[2] = {-1, -1};
};

TEST(ReceiveTimeout, CappedAndNeverZero) {
  // 500 ns rounds down to 0 and is raised to 1 µs, 2,000,999 ns loses its last 999 ns, and 12 s is
  // cut to the default cap of 10 s.
  const std::pair<Clock::duration, std::pair<long, long>> cases[] = {
      {nanoseconds(500), {0, 1}},         {microseconds(1), {0, 1}},
      {milliseconds(3700), {3, 700000}},  {seconds(10), {10, 0}},
      {seconds(12), {10, 0}},             {nanoseconds(2'000'999), {0, 2000}},
  };
  for (const auto& [left, want] : cases) {
    const timeval tv = bs::receive_timeout(left);
    EXPECT_EQ(std::make_pair(static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec)), want)
        << duration_cast<nanoseconds>(left).count();
  }
  const timeval small = bs::receive_timeout(seconds(5), milliseconds(50));
  EXPECT_EQ(small.tv_sec, 0);
  EXPECT_EQ(small.tv_usec, 50'000);
}

TEST(ReadWithDeadline, DataEndOfStreamAndChunkSize) {
  Pair p;
  std::array<char, 8192> buf{};
  p.send(std::string(5000, 'a'));
  const auto deadline = Clock::now() + seconds(15);
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline), 4096u) << "one read takes at most 4,096 bytes";
  // The remainder, 5000 - 4096 = 904, was left in the socket by the first read.
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline), 904u);
  std::array<char, 3> small{};
  p.send("POST");
  EXPECT_EQ(bs::read_with_deadline(p.server(), small, deadline), 3u);
  p.close_peer();
  // The three-byte buffer left the "T" of "POST" behind. Bytes sent before the peer closed are
  // still delivered, and only then does the read give 0.
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline), 1u);
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline), 0u) << "end of stream";
}

TEST(ReadWithDeadline, PassedDeadlineAnswers408BeforeAnyReceive) {
  Pair p;
  p.send("GET / HTTP/1.1\r\n");
  std::array<char, 64> buf{};
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, Clock::now() - milliseconds(1)), std::unexpected(kTimedOut));
  // The clock is read again inside the call, so no time can be left and a deadline of now counts
  // as passed.
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, Clock::now()), std::unexpected(kTimedOut));
  // The request line is 16 bytes with its line end. MSG_DONTWAIT makes the check fail rather than
  // hang if the bytes were gone.
  EXPECT_EQ(::recv(p.server(), buf.data(), buf.size(), MSG_DONTWAIT), 16) << "the bytes were left unread";
}

TEST(ReadWithDeadline, SilenceEndsAs400WithTimeLeftAnd408WithNone) {
  Pair p;
  std::array<char, 64> buf{};
  // The cap scaled down: a wait of the cap with seconds of the deadline left.
  auto t0 = Clock::now();
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, t0 + seconds(5), milliseconds(50)), std::unexpected(kBadRequest));
  EXPECT_GE(Clock::now() - t0, milliseconds(50));
  // Ending well before the 5 s deadline shows that the cap stopped the wait.
  EXPECT_LT(Clock::now() - t0, seconds(4));
  // The deadline comes before the cap.
  t0 = Clock::now();
  // With the default cap of 10 s, the 60 ms left set the time-out, so the deadline has passed when
  // the wait ends.
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, t0 + milliseconds(60)), std::unexpected(kTimedOut));
  EXPECT_GE(Clock::now() - t0, milliseconds(60));
  // Not a socket: the time-out cannot be set.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // setsockopt refuses a pipe, so the call returns before any receive and does not wait for the
  // deadline.
  EXPECT_EQ(bs::read_with_deadline(pipe_fds[0], buf, Clock::now() + seconds(5)), std::unexpected(kBadRequest));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Half a request, then silence as long as the cap with more of the deadline
// ahead, ends the request with 400 after the one wait of the cap. The cap is
// 10 s by default, run scaled down (10 s as 1 s, the 15 s deadline as 1.5 s).
TEST(ReadWithDeadline, SilenceForTheCapWithTheDeadlineAheadIs400) {
  EXPECT_EQ(bs::kReceiveCap, seconds(10));
  constexpr milliseconds kCap{1000};
  Pair p;
  p.send("POST /mcp/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::array<char, 4096> buf{};
  const auto t0 = Clock::now();
  const auto deadline = t0 + milliseconds(1500);
  // The two header lines are 23 + 17 = 40 bytes and already queued, so this read returns at once
  // and leaves nearly all of the 1.5 s.
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline, kCap), 40u);
  EXPECT_EQ(bs::read_with_deadline(p.server(), buf, deadline, kCap), std::unexpected(kBadRequest));
  const auto waited = Clock::now() - t0;
  // The lower bound shows a full wait of the cap, the upper one that the deadline was still ahead,
  // which is why the answer is 400 and not 408.
  EXPECT_GE(waited, kCap);
  EXPECT_LT(waited, milliseconds(1500));
}

}  // namespace

}  // namespace read_test
