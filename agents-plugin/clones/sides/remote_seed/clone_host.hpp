// The machine that holds remote clones, as seeding and the remote close path
// reach it: run a script, run a command with bytes on standard input, copy
// listed files or a whole tree up. SshCloneHost does it over a host's SSH
// transport with bash and rsync through the host's control master. Each
// operation starts one child and blocks until it ends within its budget.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace remote_seed {

struct ScriptOutput {
  std::string out;
  std::string stderr_detail;
};

class CloneHost {
 public:
  virtual ~CloneHost() = default;
  virtual std::expected<host::RemoteShellResult, std::string> run_status(std::string_view script) const = 0;
  virtual std::expected<ScriptOutput, std::string> run_script(std::string_view script) const = 0;
  virtual std::expected<std::string, std::string> run_with_stdin(std::string_view command,
                                                                 std::string_view input) const = 0;
  virtual std::expected<void, std::string> copy_up(const std::filesystem::path& root,
                                                   const std::vector<std::string>& rels,
                                                   std::string_view remote_dir) const = 0;
  virtual std::expected<void, std::string> copy_tree_up(const std::filesystem::path& folder,
                                                        std::string_view remote_dir) const = 0;
};

class SshCloneHost final : public CloneHost {
 public:
  explicit SshCloneHost(transport::Transport transport) : transport_(std::move(transport)) {}
  std::expected<host::RemoteShellResult, std::string> run_status(std::string_view script) const override;
  std::expected<ScriptOutput, std::string> run_script(std::string_view script) const override;
  // `bash -c <command>` within 120 s; the output whatever the exit (255:
  // "host is unreachable over SSH").
  std::expected<std::string, std::string> run_with_stdin(std::string_view command,
                                                         std::string_view input) const override;
  // rsync -az --ignore-times --files-from=- of the rels that may go into a
  // file list (each sent, whatever its size and time); nothing runs when
  // none remain.
  std::expected<void, std::string> copy_up(const std::filesystem::path& root, const std::vector<std::string>& rels,
                                           std::string_view remote_dir) const override;
  // rsync -az of the whole folder but the generated folders and the
  // repositories' config files (repository_config_excludes).
  std::expected<void, std::string> copy_tree_up(const std::filesystem::path& folder,
                                                std::string_view remote_dir) const override;
  const transport::Transport& transport() const { return transport_; }

 private:
  transport::Transport transport_;
};

// The paths an rsync file list may carry, in order (unsafe ones and those
// with a line break dropped and their counts logged).
std::vector<std::string> filter_copy_relpaths(const std::vector<std::string>& rels);

// Copies the promotable rels (no ".git" component in any letter case) from
// the remote clone down into `local`.
std::expected<void, std::string> rsync_promote_down(const SshCloneHost& host, std::string_view remote_clone,
                                                    const std::filesystem::path& local,
                                                    const std::vector<std::string>& rels);

}  // namespace remote_seed
