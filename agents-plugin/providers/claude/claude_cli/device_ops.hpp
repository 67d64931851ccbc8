// Claude Code on one device: reading its version, the release feed, and the
// install under the device's update lock. These are the device operations of
// the Claude sync; the application's `AppOps` adds publishing and restarts.
// Every call blocks its thread (plain threads or blocking-pool workers).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/claude_cli/scripts.hpp"
#include "agents-plugin/providers/claude/claude_cli/version.hpp"
#include "agents-plugin/providers/shared/cli_converge/sync_devices.hpp"

namespace claude_cli {

// A device of a run: this computer (no host id, key "local", labelled
// kThisComputerLabel), or a provisioned host.
using Device = cli_converge::SyncDevice;

// The local device's row label, as this platform names the computer.
#if defined(__APPLE__)
inline constexpr std::string_view kThisComputerLabel = "This Mac";
#elif defined(_WIN32)
inline constexpr std::string_view kThisComputerLabel = "This PC";
#else
inline constexpr std::string_view kThisComputerLabel = "This computer";
#endif

// Where this computer's agents live in a WSL distribution, the way into it:
// none while the distribution is not set up yet.
struct LocalDistro {
  std::optional<transport::Transport> transport;
};

// What an install on a distribution that is not set up yet answers.
inline constexpr std::string_view kNotSetUpText = "This PC is not set up yet";

// "local", or the host id.
std::string device_key(const Device& device);
// This computer's device.
Device this_computer();

// What one device reported.
struct NotInstalled {
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct Unreachable {
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
using Reading = std::variant<CliVersion, NotInstalled, Unreachable>;
// The version's text, "notInstalled" or "unreachable".
std::string reading_text(const Reading& reading);

// Where Claude Code comes from, and the limits of each step (tests shorten them).
struct Settings {
  std::string feed_url;       // the release feed's latest-version document
  std::string installer_url;  // the vendor's install script
  std::chrono::seconds read_deadline{30};
  std::chrono::seconds lock_wait{kLockWait};
  std::chrono::milliseconds lock_poll{2000};
  std::chrono::seconds local_install{600};
  std::chrono::seconds remote_install{1320};
  // None: this computer runs `claude` natively (this build). Set: it is
  // reached through its WSL distribution with the hosts' scripts.
  std::optional<LocalDistro> local_distro;
  // Set when the run is to stop (the application ends): the lock wait, the
  // reads and the installs under way end at once with "stopped".
  const std::atomic<bool>* cancel = nullptr;

  // The vendor's endpoints, or VANTORY_CLAUDE_RELEASES_URL and
  // VANTORY_CLAUDE_INSTALLER_URL when they are set.
  static Settings from_env();
};

// $HOME/.local/bin/claude, then `claude` on PATH, each asked `--version`
// (30 s); NotInstalled when none answers with a version. Never Unreachable.
Reading read_local();

// A host's reading through its read script (Unreachable when it cannot run).
Reading read_host(const Device& host, const Settings& settings);

// This computer inside its WSL distribution: the read script through the
// distribution's `bash -s` (Unreachable when it cannot run); NotInstalled
// while the distribution is not set up yet.
Reading read_distro(const LocalDistro& distro, const Settings& settings);

// read_local (or read_distro when settings.local_distro is set) for this
// computer, read_host for a host.
Reading read_device(const Device& device, const Settings& settings);

// The newest version the release feed announces (curl, https only, 10 s,
// 256 bytes at most). Errors: "curl did not start: <e>", "curl exit <n>" (or
// "signal"), "the release feed did not answer with a version".
std::expected<CliVersion, std::string> feed_latest(const Settings& settings);

// $HOME/.cache/vantory/claude-cli-update.lock; "$HOME is not set".
std::expected<std::filesystem::path, std::string> update_lock_path();

// The update lock of this computer, held until the object goes (closing
// the file lets the lock go). Every provider's install here takes it, so at
// most one install or update of any provider program runs at a time.
class UpdateLock {
 public:
  UpdateLock() = default;
  UpdateLock(UpdateLock&& other) noexcept;
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  friend std::expected<UpdateLock, std::string> hold_update_lock(std::chrono::seconds, std::chrono::milliseconds,
                                                              const std::atomic<bool>*);
  int fd_ = -1;
};

// Takes the update lock, trying every `poll` while another holder keeps it;
// after `wait` the busy text. Logs claude_cli.lock_waited after a wait of
// over a second. Errors also: "$HOME is not set", "could not create the lock
// dir: <e>", "could not open the update lock: <e>", "could not take the
// update lock: <e>", and "stopped" once `cancel` is set.
std::expected<UpdateLock, std::string> hold_update_lock(std::chrono::seconds wait, std::chrono::milliseconds poll,
                                                       const std::atomic<bool>* cancel = nullptr);

// Installs `target` on this computer while holding the update lock, waiting
// for another holder up to `settings.lock_wait` (then the busy text); logs
// claude_cli.lock_waited after a wait of over a second.
std::expected<void, std::string> take_update_lock(const CliVersion& target, const Settings& settings);

// take_update_lock for this computer; the locked install script through its
// WSL distribution when settings.local_distro is set (kNotSetUpText while it
// is not set up yet), over ssh for a host.
std::expected<void, std::string> install_on_device(const Device& device, const CliVersion& target,
                                                   const Settings& settings);

}  // namespace claude_cli
