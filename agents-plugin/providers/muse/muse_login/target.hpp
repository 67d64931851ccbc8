// Where a Codex or Muse sign-in runs: this computer, a remote host (its id
// and its SSH transport) or this PC's WSL distribution.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace muse_login {

struct SignInTarget {
  struct Local {};
  struct Remote {
    std::string host_id;
    transport::Transport transport;
  };
  struct ThisPc {
    transport::Transport transport;
  };
  std::variant<Local, Remote, ThisPc> where;

  // "local", "remote" or "thisPc", as log lines name the places.
  std::string_view place() const;
  bool remote() const { return std::holds_alternative<Remote>(where); }
  // The transport of a remote host or of the distribution; none here.
  const transport::Transport* transport() const;
};

}  // namespace muse_login
