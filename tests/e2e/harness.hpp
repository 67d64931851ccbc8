// End-to-end harness: starts the real corrald as a child process in a scratch
// directory of its own and talks to it the way the application does, over raw
// HTTP and over a WebSocket, on a loopback port or a unix socket.
//
// Contract: every wait takes a deadline and fails with a description instead
// of hanging. An `Engine` that goes out of scope kills its process group and
// reaps it, so a failing test leaves no process behind. The objects here are
// not thread-safe; use one per thread. Asio and Beast stay in harness.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Millis = std::chrono::milliseconds;

// Generous enough for a sanitizer build on a loaded two-core machine; the
// waits return as soon as their condition holds.
inline constexpr Millis kWait{15000};
// A sanitizer-built corrald's start (it digests its own 400 MB binary for its
// build id before it serves) can take longer than kWait on a loaded machine.
inline constexpr Millis kStartWait{60000};

// The token the harness hands to engines unless a test chooses another.
inline constexpr std::string_view kToken = "e2e-Tok3n-7c1f";

// Path of the corrald under test: VANTORY_CORRALD_BIN when set, else the one
// this binary was built with.
std::filesystem::path corrald_path();

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where an engine listens: a loopback port, or a unix socket path.
struct Endpoint {
  std::uint16_t port = 0;
  std::filesystem::path socket;
  bool is_unix() const { return !socket.empty(); }
};

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool ok(int want) const { return exited && code == want; }
  std::string describe() const;
};

// One child process started by the harness, leader of its own process group.
class Process {
 public:
  // Starts `exe` with `args` (argument 0 is the program path) and exactly the
  // environment `env` ("NAME=value" texts) in `cwd`; stdin reads /dev/null,
  // stdout and stderr are appended to the given files.
  static std::expected<Process, std::string> spawn(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env,
                                                   const std::filesystem::path& cwd,
                                                   const std::filesystem::path& out_file,
                                                   const std::filesystem::path& err_file);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once the process has ended within `timeout`, else nothing.
  std::optional<ExitStatus> wait_for(Millis timeout);
  // Sends `sig` to the process itself (not its group). False once reaped.
  bool signal(int sig);
  // SIGSTOP, then waits until every thread of the process has stopped
  // (a thread on another core may still serve a request for a moment).
  bool stop();
  // SIGKILL to the whole group, then reap.
  void kill_and_reap();

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_ = -1;
  int pidfd_ = -1;                    // -1 where pidfd_open is unavailable
  std::optional<ExitStatus> status_;  // set once reaped
};

// How to start one engine.
struct EngineConfig {
  enum class Listen { port, socket, none };
  Listen listen = Listen::port;
  // For Listen::socket; empty means "e.sock" in the engine's directory.
  std::filesystem::path socket_path;
  // Arguments after the listen flags (or all of them, for Listen::none).
  std::vector<std::string> args;
  // VANTORY_CORRALD_TOKEN; nothing leaves it unset.
  std::optional<std::string> token = std::string(kToken);
  // Further environment entries, applied last (a name given twice: last wins).
  std::vector<std::pair<std::string, std::string>> env;
};

// One running (or finished) corrald in a scratch directory of its own, whose
// HOME is <dir>/home and TMPDIR <dir>/tmp. Its stderr and stdout go to files
// there.
class Engine {
 public:
  // Starts the engine and waits until /health answers 200. A port engine that
  // loses the race for its port (exit 1 mentioning "bind") is restarted on
  // another free port, a few times.
  static std::expected<std::unique_ptr<Engine>, std::string> start(EngineConfig cfg);
  // Starts the process and returns at once (for runs expected to fail).
  static std::expected<std::unique_ptr<Engine>, std::string> launch(EngineConfig cfg);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path& dir() const { return scratch_.path(); }
  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& token() const { return token_; }
  Process& process() { return *process_; }

  std::string stderr_text() const;
  std::string stdout_text() const;
  // Waits until stderr holds `needle` `count` times; false at the deadline.
  bool wait_for_log(std::string_view needle, Millis timeout = kWait, std::size_t count = 1) const;
  // Polls /health until it answers 200; a description of what went wrong when
  // the deadline passes or the process ends first.
  std::expected<void, std::string> wait_ready(Millis timeout = kStartWait);
  std::optional<ExitStatus> wait_exit(Millis timeout = kWait) { return process_->wait_for(timeout); }

 private:
  Engine() = default;
  std::expected<void, std::string> spawn(const EngineConfig& cfg);

  ScratchDir scratch_;
  Endpoint endpoint_;
  std::string token_;
  std::optional<Process> process_;
};

// ---- raw HTTP ----------------------------------------------------------------

// Everything the peer sent until it closed (or the deadline passed).
struct RawExchange {
  std::string bytes;
  bool closed = false;  // the peer ended the stream or reset it
};

// Connects, writes `request` whole (a peer that closes early ends the write),
// then reads until the peer closes, `enough` holds for what was read, or
// `timeout` passes.
std::expected<RawExchange, std::string> raw_exchange(const Endpoint& ep, std::string_view request,
                                                     Millis timeout = kWait,
                                                     const std::function<bool(std::string_view)>& enough = {});

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw;
  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Parses a complete HTTP/1.1 response; nothing when the bytes are not one.
std::optional<HttpReply> parse_http_reply(std::string_view raw);

// GET `target` with a Host header and Connection: close.
std::expected<HttpReply, std::string> http_get(const Endpoint& ep, std::string_view target, Millis timeout = kWait);

// An RFC 6455 upgrade request for `target`, with an Authorization header whose
// value is `authorization` when given.
std::string upgrade_request(std::string_view target, std::optional<std::string_view> authorization);

// ---- WebSocket ---------------------------------------------------------------

// The client side of one WebSocket to an engine (or any server on `ep`).
// A failed or timed-out operation leaves the client closed.
class WsClient {
 public:
  struct Options {
    // Value of the Authorization header; nothing sends none.
    std::optional<std::string> authorization;
    // SO_RCVBUF for the socket before it connects; 0 keeps the default.
    int receive_buffer = 0;
  };
  static std::expected<WsClient, std::string> connect(const Endpoint& ep, const Options& opts,
                                                      Millis timeout = kWait);
  // Connects with "Bearer <token>".
  static std::expected<WsClient, std::string> connect(const Endpoint& ep, std::string_view token,
                                                      Millis timeout = kWait);

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  std::expected<void, std::string> send_text(std::string_view payload, Millis timeout = kWait);
  // {"v":2[,"agentId":…],"msg":<msg_json>}
  std::expected<void, std::string> send_envelope(std::string_view msg_json,
                                                 std::optional<std::string_view> agent_id = std::nullopt,
                                                 Millis timeout = kWait);
  // The next text message; binary messages are skipped. An error when the
  // connection closes or the deadline passes first.
  std::expected<std::string, std::string> read_text(Millis timeout = kWait);
  // Sends a hello and returns the text of the reply.
  std::expected<std::string, std::string> hello(std::string_view extra_fields = "", Millis timeout = kWait);
  // Reads text messages until `want` holds for one, which is returned; the
  // ones read before it are appended to `passed` when given. An error when
  // the connection closes or the deadline passes first.
  std::expected<std::string, std::string> read_until(const std::function<bool(std::string_view)>& want,
                                                     Millis timeout = kWait,
                                                     std::vector<std::string>* passed = nullptr);

  bool is_open() const;
  // The socket's file descriptor, for tests that write frames by hand.
  int native_handle() const;
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One client-to-server text frame (masked with the all-zero key, which leaves
// the payload as it is), as it goes on the wire.
std::string masked_text_frame(std::string_view payload);

// FNV-1a 64 of a file's bytes as 16 lowercase hexadecimal digits: the build id
// the engine reports for that file.
std::optional<std::string> fnv1a64_file_hex(const std::filesystem::path& file);

}  // namespace e2e
