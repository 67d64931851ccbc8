// One supervisor cycle of a remote host's primary client: the host's
// records, its SSH connection facts, the remote ensure (handed in by the
// install side: it makes the right engine build run on the host and reports
// its token), the SSH forward of the engine's unix socket (repaired once),
// the link with its hello, the host's store hand-off, serving the link and
// the end-of-link report.
//
// Contract: runs on the host client's supervisor thread; `RemoteSide` is
// called from there only. The stopped flag is read after the ensure, after
// the forward and after the link is opened.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace corrald_client {

// A host's SSH connection facts.
using HostConn = transport::HostConn;

// A host whose engine runs the right build: its token.
struct RemoteEnsured {
  std::string token;
};

// The running store hand-off of a host; dropping it stops the hand-off.
class HostSyncHandle {
 public:
  virtual ~HostSyncHandle() = default;
};

// What the remote cycle is given from outside (the store, the host
// transport, the install side's remote ensure, the retention setting).
class RemoteSide {
 public:
  virtual ~RemoteSide() = default;
  // The user's workspace read afresh.
  virtual std::expected<workspace::Workspace, std::string> reload_workspace() = 0;
  // The host's connection facts; none for a host not reached over SSH.
  virtual std::expected<std::optional<HostConn>, std::string> host_conn(const workspace::Host& host) = 0;
  // The remote ensure: platform, build, ensure script, push, its own log
  // lines; the failure's reason word.
  virtual std::expected<RemoteEnsured, std::string> ensure(const workspace::Host& host, const HostConn& conn) = 0;
  // The transcript retention setting on the host; never fails.
  virtual void enforce_retention(const HostConn& /*conn*/) {}
  // The ControlMaster's "forward" or "cancel" of `local` to `remote`.
  virtual std::expected<void, std::string> control_op(const HostConn& conn, std::string_view op,
                                                      const std::string& local, const std::string& remote) = 0;
  // Starts the host's store hand-off; may give nothing.
  virtual std::unique_ptr<HostSyncHandle> start_host_sync(const ClientPtr& /*client*/, const Endpoint& /*endpoint*/,
                                                          const std::string& /*token*/) {
    return nullptr;
  }
};

// A test connection to the unix stream socket at `path`: true when it
// connected (the connection is closed at once).
bool unix_socket_connects(const std::string& path);

// The engine's socket on the host: <base root>/runtime/corrald.sock.
std::string remote_socket_path(std::string_view base_root);

// Makes the forward of `local` to `remote` answer, repairing it once:
// "forwardFailed" with the error's text.
std::expected<void, CycleFailure> repair_forward(RemoteSide& side, const HostConn& conn, const std::string& local,
                                                 const std::string& remote);

// One remote cycle: success after a served link (or when the client was
// found stopped), else the failure ("launchFailed", "forwardFailed",
// "connectFailed").
CycleResult remote_cycle(const ClientPtr& client, RemoteSide& side, EngineServices& services);

}  // namespace corrald_client
