// The marker bridge: the state of every remote agent published as files
// under the marker root for a marker reader outside the application: a
// marker file while the agent works or waits, a pending file while it waits
// for the user, an empty done event each time it finishes a turn. The
// application never reads them back.
//
// The default root "/tmp/tarnhook" is shared by every account: files are
// written only when the root and its directories are this user's alone
// (the private fallback directory rule); otherwise the tick writes nothing.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents-plugin/agents/state/app_state/poll_tables.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

namespace agents_plugin {
class AppState;
}

namespace tarnhook {

inline constexpr std::string_view kMarkerPrefix = "vantory-stable-";

// $VANTORY_TARNHOOK_DIR when set and not empty, else "/tmp/tarnhook".
std::filesystem::path dir();

// Writes `bytes` to a new temporary file in `root` (".tmp-<name>.<n>") and
// renames it over `target`. Error "marker path has no file name" for a
// target without a UTF-8 file name.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& root,
                                                  const std::filesystem::path& target, std::string_view bytes);

// Removes the file; a missing one is success.
std::expected<void, std::error_code> remove_if_present(const std::filesystem::path& path);

// Makes the root (with missing parents) and its markers, pending and events
// directories, each of which must then be a directory of this user's that
// no one else may write to; the refusal's text otherwise.
std::expected<void, std::string> ensure_private_layout(const std::filesystem::path& root);

// Removes every file of this application under the root, whatever its age
// (other writers' files stay). A missing root or directory is passed over;
// a root or directory another account could write to, or one that cannot
// be listed, ends the sweep with that error.
std::expected<void, std::string> sweep(const std::filesystem::path& root);

struct TickOptions {
  std::chrono::seconds hold_after{120};  // a host failing this long holds its agents' markers
  std::filesystem::path root{};          // empty: dir()
};

// Applies one poll's sessions (polled at `poll_instant`) to the files. True
// when a marker file was due, or when the tick was older than the last
// applied one (then nothing changes).
bool tarnhook_tick(agents_plugin::AppState& state, const std::vector<tmux::SessionState>& sessions,
                   state_poll::Clock::time_point poll_instant, const TickOptions& options = {});

}  // namespace tarnhook
