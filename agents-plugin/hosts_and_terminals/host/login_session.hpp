// A link sign-in waiting on a host: the hidden terminal its sign-in program
// runs in (after the link was read), the writer the code is typed into and
// the program. The host commands keep at most one per host.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kit/pty/pty.hpp"

namespace host {

struct HostLoginSession {
  kit::pty::Pair master;   // clones readers
  kit::pty::Writer writer;
  kit::pty::Child child;   // waited for; killers cloned from it
};

// The pending sign-ins by host id ("login sessions lock"; a leaf).
struct HostLogins {
  std::mutex mutex;
  std::map<std::string, HostLoginSession, std::less<>> sessions;
};

// Kills the sign-in program, waits for it (errors of both ignored) and
// releases the terminal.
void kill_login(HostLoginSession session);

}  // namespace host
