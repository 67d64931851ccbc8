#include "agents-plugin/agent_browser/browser_mcp/http_core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace http_core_test {

namespace {

namespace bs = browser_mcp::server;
using namespace std::chrono;
using Clock = steady_clock;

const bs::HttpResponse kBadRequest{400, {}, R"({"error":"badRequest"})"};
const bs::HttpResponse kTimedOut{408, {}, R"({"error":"requestTimeout"})"};
const bs::HttpResponse kTooLarge{413, {}, R"({"error":"tooLarge"})"};

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    if (writer.joinable()) writer.join();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Writes `bytes` on a thread of its own (large ones fill the socket buffer),
  // then closes the client's end when `close_after` says so.
  void send(std::string bytes, bool close_after = false) {
    if (writer.joinable()) writer.join();
    writer = std::thread([this, bytes = std::move(bytes), close_after] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (close_after) ::shutdown(fds[1], SHUT_WR);
    });
  }
  void wait_sent() {
    if (writer.joinable()) writer.join();
  }
  int server() const { return fds[0]; }
  int fds[2] = {-1, -1};
  std::thread writer;
};

// A thread that appends what `fd` receives to `got` until its end.
std::thread read_until_end(int fd, std::string& got) {
  return std::thread([fd, &got] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
}

std::expected<bs::HttpRequest, bs::HttpResponse> read_request(const std::string& bytes, bool close_after = true) {
  Pair p;
  p.send(bytes, close_after);
  auto out = bs::handle_http_request(p.server(), Clock::now() + seconds(15));
  ::shutdown(p.server(), SHUT_RD);
  return out;
}

TEST(HttpRead, HeadLimitsLengthsAndHeaders) {
  // The head: a head without its blank line past 65,536 bytes, no space in
  // the request line, a close before the head's end.
  EXPECT_EQ(read_request("POST /mcp/a1 HTTP/1.1\r\nX: " + std::string(70'000, 'a'), false),
            std::unexpected(kBadRequest));
  EXPECT_EQ(read_request("POST\r\n\r\n"), std::unexpected(kBadRequest));
  EXPECT_EQ(read_request("POST /mcp/a1 HTTP/1.1\r\nAccept: x\r\n"), std::unexpected(kBadRequest));

  // Declared lengths: "+12" is 12, "-1" and "12abc" are none at all.
  const std::pair<std::string, std::string> lengths[] = {{"+12", "0123456789ab"}, {"-1", ""}, {"12abc", ""},
                                                          {"5", "01234"}, {"", ""}};
  for (const auto& [value, body] : lengths) {
    auto r = read_request("POST /x HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n0123456789abcdef");
    ASSERT_TRUE(r) << value;
    EXPECT_EQ(r->body, body) << value;
  }

  // A body cut short by the client's close is handed on as it came.
  auto short_body = read_request("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf");
  ASSERT_TRUE(short_body);
  EXPECT_EQ(short_body->body, "half");

  // Names lower-cased and trimmed, values trimmed, the last of a name wins;
  // a line without ':' is skipped; the target is kept with its query.
  auto r = read_request("GET /mcp/a1?x=1 HTTP/1.1\r\n  Accept : text/html\r\nno colon\r\nACCEPT: application/json \r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/mcp/a1?x=1");
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"accept", "application/json"}}));
  EXPECT_EQ(r->body, "");
}

TEST(HttpRead, TheLargestBodyIsReadAndOneByteMoreIsRefusedBeforeItsBody) {
  const std::string body(1'049'600, 'b');
  auto r = read_request("POST /x HTTP/1.1\r\nContent-Length: 1049600\r\n\r\n" + body, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1'049'600u);

  Pair p;
  p.send("POST /x HTTP/1.1\r\nContent-Length: 1049601\r\n\r\n");
  p.wait_sent();
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(200));
    (void)::send(p.fds[1], "BODY", 4, MSG_NOSIGNAL);
  });
  EXPECT_EQ(bs::handle_http_request(p.server(), Clock::now() + seconds(15)), std::unexpected(kTooLarge));
  late.join();
  char buf[8];
  pollfd pfd{p.server(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  EXPECT_EQ(::recv(p.server(), buf, sizeof buf, MSG_DONTWAIT), 4) << "no body byte was read";
}

// The waits: a silent client gets 400 after the one receive of the cap (the
// deadline still ahead); one that sends while the cap runs, when less than a
// cap of the deadline is left, and then nothing gets 408 at the deadline. The
// cap is 10 s by default; run scaled down (10 s as 2 s, the 15 s deadline as
// 3 s, the late start half way).
TEST(HttpRead, SilenceIs400AtTheCapAndALateStartIs408AtTheDeadline) {
  EXPECT_EQ(bs::kReceiveCap, seconds(10));
  constexpr milliseconds kCap{2000};
  constexpr milliseconds kDeadline{3000};
  Pair silent;
  Pair late;
  std::optional<std::expected<bs::HttpRequest, bs::HttpResponse>> silent_out;
  Clock::duration silent_took{};
  const auto t0 = Clock::now();
  std::thread silent_reader([&] {
    silent_out = bs::handle_http_request(silent.server(), t0 + kDeadline, kCap);
    silent_took = Clock::now() - t0;
  });
  std::thread late_writer([&] {
    std::this_thread::sleep_until(t0 + milliseconds(1500));
    (void)::send(late.fds[1], "POST /mcp/a1 HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
  });
  auto late_out = bs::handle_http_request(late.server(), t0 + kDeadline, kCap);
  const auto late_took = Clock::now() - t0;
  silent_reader.join();
  late_writer.join();
  EXPECT_EQ(*silent_out, std::unexpected(kBadRequest));
  EXPECT_GE(silent_took, kCap);
  EXPECT_LT(silent_took, kDeadline);
  EXPECT_EQ(late_out, std::unexpected(kTimedOut));
  EXPECT_GE(late_took, kDeadline);
  EXPECT_LT(late_took, kDeadline + milliseconds(1500));
}

TEST(HttpResponseBytes, StatusLineReasonHeadersAndBody) {
  EXPECT_EQ(bs::response_bytes({202, {}, ""}),
            "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bs::response_bytes({405, {{"Allow", "POST"}}, R"({"error":"methodNotAllowed"})"}),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
            "Connection: close\r\nAllow: POST\r\n\r\n{\"error\":\"methodNotAllowed\"}");
  const std::pair<std::uint16_t, std::string_view> phrases[] = {
      {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {413, "Content Too Large"}, {503, "Service Unavailable"},
      {500, "OK"}};
  for (const auto& [code, phrase] : phrases) EXPECT_EQ(bs::reason_phrase(code), phrase) << code;
  EXPECT_EQ(bs::kOverflowAnswer.size(), 74u);
}

TEST(HttpSend, WholeAnswerAndAClosedPeer) {
  Pair p;
  const std::string big(300'000, 'x');
  std::string got;
  std::thread reader = read_until_end(p.fds[1], got);
  EXPECT_TRUE(bs::send_response(p.server(), big, seconds(15)));
  ::shutdown(p.server(), SHUT_WR);
  reader.join();
  EXPECT_EQ(got, big);
  ::close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_FALSE(bs::send_response(p.server(), "HTTP/1.1 200 OK\r\n\r\n", seconds(15))) << "no SIGPIPE, an error";
}

// A client of 127.0.0.1:port; the socket is closed when the connect failed.
bs::Socket try_connect(std::uint16_t port) {
  bs::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) s.close();
  return s;
}

// A client of the pool: connected to 127.0.0.1:port.
bs::Socket connect_to(std::uint16_t port) {
  bs::Socket s = try_connect(port);
  EXPECT_TRUE(s) << "connect to " << port;
  return s;
}

std::string read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return out + "<no end>";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool has_data(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

template <class Pred>
bool eventually(Pred pred, milliseconds within = milliseconds(5000)) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return pred();
}

// True when the thread `tid` of this process sleeps (state "S" in its stat
// line: a blocking call, a lock or a condition wait).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t after_name = line.rfind(')');
  return after_name != std::string::npos && line.compare(after_name, 3, ") S") == 0;
}

// Two parts through a small send buffer: partial writes end inside the head
// and inside the body, and the peer still reads head then body, whole.
TEST(HttpSend, AHeadAndABodyArriveWholeAndInOrder) {
  const auto pattern = [](std::size_t n, char from) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(from + i % 23);
    return out;
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases{
      {"head and a large body", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", pattern(300'000, 'a')},
      {"a head longer than one write", pattern(40'000, 'A'), pattern(70'000, 'a')},
      {"head alone", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
      {"body alone", "", "plain"},
  };
  for (const Case& c : cases) {
    Pair p;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(p.server(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string got;
    std::thread reader = read_until_end(p.fds[1], got);
    EXPECT_TRUE(bs::send_response(p.server(), c.head, c.body, seconds(15))) << c.name;
    ::shutdown(p.server(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), c.head.size() + c.body.size()) << c.name;
    EXPECT_TRUE(got == c.head + c.body) << c.name;
  }
  Pair closed;
  ::close(closed.fds[1]);
  closed.fds[1] = -1;
  EXPECT_FALSE(bs::send_response(closed.server(), "HTTP/1.1 200 OK\r\n\r\n", "body", seconds(15)))
      << "no SIGPIPE, an error";
}

// Holds every connection it is given until released, then answers "ok".
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  int answered = 0;

  bs::ConnectionHandler handler() {
    return std::make_shared<const std::function<void(bs::Socket)>>([this](bs::Socket conn) {
      std::unique_lock lock(mutex);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      lock.unlock();
      (void)bs::send_response(conn.fd(), "ok", seconds(5));
      lock.lock();
      ++answered;
    });
  }
  int count(int Gate::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

bs::ListenerSource any_port() {
  return [](const std::atomic<bool>&) -> std::optional<bs::Socket> {
    auto s = bs::bind_loopback(0);
    if (!s) return std::nullopt;
    return std::move(*s);
  };
}

TEST(HttpPool, FourServedThirtyTwoQueuedTheRestRefusedWith503) {
  testing_support::LogCapture log;
  Gate gate;
  auto pool = bs::spawn_pool("test-pool", any_port(), gate.handler());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(eventually([&] { return pool->bound_port->load() != 0; }));
  const std::uint16_t port = pool->bound_port->load();
  EXPECT_EQ(pool->live_threads->load(), 5);

  std::vector<bs::Socket> served;
  for (int i = 0; i < 4; ++i) served.push_back(connect_to(port));
  ASSERT_TRUE(eventually([&] { return gate.count(&Gate::entered) == 4; }));
  // 36 more slow clients: 32 wait in the queue, the last 4 get the 503.
  std::vector<bs::Socket> rest;
  for (int i = 0; i < 36; ++i) rest.push_back(connect_to(port));
  for (int i = 32; i < 36; ++i) EXPECT_EQ(read_all(rest[i].fd(), 3000), bs::kOverflowAnswer) << i;
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(has_data(rest[i].fd())) << "queued " << i;
  EXPECT_EQ(gate.count(&Gate::entered), 4);
  // The warning may follow the answer it counts: wait for it, then for no more.
  EXPECT_TRUE(eventually([&] { return !log.matching("listener.overflow").empty(); }));
  EXPECT_EQ(log.matching("listener.overflow").size(), 1u);

  // 96 more refusals make 100: the warning at the 1st and the 100th only.
  for (int i = 0; i < 96; ++i) EXPECT_EQ(read_all(connect_to(port).fd(), 3000), bs::kOverflowAnswer);
  EXPECT_TRUE(eventually([&] { return log.matching("listener.overflow").size() >= 2; }));
  EXPECT_EQ(log.matching("listener.overflow"),
            (std::vector<std::string>{"[vantory] WARN listener.overflow pool=test-pool dropped_total=1",
                                      "[vantory] WARN listener.overflow pool=test-pool dropped_total=100"}));

  // Released, every queued client is answered too.
  gate.release();
  for (auto& s : served) EXPECT_EQ(read_all(s.fd(), 3000), "ok");
  for (int i = 0; i < 32; ++i) EXPECT_EQ(read_all(rest[i].fd(), 3000), "ok") << i;
  EXPECT_EQ(gate.count(&Gate::answered), 36);
  EXPECT_TRUE(bs::stop_pool(*pool));
  EXPECT_TRUE(eventually([&] { return pool->live_threads->load() == 0; }));
}

// True when this process has `count` threads named `prefix`<something> and
// all of them sleep.
bool threads_sleeping(std::string_view prefix, std::size_t count) {
  std::size_t found = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    if (!sleeping(static_cast<pid_t>(std::stol(task.path().filename().string())))) return false;
    ++found;
  }
  return found == count;
}

// One request at a time goes to the worker that went idle last, so a quiet
// pool keeps serving on one warm thread instead of cycling through all four.
// (A worker seen asleep may still be on its way back to the queue, blocked
// for a moment on a lock of the allocator: a rare other name is allowed.)
TEST(HttpPool, OneClientAtATimeIsServedByTheWorkerIdleLast) {
  std::mutex mutex;
  std::map<std::string, int> served;
  std::atomic<pid_t> last_tid{0};
  auto handler = std::make_shared<const std::function<void(bs::Socket)>>([&](bs::Socket conn) {
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex);
      ++served[name];
    }
    last_tid = ::gettid();
    (void)bs::send_response(conn.fd(), "ok", seconds(5));
  });
  auto pool = bs::spawn_pool("warm-pool", any_port(), handler);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(eventually([&] { return pool->bound_port->load() != 0; }));
  ASSERT_TRUE(eventually([&] { return threads_sleeping("warm-pool-", 4); })) << "four workers wait";
  const std::uint16_t port = pool->bound_port->load();
  constexpr int kClients = 10;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(read_all(connect_to(port).fd(), 3000), "ok") << i;
    // the worker is back waiting for the queue before the next client comes
    ASSERT_TRUE(eventually([&] { return sleeping(last_tid); })) << i;
  }
  {
    std::lock_guard lock(mutex);
    int most = 0;
    std::string tally;
    for (const auto& [name, count] : served) {
      EXPECT_TRUE(name.starts_with("warm-pool-")) << name;
      most = std::max(most, count);
      tally += name + "=" + std::to_string(count) + " ";
    }
    EXPECT_GE(most, kClients - 2) << tally;
  }
  EXPECT_TRUE(bs::stop_pool(*pool));
  EXPECT_TRUE(eventually([&] { return pool->live_threads->load() == 0; }));
}

TEST(HttpPool, AStopWithoutClientsEndsWithinOneAccept) {
  Gate gate;
  auto pool = bs::spawn_pool("idle-pool", any_port(), gate.handler());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(eventually([&] { return pool->bound_port->load() != 0; }));
  const std::uint16_t port = pool->bound_port->load();
  const auto t0 = Clock::now();
  EXPECT_TRUE(bs::stop_pool(*pool));
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  EXPECT_TRUE(eventually([&] { return pool->live_threads->load() == 0; }));
  EXPECT_EQ(gate.count(&Gate::entered), 0) << "the wake-up connection is not served";
  EXPECT_FALSE(try_connect(port)) << "the listening socket is closed";
}

TEST(HttpPool, ASourceThatYieldsNothingEndsThePoolAndAStopBeforeTheSocketClosesIt) {
  Gate gate;
  auto none = bs::spawn_pool("no-socket", [](const std::atomic<bool>&) { return std::optional<bs::Socket>(); },
                             gate.handler());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->done->wait_for(seconds(2)));
  EXPECT_EQ(none->bound_port->load(), 0);

  // The source is slow and the pool is stopped meanwhile: no accept runs.
  std::atomic<bool> go{false};
  auto slow = bs::spawn_pool("slow-socket", [&](const std::atomic<bool>&) -> std::optional<bs::Socket> {
    while (!go.load()) std::this_thread::sleep_for(milliseconds(5));
    auto s = bs::bind_loopback(0);
    return s ? std::optional<bs::Socket>(std::move(*s)) : std::nullopt;
  }, gate.handler());
  ASSERT_TRUE(slow);
  EXPECT_FALSE(bs::stop_pool(*slow, milliseconds(100))) << "timedOut: the accept thread is still in its source";
  go = true;
  EXPECT_TRUE(slow->done->wait_for(seconds(2)));
}

// The real retirement wait: an accept thread that does not end is given up
// on after 2 s.
TEST(HttpPool, AStopWaitsTwoSecondsForTheAcceptThread) {
  Gate gate;
  std::atomic<bool> go{false};
  auto slow = bs::spawn_pool("stuck-socket", [&](const std::atomic<bool>&) -> std::optional<bs::Socket> {
    while (!go.load()) std::this_thread::sleep_for(milliseconds(5));
    return std::nullopt;
  }, gate.handler());
  ASSERT_TRUE(slow);
  const auto t0 = Clock::now();
  EXPECT_FALSE(bs::stop_pool(*slow));
  EXPECT_GE(Clock::now() - t0, seconds(2));
  EXPECT_LT(Clock::now() - t0, milliseconds(2500));
  go = true;
  EXPECT_TRUE(slow->done->wait_for(seconds(2)));
  EXPECT_TRUE(eventually([&] { return slow->live_threads->load() == 0; }));
}

}  // namespace

}  // namespace http_core_test
