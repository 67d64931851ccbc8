/*
 * Each command is a read-modify-write of the shared workspace file under a lock file. The commands
 * supply a lambda that edits the document, while locked_update takes the lock, picks the base
 * document, writes it and stores it in ShellState. Memory is updated last, so a failure at any
 * earlier step leaves ShellState as it was.
 */
#include "app/shell_state/settings_commands.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/log_safe/log_safe.hpp"
#include "kit/spawn_gate.hpp"

namespace shell_state {
namespace {

std::unexpected<std::string> save_failed(std::string_view err) {
  spawn_gate::log_line("[vantory] ERROR shell.workspace-save-failed err=" + std::string(err));
  return std::unexpected(std::string(kSaveFailed));
}

}  // namespace

Answer locked_update(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                     const std::function<void(ShellWorkspace&)>& change) {
  if (!data_dir) return save_failed(data_dir.error().describe());
  const std::filesystem::path path = *data_dir / kFileName;
  // Held until the function returns on whichever path, so the lock also covers state.store below.
  auto lock = acquire(lock_path_of(path));
  if (!lock) {
    spawn_gate::log_line(
        fmt::format("[vantory] ERROR shell.lock acquire_failed kind={}", kit::kind_name(lock.error().kind)));
    return std::unexpected(std::string(kSaveFailed));
  }
  const ShellWorkspace snapshot = state.snapshot();
  // Memory stays the base when the read gives NoDocument (missing, not UTF-8 or unparsable file);
  // the write then replaces whatever was there.
  ShellWorkspace base = snapshot;
  FileRead read = read_shell_file(path);
  // Stops before the write, so a file whose content could not be read is not overwritten from
  // memory.
  if (const auto* error = std::get_if<kit::IoError>(&read)) {
    spawn_gate::log_line(fmt::format("[vantory] WARN shell.lock refresh_failed kind={}", kit::kind_name(error->kind)));
    return std::unexpected(std::string(kUnreadable));
  }
  // The file replaces memory as a whole, with no merge by field, and `change` then edits that
  // copy.
  if (auto* doc = std::get_if<ShellWorkspace>(&read)) {
    if (!(*doc == snapshot)) spawn_gate::log_line("[vantory] INFO shell.lock adopted_peer_change");
    base = std::move(*doc);
  }
  change(base);
  if (auto written = write_shell_workspace_atomic(path, base); !written) return save_failed(written.error().describe());
  state.store(std::move(base));
  return {};
}

Answer set_close_to_tray(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                         std::string_view caller, bool enabled) {
  // Tested before locked_update, so a refused call creates no lock file. The match is exact:
  // "Main" is refused.
  if (caller != "main") {
    spawn_gate::log_line("[vantory] WARN shell.close-to-tray refused=1 caller=" + shell::log_safe(caller));
    return std::unexpected(
        fmt::format("shell_set_close_to_tray not allowed from webview '{}': main window only", caller));
  }
  auto done = locked_update(data_dir, state, [&](ShellWorkspace& doc) { doc.windows.close_to_tray = enabled; });
  if (done) spawn_gate::log_line(fmt::format("[vantory] INFO shell.close-to-tray enabled={}", enabled));
  return done;
}

Answer set_last_active_app(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                           const std::string& app_id) {
  auto done = locked_update(data_dir, state, [&](ShellWorkspace& doc) { doc.last_active_app = app_id; });
  if (done) spawn_gate::log_line("[vantory] INFO shell.last-active app=" + shell::log_safe(app_id));
  return done;
}

Answer set_app_enabled(const kit::DirResult<std::filesystem::path>& data_dir, ShellState& state,
                       const std::string& app_id, bool enabled) {
  // The three arguments select the overload that edits a ShellWorkspace, not this four-argument
  // command.
  auto done = locked_update(data_dir, state, [&](ShellWorkspace& doc) { shell_state::set_app_enabled(doc, app_id, enabled); });
  if (done) spawn_gate::log_line(fmt::format("[vantory] INFO shell.app-enabled app={} enabled={}", shell::log_safe(app_id), enabled));
  return done;
}

}  // namespace shell_state
