/*
 * Takes one pass of a remote host's client, from a fresh read of the workspace to the end of its
 * link. remote_cycle looks the host up by id, has RemoteSide ensure the engine, gets the local
 * socket to answer through repair_forward, then connects, sends the hello and blocks in
 * serve_link. The order matters: the token comes out of the ensure, and the connection goes
 * through the forwarded socket. Failures come back as a CycleFailure whose reason word names the
 * stage, while a stop seen between steps returns success.
 */
#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {

namespace {

namespace fs = std::filesystem;


std::expected<void, CycleFailure> rc_forward_failed(std::string text) {
  return std::unexpected(CycleFailure{"forwardFailed", std::move(text)});
}

// A path that is already gone counts as removed, since fs::remove sets no error for a missing
// file; the repair can therefore call this whether or not the cancel took the socket away.
std::expected<void, CycleFailure> rc_remove(const std::string& local) {
  std::error_code ec;
  fs::remove(local, ec);
  if (ec) return rc_forward_failed(fmt::format("remove stale corrald socket {}: {}", local, ec.message()));
  return {};
}

CycleResult rc_launch_failed(std::string text) { return std::unexpected(CycleFailure{"launchFailed", std::move(text)}); }

}  // namespace

bool unix_socket_connects(const std::string& path) {
  sockaddr_un addr{};
  // The strict bound keeps one byte for the terminating zero that `addr{}` provides: with a
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string remote_socket_path(std::string_view base_root) {
  return (fs::path(base_root) / "runtime" / "corrald.sock").string();
}

std::expected<void, CycleFailure> repair_forward(RemoteSide& side, const HostConn& conn, const std::string& local,
                                                 const std::string& remote) {
  const fs::path dir = fs::path(local).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return rc_forward_failed(fmt::format("create ControlMaster socket dir {}: {}", dir.string(), ec.message()));
  // symlink_status does not follow links, so a dangling symlink at `local` also counts as present
  // and is removed before the forward.
  if (fs::exists(fs::symlink_status(local, ec))) {
    // A forward left from before that still answers is reused, with no control_op call at all.
    if (unix_socket_connects(local)) return {};
    if (auto r = rc_remove(local); !r) return r;
  }
  if (auto r = side.control_op(conn, "forward", local, remote); !r) return rc_forward_failed(r.error());
  // A "forward" that reports success is not taken as proof; only a connection to `local` ends the
  // step.
  if (unix_socket_connects(local)) return {};
  // Repair once: cancel, remove, forward again, test again.
  (void)side.control_op(conn, "cancel", local, remote);
  if (auto r = rc_remove(local); !r) return r;
  if (auto r = side.control_op(conn, "forward", local, remote); !r) {
    return rc_forward_failed("re-create the corrald socket forward: " + r.error());
  }
  if (!unix_socket_connects(local)) return rc_forward_failed("corrald socket forward does not connect after one repair");
  enginelog::warn("forward_repaired", fmt::format("host={}", enginelog::value(conn.id)));
  return {};
}

CycleResult remote_cycle(const ClientPtr& client, RemoteSide& side, EngineServices& services) {
  const auto* remote = std::get_if<Endpoint::Remote>(&client->endpoint.where);
  if (!remote) return rc_launch_failed("not a remote endpoint");
  const auto stopped = [&] { return client->stopped.load(std::memory_order_acquire); };

  auto ws = side.reload_workspace();
  if (!ws) return rc_launch_failed(ws.error());
  // Points into `ws`, which therefore has to stay alive and unchanged for the rest of the cycle.
  const workspace::Host* host = nullptr;
  for (const workspace::Host& h : ws->hosts) {
    if (h.id == remote->host_id) {
      host = &h;
      break;
    }
  }
  if (!host) return rc_launch_failed("remote host record unavailable");
  auto conn = side.host_conn(*host);
  if (!conn) return rc_launch_failed(conn.error());
  // Two layers: the outer error was a failed lookup, the empty optional here is a host not reached
  // over SSH.
  if (!*conn) return rc_launch_failed("remote corrald requires SSH transport");

  auto ensured = side.ensure(*host, **conn);
  if (!ensured) return rc_launch_failed(ensured.error());
  if (!host->remote_base_root) return rc_launch_failed("remoteBaseRootMissing");
  const std::string remote_socket = remote_socket_path(*host->remote_base_root);
  side.enforce_retention(**conn);
  if (stopped()) return {};

  if (auto r = repair_forward(side, **conn, remote->socket_path, remote_socket); !r) {
    return std::unexpected(r.error());
  }
  auto cancel = [&] { (void)side.control_op(**conn, "cancel", remote->socket_path, remote_socket); };
  if (stopped()) {
    cancel();
    return {};
  }
  // The new link's welcome decides the stale retirement afresh.
  client->update_pending.store(false, std::memory_order_release);

  auto io = CorraldIo::connect(client->endpoint, ensured->token, services.link_options);
  if (!io) return std::unexpected(CycleFailure{"connectFailed", io.error().describe()});
  const std::shared_ptr<CorraldIo> link = std::move(*io);
  if (stopped()) {
    link->close();
    cancel();
    return {};
  }
  client->set_link(link);
  if (auto hello = client->send_here(std::nullopt, main_hello()); !hello) {
    return std::unexpected(CycleFailure{"connectFailed", hello.error()});
  }
  std::unique_ptr<HostSyncHandle> sync = side.start_host_sync(client, client->endpoint, ensured->token);
  serve_link(client, *link, services);
  // The hand-off is dropped before the loss is handled, so it no longer runs when the client
  // reports the end of the link. `sync` may be null, and then this does nothing.
  sync.reset();
  client->handle_link_loss();
  return {};
}

}  // namespace corrald_client
