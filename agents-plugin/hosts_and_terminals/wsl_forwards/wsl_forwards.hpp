// The WSL port forwards this process runs: per host a relay child and one
// further descriptor the application holds for it. Closing that descriptor
// asks the relay to end; at the exit every forward is taken out of the
// registry, asked, given a grace period, and killed when it keeps running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "agents-plugin/base/lazy/shared_map.hpp"

namespace wsl_forwards {

// A running forward. The registry owns the descriptors (-1: none) and the
// child, which it alone waits for.
struct Forward {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int held_fd = -1;     // the application's descriptor for the relay
  bool exited = false;  // the child's status is already known
};

// The process's forwards by host id; made empty on first use, kept to the end.
lazy::SharedMap<std::string, Forward>& registry();

struct CloseTimings {
  std::chrono::milliseconds grace{2000};  // from closing the held descriptor to SIGKILL
  std::chrono::milliseconds poll{50};
};

struct Closed {
  std::string host_id;
  bool killed = false;  // it outlived the grace period
  int status = 0;       // as waitpid gave it (0 when already known)
};

// Takes every forward out of `forwards` (left empty), then one after another:
// logs "host.wsl forward_closed host_id=", closes the held descriptor, waits
// up to the grace period for the child, kills and reaps it when it is still
// running, and closes its pipes.
std::vector<Closed> close_all(lazy::SharedMap<std::string, Forward>& forwards, const CloseTimings& timings = {});

}  // namespace wsl_forwards
