// Whose engine answers on a connected socket. A link must not hand the bearer
// token to a listener of another user (another local user could sit on a free
// slot port and take control of every agent), so before the upgrade request
// the link checks the listening side's owner: on loopback TCP the uid that
// /proc/net/tcp and /proc/net/tcp6 show for the engine's end of the
// connection (else for the port's listening socket), on a unix socket the
// peer's credentials (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"

namespace corrald_client {

// The uid owning the server end of the loopback TCP connection from
// `local_port` (ours) to `server_port` (the engine's), read from the given
// /proc/net tables (the parameters let a test feed its own texts); when no
// such connection is listed, the uid of the socket listening on
// `server_port`. Nothing when neither is listed or two entries disagree.
std::optional<uid_t> tcp_server_uid(std::string_view tcp_table, std::string_view tcp6_table,
                                    std::uint16_t local_port, std::uint16_t server_port);

// The uid of the process on the other end of the connected socket `fd`: for a
// TCP socket through /proc/net/tcp{,6}, for a unix socket through
// SO_PEERCRED. Nothing when it cannot be told.
std::optional<uid_t> peer_uid(int fd);

// Success when the other end of `fd` belongs to the effective uid of this
// process; else the error link_text::kNotOwned (cause: what was found).
std::expected<void, LinkError> check_listener_owner(int fd);

// Whether the socket listening on loopback `port` belongs to this process's
// effective user (false when it cannot be told): the link's owner check,
// made before a port is planned or an engine is attached. Asks the kernel's
// socket diagnostics of the calling thread's network namespace for the
// port's listeners (the namespace's /proc tables when it cannot be asked).
bool port_listener_ours(std::uint16_t port);

}  // namespace corrald_client
