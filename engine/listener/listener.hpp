// Binding the engine's one listening endpoint: a TCP port on 127.0.0.1 (never
// any other address) or a unix-domain stream socket whose path is prepared so
// that a stale socket of a dead engine is replaced while a live engine, or a
// file that is not a socket, is never touched.
//
// Contract: bind runs during start-up on any thread, before the io_context
// runs; the Listener must be destroyed before that io_context. The socket
// file is left behind when the engine ends; the next engine replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace listener {

// Where the engine listens: exactly one of a loopback port and a socket path.
struct Port {
  std::uint16_t port = 0;
  friend bool operator==(const Port&, const Port&) = default;
};
struct Socket {
  std::string path;  // as passed on the command line
  friend bool operator==(const Socket&, const Socket&) = default;
};
using Listen = std::variant<Port, Socket>;

// An outer text and, when a system call failed, its error's description.
struct Error {
  std::string text;
  std::string cause;  // empty when there is none
  // "text: cause", or the text alone.
  std::string describe() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// A unix socket path is at most this long including its terminating NUL.
inline constexpr std::size_t kUnixPathLimit = 108;

enum class Kind : std::uint8_t { tcp, unix_socket };

// "loopback" or "unix", the transport label of /health, /ready and conn_open.
std::string_view transport_label(Kind kind);

// A bound, listening socket registered with an io_context.
class Listener {
 public:
  struct Impl;  // defined in listener_impl.hpp (includes Asio)

  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  Kind kind() const;
  std::string_view transport() const { return transport_label(kind()); }
  // The port the TCP listener really has (how port 0 learns its port); none
  // for a unix socket or when the address cannot be read.
  std::optional<std::uint16_t> local_port() const;
  // The path the unix socket is bound to, read from the socket itself; none
  // for TCP, an unnamed socket, or when the address cannot be read.
  std::optional<std::string> socket_path() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Bound {
  Listener listener;
  std::string description;  // "port=<requested port>" or "socket=<path as passed>"
};

// Binds `listen` on `io`. Errors: "bind 127.0.0.1:<p>", "bind unix socket",
// "chmod unix socket" with the system error as cause, and those of
// prepare_unix_path.
std::expected<Bound, Error> bind(boost::asio::io_context& io, const Listen& listen);

// Makes `path` ready to be bound, in this order: refuses a path of 108 bytes
// or more; creates missing parents with mode 0700; leaves a missing path as it
// is; refuses anything that is not a socket; refuses a socket another process
// accepts connections on; removes a socket nobody serves.
std::expected<void, Error> prepare_unix_path(const std::string& path);

}  // namespace listener
