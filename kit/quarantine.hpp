// Removal of the download quarantine attribute from program files the
// application copies and will start itself (macOS refuses or questions
// running a quarantined file). Elsewhere there is no such attribute.
#pragma once

#include <filesystem>
#include <string_view>

#include "kit/capture.hpp"
#include "kit/io_error.hpp"

namespace platform {

// The attribute macOS puts on downloaded files.
inline constexpr std::string_view kQuarantineAttribute = "com.apple.quarantine";

// The system's attribute tool.
inline constexpr std::string_view kXattrTool = "/usr/bin/xattr";

// Bounds of one run of the tool: it never hangs the caller.
inline subprocess::CaptureBudget quarantine_budget() {
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(10);
  budget.grace = std::chrono::milliseconds(250);
  budget.stdout_cap = 65536;
  budget.stderr_cap = 65536;
  return budget;
}

// Makes sure `path` no longer carries the quarantine attribute: success when
// it is gone or was never there. On macOS it runs the xattr tool (blocking,
// bounded by quarantine_budget); on Linux it succeeds and starts nothing.
// Logs nothing: the caller decides what a failure means.
kit::IoResult<> strip_quarantine(const std::filesystem::path& path);

// The macOS body with the tool and its bounds as parameters: runs
// `tool -d com.apple.quarantine <path>` (path as one argument, no shell) with
// LC_ALL=C through the spawn gate. A tool that cannot be started answers that
// error; one that overruns the budget a TimedOut error; a non-zero exit whose
// standard error says "No such xattr" is success; any other non-zero exit is
// an Other error "xattr -d com.apple.quarantine exited exit status: 1".
kit::IoResult<> strip_quarantine_with(std::string_view tool, const std::filesystem::path& path,
                                      const subprocess::CaptureBudget& budget = quarantine_budget());

}  // namespace platform
