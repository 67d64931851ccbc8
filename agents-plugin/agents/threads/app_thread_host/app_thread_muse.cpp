// The application thread host's Muse operations: the default permission
// profile on the agent's machine, and the rewrite that makes the agent's
// running session take a new profile, confirmed by the session's journal.
#include <chrono>
#include <filesystem>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/muse/muse_box/box.hpp"
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "agents-plugin/providers/muse/muse_permission/rewrite.hpp"
#include "engine/history/muse_journal.hpp"
#include "kit/spawn_gate.hpp"

namespace thread_gate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoWorkspace = "noWorkspace";
constexpr std::string_view kHarnessNotInstalled = "harnessNotInstalled";
// How often the journal is read while Muse rewrites the session.
constexpr std::chrono::milliseconds kLocalPoll{100};
// Four times the local interval, because a read here is a probe through the host's shell instead
// of a look at a file on this machine.
constexpr std::chrono::milliseconds kRemotePoll{400};

// Starts Muse on the agent's host in a pseudo-terminal, resumed on the session with the new
// profile, and leaves rewrite_in_pty to watch the journal through the reader. Without a known Muse
// binary or clone folder it returns a code before anything runs.
TextResult mu_rewrite_remote(const muse_box::Remote& remote, std::string_view session_id, std::string_view profile) {
  if (!remote.muse_path) return std::unexpected(std::string(kHarnessNotInstalled));
  if (!remote.clone_dir) return std::unexpected(std::string(kNoWorkspace));
  const std::string id(session_id);
  // Read before Muse starts, so that a commit already in the journal can be told from the new one.
  // The strict probe turns a failed read into an error here; taking it as epoch 0 would make an
  // old commit look new.
  auto before = muse_box::muse_journal_probe_remote_strict(remote.shell, id);
  if (!before) return std::unexpected(std::move(before.error()));
  // The && chain keeps Muse from starting in the wrong folder when cd fails, and exec lets Muse
  // take the shell's place in the terminal.
  std::string script = fmt::format("cd {} && export TERM=xterm-256color MUSE_NO_AUTO_UPDATE=1 && exec {}",
                                   transport::shell_quote(*remote.clone_dir), transport::shell_quote(*remote.muse_path));
  // The whole script is one string that bash parses again, so each argument is quoted by itself.
  for (const std::string& arg : muse_permission::resume_args(profile, session_id)) {
    script += ' ';
    script += transport::shell_quote(arg);
  }
  spawn_gate::Command command = remote.shell.pty_command({"bash", "-lc", script});
  // The reader owns copies of the shell and the id. A failed probe reads as no commit yet, so one
  // lost connection during the polling is not an error by itself.
  const muse_permission::CommitReader reader = [shell = remote.shell, id]() -> std::optional<muse_permission::Committed> {
    auto read = muse_box::muse_journal_probe_remote(shell, id);
    return read ? *read : std::nullopt;
  };
  return muse_permission::rewrite_in_pty(std::move(command), reader, profile, *before ? (*before)->epoch : 0,
                                         kRemotePoll);
}

// The same rewrite on this machine. It refuses to start when the agent's folder or the session's
// journal cannot be found, since without a journal nothing could confirm the new profile.
TextResult mu_rewrite_local(agents_plugin::AppState& state, std::string_view agent_id, std::string_view session_id,
                            std::string_view profile) {
  const std::optional<fs::path> cwd = gui::agent_cwd(state, agent_id);
  if (!cwd) return std::unexpected(std::string(kNoWorkspace));
  const std::optional<fs::path> root = muse_permission::data_root();
  if (!root || !muse_journal::session_journal(*root, session_id)) {
    return std::unexpected(std::string(muse_box::kNoJournalCode));
  }
  const std::string id(session_id);
  // The journal is looked up again on each read instead of keeping the path found above; if it is
  // gone, the read counts as no commit.
  const muse_permission::CommitReader reader = [root = *root, id]() -> std::optional<muse_permission::Committed> {
    const auto journal = muse_journal::session_journal(root, id);
    if (!journal) return std::nullopt;
    return muse_permission::last_committed(*journal);
  };
  // Must come before the rewrite starts. A journal with no commit gives epoch 0 below.
  const std::optional<muse_permission::Committed> before = reader();
  spawn_gate::Command command = spawn_gate::command(muse_permission::muse_program());
  command.args(muse_permission::resume_args(profile, session_id));
  command.current_dir(cwd->string());
  command.env("TERM", "xterm-256color");
  command.env("MUSE_NO_AUTO_UPDATE", "1");
  return muse_permission::rewrite_in_pty(std::move(command), reader, profile, before ? before->epoch : 0, kLocalPoll);
}

}  // namespace

// Sets the default profile where the agent runs and, on this machine, returns the one it replaced;
// nullopt as input stands for no profile.
std::expected<std::optional<std::string>, std::string> write_muse_default_profile(
    agents_plugin::AppState& state, std::string_view agent_id, const std::optional<std::string>& profile) {
  auto target = muse_box::target_for(state.store().workspace, agent_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (const auto* remote = std::get_if<muse_box::Remote>(&*target)) {
    // Writing the default goes on without a recorded binary path, using the plain name "muse",
    // whereas rewriting a session stops in that case.
    const muse_box::RemoteMuse muse(remote->shell, remote->host_id, remote->muse_path.value_or("muse"));
    return muse.write_profile(profile);
  }
  auto dir = muse_config::settings_dir(false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Read before the write because this value is the result. If the read fails, the settings are
  // left as they were.
  auto previous = muse_config::read_profile(*dir);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (auto written = muse_config::write_profile(*dir, profile); !written) return std::unexpected(written.error());
  return previous;
}

std::expected<std::optional<std::string>, std::string> AppThreadHost::write_muse_profile(std::string_view agent_id,
                                                                                         std::string_view profile) {
  // An empty text from the caller means no profile, not a profile with an empty name.
  return write_muse_default_profile(state_, agent_id,
                                    profile.empty() ? std::nullopt : std::optional<std::string>(profile));
}

TextResult AppThreadHost::rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                               std::string_view profile) {
  auto target = muse_box::target_for(state_.store().workspace, agent_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (const auto* remote = std::get_if<muse_box::Remote>(&*target)) {
    return mu_rewrite_remote(*remote, session_id, profile);
  }
  return mu_rewrite_local(state_, agent_id, session_id, profile);
}

}  // namespace thread_gate
