/*
 * Ends a sign-in, killing before waiting so the wait can finish.
 */
#include "agents-plugin/hosts_and_terminals/host/login_session.hpp"

#include <utility>

namespace host {

void kill_login(HostLoginSession session) {
  session.child.killer().kill();
  (void)session.child.wait();
}

}  // namespace host
