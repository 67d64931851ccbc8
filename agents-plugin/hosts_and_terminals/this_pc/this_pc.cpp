/*
 * Derives a box's data root from the shape of a clone path, and runs shell scripts in the box
 * through a transport. The path work is pure text and touches no file system. Running a script
 * separates failure to run it, returned as an error, from a script that ran and exited non-zero,
 * returned as output.
 */
#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"

#include <chrono>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "names/names.hpp"

namespace this_pc {

// VANTORY_DEV_DISTRO only selects the default, which is the same name.
std::string distro_name() { return "Vantory"; }

std::optional<std::string> box_root_from_clone(std::string_view clone_path) {
  if (!vantory_names::is_valid_utf8(clone_path)) return std::nullopt;
  std::string path(clone_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string_view> pieces;
  std::string_view rest(path);
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash this takes all that remains, so the last piece is stored before the
    // loop ends; a trailing slash leaves it empty.
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::size_t n = pieces.size();
  if (n < 4 || pieces[n - 3] != "clones" || pieces[n - 1].empty() || pieces[n - 2].empty()) return std::nullopt;
  std::string root;
  // Joins all but the last three pieces. "/clones/web/agent-1" splits into "", "clones", "web",
  // "agent-1", which leaves an empty root.
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (i > 0) root += '/';
    root += pieces[i];
  }
  if (root.empty()) return std::nullopt;
  if (root.size() > 4 && root.starts_with("/mnt/")) return std::nullopt;
  return root;
}

}  // namespace this_pc

namespace this_pc_io {

std::expected<ExecOutput, std::string> WslExec::exec(std::string_view script, std::string_view stdin_bytes) {
  std::string text = "cd \"$HOME\" 2>/dev/null || cd /; ";
  text += script;
  auto command = transport_.command({"bash", "-c", text});
  if (!command) return std::unexpected(std::string("remote seed requires an SSH transport"));
  auto run = transport::run_with_budget(*command, stdin_bytes, transport::remote_budget(std::chrono::seconds(1800)),
                                        "this PC exec");
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->stdout_truncated) return std::unexpected(subprocess::StdoutTruncated{run->stdout_bytes.size()}.message());
  ExecOutput out;
  out.stdout_bytes = std::move(run->stdout_bytes);
  const auto code = run->status.code();
  // Without an exit code, exit_code is 0 as well, so callers must look at exited_normally before
  // reading 0 as success.
  out.exited_normally = code.has_value();
  out.exit_code = code ? static_cast<std::uint8_t>(*code) : 0;
  return out;
}

}  // namespace this_pc_io
