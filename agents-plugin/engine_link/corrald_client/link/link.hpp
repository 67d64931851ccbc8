// The application's link to one engine: the engine's address, opening the
// authenticated WebSocket on its /ws route, and the threaded link
// (`corrald_io::CorraldIo`) that the engine client keeps for the life of a
// connection, with its outbound and inbound queues. Also the hello every link
// sends first and the per-process run id it carries.
//
// The threaded link has one thread, "corrald-io", which owns an io_context
// and the Beast WebSocket stream: it writes the queued messages one batch at a
// time (each message under its own send budget), reads whole messages into the
// inbound queue while that queue has room, and answers the engine's pings and
// closing handshake. It reads ahead in large pieces and takes every message
// already received before it goes back to the reactor, handing them over a
// batch at a time (one lock, one wake-up). Callers never touch the socket:
// senders block until their batch is written or refused; one consumer (the
// frame loop) takes messages out with a deadline, one or a batch at a time.
// When the link's thread ends, nothing it left in its io_context keeps the
// link's state alive.
//
// Contract: `CorraldIo::connect` blocks its caller (connect deadline plus the
// handshake deadline); call it without holding any of the client's mutexes.
// Every other member may be called from any thread. The handle may outlive
// the link: then sends are refused with `link_closed` and `recv` returns the
// link's end. Destroying the last handle closes the link and joins its thread
// (unless that happens on the link's own thread, which then ends by itself).
// Asio and Beast stay in link.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/protocol/client_msg.hpp"

namespace corrald_client {

// The address of one engine.
struct Endpoint {
  // An engine on this computer: a TCP port on 127.0.0.1.
  struct Local {
    std::uint16_t port = 0;
    friend bool operator==(const Local&, const Local&) = default;
  };
  // A remote host's engine, reached through the local end of an SSH forward
  // of the engine's unix socket.
  struct Remote {
    std::string host_id;
    std::string socket_path;
    friend bool operator==(const Remote&, const Remote&) = default;
  };

  std::variant<Local, Remote> where;

  static Endpoint local(std::uint16_t port) { return Endpoint{Local{port}}; }
  static Endpoint remote(std::string host_id, std::string socket_path) {
    return Endpoint{Remote{std::move(host_id), std::move(socket_path)}};
  }

  bool is_local() const { return std::holds_alternative<Local>(where); }
  // The loopback port of a local engine; none for a remote one.
  std::optional<std::uint16_t> port() const;
  // "local", or "host:" and the host id: the label of the link's log lines.
  std::string label() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A failed step of opening or using a link: `text` names the step (the texts
// below, or "corrald handshake: <word>"), `cause` the underlying error (empty
// when there is none). The token never appears in either.
struct LinkError {
  std::string text;
  std::string cause;
  // "text: cause", or the text alone.
  std::string describe() const;
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

namespace link_text {
inline constexpr std::string_view kConnect = "connect corrald";
inline constexpr std::string_view kHandshakeTimeout = "set corrald handshake timeout";
inline constexpr std::string_view kWriteTimeout = "set corrald write timeout";
inline constexpr std::string_view kBuildRequest = "build corrald request";
inline constexpr std::string_view kBadToken = "corrald token is not a valid header value";
inline constexpr std::string_view kHandshakePrefix = "corrald handshake: ";  // followed by a word
inline constexpr std::string_view kStartIo = "start corrald io";
inline constexpr std::string_view kReadTimeout = "set corrald read timeout";
inline constexpr std::string_view kEncode = "encode corrald envelope";
inline constexpr std::string_view kSend = "corrald send";
inline constexpr std::string_view kNotOwned = "corrald listener not owned by this user";
}  // namespace link_text

// Limits and time-outs of a link; the defaults are the system's values, tests
// shorten the time-outs.
struct LinkOptions {
  std::chrono::milliseconds connect_timeout{1500};    // TCP connect
  std::chrono::milliseconds handshake_timeout{10000};  // each read and write of the opening handshake
  std::chrono::milliseconds send_budget{10000};        // one outbound message's write
  std::chrono::milliseconds close_timeout{10000};      // the closing handshake, either side's Close
  // Largest inbound message; a larger one ends the link with "capacity". The
  // engine forwards provider records of up to 32 MiB inside an event.
  std::size_t max_message_bytes = std::size_t{64} << 20;
  // No read starts while the inbound queue holds this many bytes or messages.
  std::size_t inbound_max_bytes = std::size_t{16} << 20;
  std::size_t inbound_max_messages = 4096;
  // A batch that would pass either is refused, unless the queue is empty.
  std::size_t outbound_max_frames = 1024;
  std::uint64_t outbound_max_bytes = 69'206'016;
};

// True when `value` may stand as an HTTP header value: no byte below 0x20
// other than tab, and no 0x7F (bytes of 0x80 and above are accepted).
bool is_valid_header_value(std::string_view value);

// The hello of a new link: protocolVersion 2, clientVersion "0.1.0",
// clientRunId `client_run_id()`, clientLabel "Vantory", `capabilities`.
protocol::ClientMsg hello_message(std::vector<std::string> capabilities);
// The hello of the engine client's own links: capabilities ["browserRelay"].
protocol::ClientMsg main_hello();
// This process's run id: a random version-4 UUID in lower-case hyphenated
// form, made on first use and the same for the rest of the process.
const std::string& client_run_id();

// The reason word for a token that could not be read, from the error's own
// message: "corraldTokenInsecure" when it is exactly that, else "noToken".
std::string_view token_failure_reason(std::string_view error_message);

namespace corrald_io {

// One WebSocket message. Outbound, `close` starts the closing handshake
// (normal closure, `payload` the reason); inbound only text and binary
// messages are ever queued.
struct Message {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string payload;
};

// How a batch ended.
struct WriteOutcome {
  enum class Kind : std::uint8_t {
    written,       // every message of the batch was written
    timed_out,     // a message's send budget passed; the link ends
    write_failed,  // the write failed (`error`); the link ends
    queue_full,    // refused by the outbound limits, never queued; the link stays
    link_closed,   // the link was closed or had ended before the batch was written
  };
  Kind kind = Kind::written;
  std::string error;      // the WebSocket layer's text for write_failed
  std::size_t index = 0;  // the message being written when it was decided
  bool ok() const { return kind == Kind::written; }
};

// How the link ended.
struct LinkEnd {
  enum class Kind : std::uint8_t {
    closed,      // closed here, or ended after a closing handshake
    peer_close,  // the engine sent a Close
    failed,      // `word`: "io", "protocol", "capacity", "utf8", ... ("panic": the thread died)
  };
  Kind kind = Kind::closed;
  std::string word;
  friend bool operator==(const LinkEnd&, const LinkEnd&) = default;
};

// The largest buffer of a handled message that goes back to the link for
// reuse (recv_many); a caller may free a larger one as soon as it is done.
inline constexpr std::size_t kReusedPayloadMax = std::size_t{64} << 10;

// `recv` found nothing before its deadline.
struct TimedOut {};

using Received = std::variant<Message, TimedOut, LinkEnd>;
// `recv_many` took this many messages (at least one).
struct Taken {
  std::size_t count = 0;
};
using ReceivedMany = std::variant<Taken, TimedOut, LinkEnd>;

// Called by the link's thread with the outcome, before the sender is woken.
// It must not block or send on the same link.
using Completion = std::function<void(const WriteOutcome&)>;

class CorraldIo {
 public:
  struct Impl;

  // Connects (TCP with the connect deadline, or the unix socket), checks that
  // the listener belongs to this user (listener_owner.hpp), checks the token
  // as a header value, shakes hands with "authorization: Bearer <token>" and
  // starts the link's thread. Errors: link_text's texts.
  static std::expected<std::shared_ptr<CorraldIo>, LinkError> connect(const Endpoint& endpoint,
                                                                      std::string_view token);
  static std::expected<std::shared_ptr<CorraldIo>, LinkError> connect(const Endpoint& endpoint,
                                                                      std::string_view token,
                                                                      const LinkOptions& options);

  explicit CorraldIo(std::shared_ptr<Impl> impl);
  ~CorraldIo();
  CorraldIo(const CorraldIo&) = delete;
  CorraldIo& operator=(const CorraldIo&) = delete;

  // "local" or "host:<id>".
  const std::string& label() const;
  // A number no other link of this process has had (counts from 1).
  std::uint64_t id() const;

  // Queues the messages as one batch (written back to back, never
  // interleaved with another batch) and blocks until its outcome is known.
  // queue_full logs "corrald.send_queue_full"; a passed budget logs
  // "corrald.write_timeout" and ends the link.
  WriteOutcome send(std::vector<Message> messages, Completion on_done = {});
  WriteOutcome send_text(std::string payload);

  // Takes the next inbound message, waiting until `deadline`. Messages that
  // arrived before the link ended are all delivered before its end.
  Received recv(std::chrono::steady_clock::time_point deadline);
  // As `recv`, but in one step replaces what `out` holds with the messages
  // queued now, in order: at most `max_messages`, and no more once they pass
  // `max_bytes` (always at least one). What `out` held are messages the
  // caller has handled: the link keeps a bounded number of their buffers
  // (none above kReusedPayloadMax) and reads later messages into them, so a
  // message's memory is made and given back on the link's thread, not freed
  // on the caller's, and a steady stream of messages mostly reuses memory.
  ReceivedMany recv_many(std::chrono::steady_clock::time_point deadline, std::vector<Message>& out,
                         std::size_t max_messages, std::size_t max_bytes);

  // Ends the link from this side (the socket is shut down; no closing
  // handshake); the link ends as closed. Idempotent.
  void close();

  // The link's end once its thread has finished, else nothing.
  std::optional<LinkEnd> end() const;
  // Neither closed here nor ended.
  bool is_open() const;

  // What the inbound queue holds now (for tests and diagnostics).
  struct Backlog {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  Backlog inbound_backlog() const;

  // How many links' internal states exist in this process: each is freed
  // once its last handle is gone and its thread has finished (for tests and
  // diagnostics).
  static std::size_t live_states();

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;  // "corrald-io"; holds its own reference to *impl_
};

}  // namespace corrald_io

using corrald_io::CorraldIo;

// The log line of a link's end, as serve_link writes it: "INFO
// corrald.disconnected reason=closed", "... reason=peer_close" or "WARN
// corrald.read_failed err=<word>".
void log_link_end(const corrald_io::LinkEnd& end);

}  // namespace corrald_client
