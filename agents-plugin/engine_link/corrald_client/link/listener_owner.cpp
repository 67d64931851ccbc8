#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kit/posix_file.hpp"

namespace corrald_client {
namespace {

// One row of a /proc/net/tcp table: ports of both ends, state, uid.
struct OwnerRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  uid_t uid = 0;
};

constexpr unsigned kTcpListen = 0x0A;

std::optional<std::uint16_t> owner_port_of(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = address.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc{} || end != hex.data() + hex.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<OwnerRow> owner_rows(std::string_view table) {
  std::vector<OwnerRow> rows;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 8) continue;
    const auto local = owner_port_of(f[1]);
    const auto remote = owner_port_of(f[2]);
    unsigned state = 0;
    unsigned long uid = 0;
    if (!local || !remote) continue;
    if (std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16).ec != std::errc{}) continue;
    if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ec != std::errc{}) continue;
    rows.push_back(OwnerRow{*local, *remote, state, static_cast<uid_t>(uid)});
  }
  return rows;
}

// A socket table's text; empty when it cannot be read.
std::string owner_read_file(const char* path) { return kit::read_regular_file(path).value_or(std::string()); }

std::optional<uid_t> owner_single(const std::set<uid_t>& uids) {
  if (uids.size() != 1) return std::nullopt;
  return *uids.begin();
}

}  // namespace

std::optional<uid_t> tcp_server_uid(std::string_view tcp_table, std::string_view tcp6_table,
                                    std::uint16_t local_port, std::uint16_t server_port) {
  std::set<uid_t> connection;
  std::set<uid_t> listening;
  for (const auto table : {tcp_table, tcp6_table}) {
    for (const auto& row : owner_rows(table)) {
      if (row.local_port != server_port) continue;
      if (row.state == kTcpListen) {
        listening.insert(row.uid);
      } else if (row.remote_port == local_port) {
        connection.insert(row.uid);
      }
    }
  }
  // The engine's end of this very connection names the listener's owner even
  // when the listener has been replaced since.
  if (!connection.empty()) return owner_single(connection);
  return owner_single(listening);
}

std::optional<uid_t> peer_uid(int fd) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  if (peer.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
  }
  sockaddr_storage self{};
  socklen_t self_len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) return std::nullopt;
  auto port_of = [](const sockaddr_storage& a) -> std::optional<std::uint16_t> {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return std::nullopt;
  };
  const auto local_port = port_of(self);
  const auto server_port = port_of(peer);
  if (!local_port || !server_port) return std::nullopt;
  // thread-self: the tables of the network namespace the socket was made in
  // (this thread's); /proc/net is the namespace of the process's first thread.
  return tcp_server_uid(owner_read_file("/proc/thread-self/net/tcp"), owner_read_file("/proc/thread-self/net/tcp6"),
                        *local_port, *server_port);
}

std::expected<void, LinkError> check_listener_owner(int fd) {
  const uid_t self = ::geteuid();
  const auto owner = peer_uid(fd);
  if (!owner) return std::unexpected(LinkError{std::string(link_text::kNotOwned), "owner unknown"});
  if (*owner != self) {
    return std::unexpected(LinkError{std::string(link_text::kNotOwned), fmt::format("uid {}", *owner)});
  }
  return {};
}

bool port_listener_ours(std::uint16_t port) {
  // thread-self: the tables of this thread's network namespace.
  const auto uid = tcp_server_uid(owner_read_file("/proc/thread-self/net/tcp"),
                                  owner_read_file("/proc/thread-self/net/tcp6"), 0, port);
  return uid && *uid == ::geteuid();
}

}  // namespace corrald_client
