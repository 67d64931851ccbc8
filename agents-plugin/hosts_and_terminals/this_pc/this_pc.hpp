// This PC on Windows is the application's own WSL distribution: its name, the
// data root of the box derived from a clone path, and running a script in
// the box through the WSL transport.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace this_pc {

// The distribution's name: "Vantory", whether or not VANTORY_DEV_DISTRO is set.
std::string distro_name();

// The box root of a clone path ".../<root>/clones/<project>/<agent>" (either
// slash): none for a path that is not UTF-8, has fewer than four pieces, no
// "clones" third from the end, an empty last or second-last piece, an empty
// root, or a root on a Windows drive seen from WSL ("/mnt/...").
std::optional<std::string> box_root_from_clone(std::string_view clone_path);

}  // namespace this_pc

namespace this_pc_io {

struct ExecOutput {
  std::string stdout_bytes;
  bool exited_normally = false;
  std::uint8_t exit_code = 0;
};

class DistroExec {
 public:
  virtual ~DistroExec() = default;
  virtual std::expected<ExecOutput, std::string> exec(std::string_view script, std::string_view stdin_bytes) = 0;
};

// `bash -c 'cd "$HOME" 2>/dev/null || cd /; <script>'` through the transport
// (normally its WSL form), 1800 s budget. Errors: "remote seed requires an
// SSH transport" for a transport without commands, the run's own texts.
class WslExec final : public DistroExec {
 public:
  explicit WslExec(const transport::Transport& transport) : transport_(transport) {}
  std::expected<ExecOutput, std::string> exec(std::string_view script, std::string_view stdin_bytes) override;

 private:
  const transport::Transport& transport_;
};

}  // namespace this_pc_io
