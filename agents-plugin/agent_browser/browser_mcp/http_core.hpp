// The loopback HTTP server core shared by the browser MCP server and the HTML
// server: a pool of one accept thread and four workers on blocking sockets
// with a bounded queue of 32 accepted connections between them, the request
// reader and the response sender. Every connection carries one request and is
// closed after its answer ("Connection: close"). The core knows nothing of
// MCP or HTML: the caller gives it the listening socket (a ListenerSource)
// and a handler run once per accepted connection.
//
// Threads: all of a pool's threads are detached; they share the handle's
// cells, so a pool outlives its handle until its accept thread ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agents-plugin/agent_browser/browser_mcp/read.hpp"

namespace browser_mcp::server {

using HttpResponse = Response;
using Clock = std::chrono::steady_clock;

// One parsed request.
struct HttpRequest {
  std::string method;
  std::string target;                          // exactly as sent, query included
  std::map<std::string, std::string> headers;  // lower-cased trimmed name -> trimmed value; the last line wins
  std::string body;
};

// An owned socket descriptor; closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

// Limits of the reader: a head above this many bytes without its blank line
// is refused, and so is a declared body length above kMaxBody.
inline constexpr std::size_t kMaxHead = 65'536;
inline constexpr std::uint64_t kMaxBody = 1'049'600;
inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr int kWorkers = 4;

// The 74-byte answer of a connection that found the queue full.
inline constexpr std::string_view kOverflowAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives the listening socket, or none when `stop` was set before one could be
// had. Called once, on the accept thread.
using ListenerSource = std::function<std::optional<Socket>(const std::atomic<bool>& stop)>;
// Owns one accepted connection: reads, answers and closes it (its per-
// connection time budget is its own). Run on a worker thread.
using ConnectionHandler = std::shared_ptr<const std::function<void(Socket)>>;

// Signalled once, when the accept thread ends.
class DoneSignal {
 public:
  void set();
  // True when signalled within `timeout`.
  bool wait_for(Clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

struct PoolHandle {
  std::string name;                                     // "browser-mcp-3028", "html-serve"
  std::shared_ptr<std::atomic<std::uint16_t>> bound_port;  // 0 until the accept thread has its socket
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<int>> live_threads;       // workers and accept thread still running
  std::shared_ptr<DoneSignal> done;
};

// Starts four workers ("<name>-0" .. "<name>-3") and the accept thread
// ("<name>"). Thread names are cut to the platform's 15 bytes. Fails with the
// error of a thread that could not be started; workers already started then
// end by themselves.
std::expected<PoolHandle, std::error_code> spawn_pool(std::string name, ListenerSource source,
                                                      ConnectionHandler handler);

// Retires a pool: sets `stop`, wakes the accept thread with one throw-away
// connection to 127.0.0.1:<bound_port> (500 ms connect time-out, none when
// the port is 0) and waits at most `wait` for the accept thread to end. True
// when it ended ("stopped"), false when the wait ran out ("timedOut").
bool stop_pool(const PoolHandle& pool, Clock::duration wait = std::chrono::seconds(2));

// A listening TCP socket bound to 127.0.0.1:`port` (SO_REUSEADDR, backlog
// 128), or the error of the failed step.
std::expected<Socket, std::error_code> bind_loopback(std::uint16_t port);

// Reads and parses one request until `deadline`; the error value is the
// answer to send (400 badRequest, 408 requestTimeout, 413 tooLarge). `cap` is
// the longest single wait for data.
std::expected<HttpRequest, HttpResponse> handle_http_request(int fd, Clock::time_point deadline,
                                                             std::chrono::microseconds cap = kReceiveCap);

// Sends every byte within `budget` (each wait at most 10 s); a send of
// nothing fails as a write-zero error, the budget running out as timed_out.
std::expected<void, std::error_code> send_response(int fd, std::string_view bytes, Clock::duration budget);
// The same for an answer in two parts, `head` then `body`, gathered into each
// write: the peer gets them in one stream without a segment of the head alone.
std::expected<void, std::error_code> send_response(int fd, std::string_view head, std::string_view body,
                                                   Clock::duration budget);

// The same without a budget for the whole, so a long answer goes on while
// its reader reads: it fails (EAGAIN) once a wait of `stall` (at most 10 s)
// for the peer ends with nothing taken.
std::expected<void, std::error_code> send_while_taken(int fd, std::string_view head, std::string_view body,
                                                      Clock::duration stall);

// The response on the wire: status line with its reason phrase,
// Content-Type application/json, Content-Length, Connection: close, the
// extra headers in order, a blank line, the body.
std::string response_bytes(const HttpResponse& response);

// The reason phrase of a status code ("OK" for any code not listed).
std::string_view reason_phrase(std::uint16_t status);

}  // namespace browser_mcp::server
