// A host runner for this computer: the script runs as `sh -c <script>`
// through the kit's bounded child runs (spawn gate, deadline, output caps).
// It stands where run_over_ssh goes for a host, with the same contract: the
// script's output and exit status whatever the status, or an error text
// when it could not be run.
#pragma once

#include <chrono>
#include <cstddef>

#include "agents-plugin/providers/claude/remote_settings/store.hpp"

namespace remote_settings {

struct LocalShellOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // the settings scripts' budget
  std::chrono::milliseconds grace{std::chrono::seconds(2)};
  // Standard output beyond this is cut and the rest of the answer is what
  // was kept (the prefetch treats a cut answer as unusable from there on).
  std::size_t stdout_cap = std::size_t{64} << 20;
  std::size_t stderr_cap = std::size_t{64} << 10;
};

// Errors: "failed to start local shell: <error>", "local shell timed out
// after <n>s", "local shell failed: <error>".
HostRunner local_shell_runner(LocalShellOptions options);
HostRunner local_shell_runner();

}  // namespace remote_settings
