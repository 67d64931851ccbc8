// The setup hook: what the shell does once, on the main thread, after the
// configured windows exist. It opens the log file, logs the start line,
// raises the open-files limit, repairs PATH, registers the agents plug-in,
// loads the shell settings, starts the self-update, and prepares window
// "main": title, saved geometry, optional placement on a chosen monitor, a
// fail-safe that reveals it when the page does not, and the native hooks.
// No step is fatal: each failure is logged and the setup goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.hpp"
#include "app/log_file.hpp"
#include "app/settings_hooks.hpp"

namespace shell {

// ---- open-files limit ----------------------------------------------------------

// The soft limit is raised to at most this many descriptors.
inline constexpr std::uint64_t kFdLimitTarget = 8192;

struct FdLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // RLIM_INFINITY as it is (all ones)
  friend bool operator==(const FdLimits&, const FdLimits&) = default;
};

// The soft limit to set, or none when `current` is already sufficient: the
// smaller of the hard limit and 8192, lowered to `per_process_max` when that
// is positive and smaller; none when that is not above the soft limit.
std::optional<std::uint64_t> fd_limit_target(FdLimits current, std::int32_t per_process_max);

// The process's limits, behind an interface so that a test can script them.
class FdLimitOps {
 public:
  virtual ~FdLimitOps() = default;
  // The current limits, or the system's error number.
  virtual std::expected<FdLimits, int> get() = 0;
  // The system's per-process maximum (0 when it cannot be read).
  virtual std::int32_t per_process_max() = 0;
  // Sets the limits, or answers the system's error number.
  virtual std::expected<void, int> set(FdLimits limits) = 0;
};

// getrlimit/setrlimit of RLIMIT_NOFILE; the maximum is /proc/sys/fs/nr_open.
class SystemFdLimits final : public FdLimitOps {
 public:
  std::expected<FdLimits, int> get() override;
  std::int32_t per_process_max() override;
  std::expected<void, int> set(FdLimits limits) override;
};

// Setup step 3, with its log lines.
void raise_fd_limit(FdLimitOps& ops);

// ---- monitor placement ---------------------------------------------------------

// "[vantory] INFO window.monitor want=<want> available=["a", "b"]
// sizes=[1920x1080, ...] scales=[1000, ...]" (unnamed monitors are left out
// of `available`).
std::string monitor_line(std::string_view want, const std::vector<api::Monitor>& monitors);

// The quoted, comma-separated names list ("[\"HDMI-1\", \"eDP-1\"]").
std::string monitor_names(const std::vector<api::Monitor>& monitors);

// The monitor for `want` (comma-separated fragments in order of preference,
// letter case ignored): the first named monitor whose name holds the first
// fragment that any holds; else the one with the greatest scale (x1000,
// rounded), then the smallest area, then the first. None without monitors.
std::optional<std::size_t> choose_monitor(std::string_view want, const std::vector<api::Monitor>& monitors);

// The window centred on the monitor, or at its top-left corner when larger.
api::Position centred_position(const api::Monitor& monitor, api::Size window);

// Setup step 13 for a want already trimmed and not empty, with its log lines.
void place_on_monitor(api::Window& window, std::string_view want);

// ---- the fail-safe -------------------------------------------------------------

// After `delay`: when window "main" exists and answers that it is not
// visible, reveals it and logs "frontend did not reveal window in time;
// revealed via fail-safe mode=<m> outcome=<o>". A failed question or a
// visible window ends it silently, and so does the application ending
// first: it is never reached once it has begun to go (the application's
// managed states, which it lets go first, tell the waiting thread).
void reveal_fail_safe(api::App& app, std::chrono::milliseconds delay);

// ---- the setup -----------------------------------------------------------------

struct SetupOptions {
  // Step 1: opens the log file; none: "vantory.log" in kit::log_dir.
  std::function<ContextResult<>()> open_log;
  // Step 3; none: the process's own limits.
  std::shared_ptr<FdLimitOps> fd_limits;
  // Step 4; none: path_env::reconcile_from_login_shell.
  std::function<void()> reconcile_path;
  // Step 6: makes the agents plug-in; none: no plug-in is registered.
  std::function<api::Plugin()> agents;
  // Steps 7 and 8; none: the defaults (nothing).
  std::shared_ptr<SettingsHooks> settings;
  // Step 15, on the main thread with the main window's web view; none: nothing.
  std::function<void(api::App&, api::NativeWebview)> install_native_hooks;
  // Step 14's delay, and what its thread calls as it ends (for tests).
  std::chrono::milliseconds fail_safe_delay{std::chrono::seconds(3)};
  std::function<void()> fail_safe_done;
};

// Runs steps 1 to 16 on `app`; always succeeds. Main thread only. The
// fail-safe thread it starts holds `app` until it ends: `app` outlives it.
api::Result<> shell_setup(api::App& app, const SetupOptions& options);

// The title of window "main" for VANTORY_WINDOW_LABEL's value.
std::string main_title(const std::optional<std::string>& label);

}  // namespace shell
