#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// The uids of the TCP sockets of `family` listening on `port` in this
// thread's network namespace, asked of the kernel's socket diagnostics: it
// walks only the listening sockets, where the /proc tables walk every
// connection of the machine. None when the query cannot be made.
std::optional<std::set<uid_t>> owner_diag_listeners(std::uint8_t family, std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.diag.sdiag_family = family;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  request.diag.idiag_states = 1u << TCP_LISTEN;
  request.diag.id.idiag_sport = htons(port);
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    ::close(fd);
    return std::nullopt;
  }
  std::set<uid_t> uids;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    int left = static_cast<int>(n);
    // the C library's netlink macros compare the header's unsigned length with an int
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return uids;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Older kernels may not filter by port; the port is checked here too.
      if (ntohs(msg->id.idiag_sport) == port && msg->idiag_state == TCP_LISTEN) uids.insert(msg->idiag_uid);
    }
#pragma GCC diagnostic pop
  }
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
  const auto v4 = owner_diag_listeners(AF_INET, port);
  const auto v6 = v4 ? owner_diag_listeners(AF_INET6, port) : std::nullopt;
  if (v4 && v6) {
    std::set<uid_t> uids = *v4;
    uids.insert(v6->begin(), v6->end());
    const auto uid = owner_single(uids);
    return uid && *uid == ::geteuid();
  }
  // thread-self: the tables of this thread's network namespace.
  const auto uid = tcp_server_uid(owner_read_file("/proc/thread-self/net/tcp"),
                                  owner_read_file("/proc/thread-self/net/tcp6"), 0, port);
  return uid && *uid == ::geteuid();
}

}  // namespace corrald_client
