// The origin address in the form a provisioned host uses: its push key is
// registered with the git hosting service under the service's own SSH host
// name, so an https address or an SSH configuration alias of a known service
// becomes "git@<service>:<path>". Pure text, shared by the remote launch, the
// remote spares and the host commands.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/host/probe.hpp"

namespace host {

// The SSH host names of the public git hosting services this build knows.
inline constexpr std::array<std::string_view, 3> kKnownGitHosts = {kGitHost, "gitlab.com", "bitbucket.org"};

// A known service name, or a known name followed by "-" and anything (an alias
// such as "<service>-work"), gives the service name; any other name is
// returned unchanged.
std::string canonical_git_host(std::string_view name);

struct HostPort {
  std::string host;
  std::optional<std::string> port;  // any non-empty text after the separating ":"
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "[addr]:port" and "[addr]" keep the brackets in the host; other text is cut
// at its last ":". A trailing ":" gives no port.
HostPort split_host_port(std::string_view text);

}  // namespace host

namespace remote_seed {

// https and http addresses without a port, ssh:// addresses without a port and
// short forms whose host is a known service (or its alias) become
// "git@<canonical host>:<path>"; an ssh:// address with a port keeps it with the
// canonical host. An http(s) address with a port keeps its scheme, host, port
// and path. A local path and any other short form are returned trimmed and
// unchanged. None for an empty address and for an http(s) or ssh:// address
// without a path.
//
// The user information of an http(s) address ("user:token@") is dropped, and
// the password of an ssh:// user: no credential of this computer reaches a
// host. The host then authenticates with its own means: its push key or SSH
// configuration for the short form, its own git credentials for an https
// address with a port.
std::optional<std::string> normalize_origin_url(std::string_view address);

}  // namespace remote_seed
