#include "kit/quarantine.hpp"

#include <fmt/format.h>

#include "kit/utf8.hpp"

namespace platform {

kit::IoResult<> strip_quarantine_with(std::string_view tool, const std::filesystem::path& path,
                                      const subprocess::CaptureBudget& budget) {
  spawn_gate::Command command = spawn_gate::command(tool);
  command.env("LC_ALL", "C").args({"-d", kQuarantineAttribute}).arg(path.native());
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) {
    if (run.error().kind == subprocess::CaptureError::Kind::TimedOut) {
      return std::unexpected(kit::IoError{kit::IoKind::TimedOut, 0, fmt::format("xattr -d {} timed out", kQuarantineAttribute)});
    }
    return std::unexpected(std::move(run.error().error));
  }
  if (run->status.success()) return {};
  if (kit::lossy_utf8(run->stderr_bytes).find("No such xattr") != std::string::npos) return {};
  return std::unexpected(kit::IoError{kit::IoKind::Other, 0,
                                      fmt::format("xattr -d {} exited {}", kQuarantineAttribute, run->status.describe())});
}

kit::IoResult<> strip_quarantine(const std::filesystem::path& path) {
#if defined(__APPLE__)
  return strip_quarantine_with(kXattrTool, path);
#else
  (void)path;
  return {};
#endif
}

}  // namespace platform
