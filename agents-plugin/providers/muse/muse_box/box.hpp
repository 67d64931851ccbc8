// Where an agent's Muse runs: this computer, or the remote host (its box) the
// agent's record names, with the shell every Muse permission operation of a
// box goes through.
//
// A target is resolved afresh from the stored records at every call, so a
// changed host assignment or Muse path takes effect at the next one. Every
// shell run blocks its thread for up to its deadline.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace store {
class WorkspaceCell;
}

namespace muse_box {

// Runs scripts on a box and builds its interactive commands. Implementations
// may be called from any thread.
class BoxShell {
 public:
  virtual ~BoxShell() = default;
  // The script's standard output as text, also when it exits with a non-zero
  // status; an error text when it could not be run to its end in `deadline`.
  virtual std::expected<std::string, std::string> run(std::string_view script,
                                                      std::chrono::milliseconds deadline) const = 0;
  // A pseudo-terminal command that runs `argv` (not empty) on the box.
  virtual transport::PtyCommand pty_command(const std::vector<std::string>& argv) const = 0;
};

// A host's shell over its SSH transport and control master.
class HostShell final : public BoxShell {
 public:
  HostShell(std::string alias, std::filesystem::path control_path)
      : transport_(transport::Transport::ssh(std::move(alias), std::move(control_path))) {}

  // host::run_remote_shell_within on the host.
  std::expected<std::string, std::string> run(std::string_view script,
                                              std::chrono::milliseconds deadline) const override;
  // The transport's interactive command (ssh -t through the master).
  transport::PtyCommand pty_command(const std::vector<std::string>& argv) const override;

  const transport::Transport& transport() const { return transport_; }
  friend bool operator==(const HostShell& a, const HostShell& b) { return a.transport_ == b.transport_; }

 private:
  transport::Transport transport_;  // always the Ssh form
};

// The agent runs on this computer.
struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};

// The agent runs on a host.
struct Remote {
  std::string host_id;
  std::optional<std::string> muse_path;  // the host's recorded Muse program
  std::optional<std::string> clone_dir;  // <remoteBaseRoot>/clones/<project>/<agent>; none without a base root
  HostShell shell;
  friend bool operator==(const Remote&, const Remote&) = default;
};

using Target = std::variant<Local, Remote>;

// The box of agent `agent_id`: Local when no agent has that id or the agent
// has no host. Errors: "host not found" (the agent names a host without a
// record), or why the host's control socket path could not be prepared. The
// workspace mutex is held only while the records are copied.
std::expected<Target, std::string> target_for(store::WorkspaceCell& workspace, std::string_view agent_id);

}  // namespace muse_box
