#include "agents-plugin/agent_browser/browser_mcp/http_core.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/mcp_http/check.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "kit/utf8.hpp"

namespace browser_mcp::server {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

HttpResponse answer(std::uint16_t status, std::string_view code) {
  return HttpResponse{status, {}, "{\"error\":\"" + std::string(code) + "\"}"};
}

// The platform keeps 15 bytes of a thread's name.
void name_this_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The queue of accepted connections: one sender (the accept thread), the
// workers receiving. Closed by the sender when it ends; the workers drain
// what is queued and then end. A connection wakes the worker that went idle
// last: its stack and buffers are still in the cache and its CPU was busy
// moments ago, where the longest-idle of four starts cold on every request
// (at one request at a time, that was a third of the HTML server's time).
class ConnQueue {
 public:
  enum class Push { queued, full };

  Push try_push(Socket& s) {
    Waiter* woken = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kQueueCapacity) return Push::full;
      queue_.push_back(std::move(s));
      if (!idle_.empty()) {
        woken = idle_.back();
        idle_.pop_back();
        woken->signalled = true;
      }
    }
    if (woken) woken->cv.notify_one();
    return Push::queued;
  }

  // The next connection for worker `index`, waiting for it; none once closed
  // and empty.
  std::optional<Socket> pop(int index) {
    Waiter& self = waiters_[static_cast<std::size_t>(index)];
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Socket s = std::move(queue_.front());
        queue_.pop_front();
        return s;
      }
      if (closed_) return std::nullopt;
      self.signalled = false;
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.signalled || closed_; });
      if (!self.signalled) std::erase(idle_, &self);
    }
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    for (Waiter& waiter : waiters_) waiter.cv.notify_all();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool signalled = false;  // handed a wake-up by try_push; guarded by mutex_
  };

  std::mutex mutex_;  // a leaf; guards queue_, idle_, closed_ and each waiter's flag
  std::array<Waiter, kWorkers> waiters_;
  std::vector<Waiter*> idle_;  // waiting workers, the last to go idle at the back
  std::deque<Socket> queue_;
  bool closed_ = false;
};

// Ends the sending side when the accept thread ends, however it ends.
struct AcceptEnd {
  std::shared_ptr<ConnQueue> queue;
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<std::atomic<int>> live;
  ~AcceptEnd() {
    queue->close();
    live->fetch_sub(1);
    done->set();
  }
};

void refuse_overflow(Socket conn) {
  const int flags = ::fcntl(conn.fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(conn.fd(), F_SETFL, flags | O_NONBLOCK);
  std::string_view rest = kOverflowAnswer;
  while (!rest.empty()) {
    const ssize_t n = ::send(conn.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void accept_loop(const std::string& name, ListenerSource& source, ConnQueue& queue, std::atomic<bool>& stop,
                 std::atomic<std::uint16_t>& bound_port) {
  std::optional<Socket> listener = source(stop);
  if (!listener || !*listener) return;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    bound_port.store(ntohs(addr.sin_port));
  if (stop.load()) return;
  std::uint64_t dropped = 0;
  for (;;) {
    Socket conn(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (stop.load()) return;
    if (!conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (queue.try_push(conn) == ConnQueue::Push::queued) continue;
    refuse_overflow(std::move(conn));
    ++dropped;
    if (dropped == 1 || dropped % 100 == 0)
      applog::warn("listener.overflow", fmt::format("pool={} dropped_total={}", name, dropped));
  }
}

// Sets the receive or send time-out of `fd` to what is left of `deadline`,
// at most 10 s.
bool set_timeout(int fd, int option, Clock::duration left) {
  const timeval tv = receive_timeout(left);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void DoneSignal::set() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::expected<PoolHandle, std::error_code> spawn_pool(std::string name, ListenerSource source,
                                                      ConnectionHandler handler) {
  PoolHandle pool{std::move(name), std::make_shared<std::atomic<std::uint16_t>>(0),
                  std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<int>>(0),
                  std::make_shared<DoneSignal>()};
  auto queue = std::make_shared<ConnQueue>();
  for (int i = 0; i < kWorkers; ++i) {
    pool.live_threads->fetch_add(1);
    try {
      std::thread([queue, handler, i, live = pool.live_threads, thread_name = fmt::format("{}-{}", pool.name, i)] {
        name_this_thread(thread_name);
        while (auto conn = queue->pop(i)) {
          try {
            (*handler)(std::move(*conn));
          } catch (...) {
            // the connection is closed as the handler unwinds; the worker goes on
          }
        }
        live->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      pool.live_threads->fetch_sub(1);
      queue->close();
      return std::unexpected(e.code());
    }
  }
  pool.live_threads->fetch_add(1);
  try {
    std::thread([queue, source = std::move(source), pool]() mutable {
      name_this_thread(pool.name);
      AcceptEnd end{queue, pool.done, pool.live_threads};
      accept_loop(pool.name, source, *queue, *pool.stop, *pool.bound_port);
    }).detach();
  } catch (const std::system_error& e) {
    pool.live_threads->fetch_sub(1);
    pool.stop->store(true);
    queue->close();
    return std::unexpected(e.code());
  }
  return pool;
}

bool stop_pool(const PoolHandle& pool, Clock::duration wait) {
  pool.stop->store(true);
  if (const std::uint16_t port = pool.bound_port->load(); port != 0) {
    Socket wake(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (wake) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(wake.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EINPROGRESS) {
        pollfd p{wake.fd(), POLLOUT, 0};
        (void)::poll(&p, 1, 500);
      }
    }
  }
  return pool.done->wait_for(wait);
}

std::expected<Socket, std::error_code> bind_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(last_error());
  const int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(last_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(last_error());
  if (::listen(s.fd(), 128) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<HttpRequest, HttpResponse> handle_http_request(int fd, Clock::time_point deadline,
                                                             std::chrono::microseconds cap) {
  std::string buf;
  std::array<char, kReadChunk> chunk{};
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (buf.size() > kMaxHead) return std::unexpected(answer(400, "badRequest"));
    auto n = read_with_deadline(fd, chunk, deadline, cap);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(answer(400, "badRequest"));
    const std::size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(chunk.data(), *n);
    if (const auto at = buf.find("\r\n\r\n", from); at != std::string::npos) head_end = at + 4;
  }
  auto head = mcp_http::parse_head(kit::lossy_utf8(std::string_view(buf).substr(0, head_end)));
  if (!head) return std::unexpected(answer(400, "badRequest"));

  HttpRequest request{std::move(head->method), std::move(head->target), std::move(head->headers), {}};
  std::uint64_t length = 0;
  if (const auto it = request.headers.find("content-length"); it != request.headers.end())
    length = mcp_endpoint::declared_length(it->second).value_or(0);
  if (length > kMaxBody) return std::unexpected(answer(413, "tooLarge"));

  request.body = buf.substr(head_end);
  while (request.body.size() < length) {
    auto n = read_with_deadline(fd, chunk, deadline, cap);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;  // the client closed: the short body is handed on
    request.body.append(chunk.data(), *n);
  }
  if (request.body.size() > length) request.body.resize(static_cast<std::size_t>(length));
  return request;
}

namespace {

// Sends `head` then `body` gathered, until `deadline`, each wait for the
// peer at most `wait` (and 10 s).
std::expected<void, std::error_code> send_gathered(int fd, std::string_view head, std::string_view body,
                                                   Clock::time_point deadline, Clock::duration wait) {
  while (!head.empty() || !body.empty()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (!set_timeout(fd, SO_SNDTIMEO, std::min(left, wait))) return std::unexpected(last_error());
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    for (const std::string_view part : {head, body}) {
      if (part.empty()) continue;
      // a write moves at most about 2 GiB
      parts[count++] = iovec{const_cast<char*>(part.data()), std::min<std::size_t>(part.size(), 1'073'741'823)};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // wrote nothing
    const std::size_t sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> send_response(int fd, std::string_view bytes, Clock::duration budget) {
  return send_response(fd, bytes, {}, budget);
}

std::expected<void, std::error_code> send_response(int fd, std::string_view head, std::string_view body,
                                                   Clock::duration budget) {
  return send_gathered(fd, head, body, Clock::now() + budget, budget);
}

std::expected<void, std::error_code> send_while_taken(int fd, std::string_view head, std::string_view body,
                                                      Clock::duration stall) {
  return send_gathered(fd, head, body, Clock::time_point::max(), stall);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

std::string response_bytes(const HttpResponse& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n",
                                response.status, reason_phrase(response.status), response.body.size());
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace browser_mcp::server
