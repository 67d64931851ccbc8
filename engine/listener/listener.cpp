#include "engine/listener/listener.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "engine/listener/listener_impl.hpp"

namespace listener {

namespace {

namespace asio = boost::asio;

std::string errno_text(int err) { return std::system_category().message(err); }

Error failure(std::string text, int err) { return Error{std::move(text), errno_text(err)}; }
Error failure(std::string text, const boost::system::error_code& ec) { return Error{std::move(text), ec.message()}; }

// The directory part of `path` as the socket's parent; none when the path is
// empty or names only the root. A relative file name has the empty parent.
std::optional<std::string> parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed.find_first_not_of('/') == std::string::npos) return std::nullopt;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = trimmed.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return std::string("/");
  return parent;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for what is created; existing directories are left alone.
std::expected<void, Error> create_parents(const std::string& dir) {
  if (dir.empty() || is_directory(dir)) return {};
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && !is_directory(prefix)) {
      if (::mkdir(prefix.c_str(), 0700) != 0) {
        const int err = errno;
        if (!(err == EEXIST && is_directory(prefix))) return std::unexpected(failure("create unix socket parent", err));
      }
    }
    if (pos == std::string::npos) return {};
  }
}

// True when something accepts connections on the socket at `path`.
bool socket_is_served(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

std::expected<Bound, Error> bind_tcp(asio::io_context& io, std::uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto impl = std::make_unique<Listener::Impl>();
  impl->kind = Kind::tcp;
  auto& acceptor = impl->tcp.emplace(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(failure(fmt::format("bind 127.0.0.1:{}", port), ec));
  return Bound{Listener(std::move(impl)), fmt::format("port={}", port)};
}

std::expected<Bound, Error> bind_unix(asio::io_context& io, const std::string& path) {
  if (auto prepared = prepare_unix_path(path); !prepared) return std::unexpected(prepared.error());
  auto impl = std::make_unique<Listener::Impl>();
  impl->kind = Kind::unix_socket;
  auto& acceptor = impl->local.emplace(io);
  boost::system::error_code ec;
  const asio::local::stream_protocol::endpoint endpoint(path);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(failure("bind unix socket", ec));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(failure("chmod unix socket", errno));
  return Bound{Listener(std::move(impl)), fmt::format("socket={}", path)};
}

}  // namespace

std::string Error::describe() const { return cause.empty() ? text : fmt::format("{}: {}", text, cause); }

std::string_view transport_label(Kind kind) { return kind == Kind::tcp ? "loopback" : "unix"; }

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Kind Listener::kind() const { return impl_->kind; }

std::optional<std::uint16_t> Listener::local_port() const {
  if (!impl_->tcp) return std::nullopt;
  boost::system::error_code ec;
  const auto endpoint = impl_->tcp->local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.port();
}

std::optional<std::string> Listener::socket_path() const {
  if (!impl_->local) return std::nullopt;
  boost::system::error_code ec;
  const auto endpoint = impl_->local->local_endpoint(ec);
  if (ec) return std::nullopt;
  std::string path = endpoint.path();
  // An unnamed socket, or one in the abstract namespace, has no path.
  if (path.empty() || path.front() == '\0') return std::nullopt;
  return path;
}

std::expected<void, Error> prepare_unix_path(const std::string& path) {
  if (path.size() >= kUnixPathLimit) {
    return std::unexpected(Error{fmt::format("unix socket path is {} bytes; platform limit is {} bytes including NUL",
                                             path.size(), kUnixPathLimit),
                                 {}});
  }
  const std::optional<std::string> parent = parent_of(path);
  if (!parent) return std::unexpected(Error{"unix socket path has no parent", {}});
  if (auto created = create_parents(*parent); !created) return created;

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(failure("inspect unix socket path", err));
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(Error{"refusing to replace a non-socket unix endpoint", {}});
  if (socket_is_served(path)) return std::unexpected(Error{"unix socket is already served by a live daemon", {}});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(failure("unlink stale unix socket", errno));
  return {};
}

std::expected<Bound, Error> bind(asio::io_context& io, const Listen& listen) {
  if (const Port* port = std::get_if<Port>(&listen)) return bind_tcp(io, port->port);
  return bind_unix(io, std::get<Socket>(listen).path);
}

}  // namespace listener
