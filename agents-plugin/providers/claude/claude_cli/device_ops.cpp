/*
 * Reads which CLI version a device has, asks the release feed for the latest one, and installs a
 * chosen version. Readings and installs branch the same way: a device with a host id is reached
 * through its alias, otherwise a configured local distro is used, otherwise this computer.
 * Failures come back as values: a reading turns into NotInstalled or Unreachable, the other
 * operations return an error text. An install on this computer runs while this process holds a
 * file lock; the other two routes send a script that is given the lock wait instead.
 */
#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_cli/run.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace claude_cli {

namespace {

// The vendor's endpoints.
constexpr std::string_view kFeedUrl =
    "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases/latest";
constexpr std::string_view kInstallerUrl = "https://claude.ai/install.sh";

// HOME when set and not empty; `utf8` refuses a value that is not UTF-8.
std::optional<std::string> home_dir(bool utf8 = false) {
  std::optional<std::string> home;
  {
    // The value is copied while the lock is held, because a later change to the environment can
    // invalidate the pointer getenv returns.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* value = ::getenv("HOME")) home = value;
  }
  // An empty HOME counts as unset; otherwise the paths built from it would start at the root, as
  // in "/.local/bin/claude".
  if (!home || home->empty()) return std::nullopt;
  if (utf8 && !vantory_names::is_valid_utf8(*home)) return std::nullopt;
  return home;
}

std::string trim_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}


}  // namespace

std::string device_key(const Device& device) { return device.host_id ? *device.host_id : std::string("local"); }

Device this_computer() { return Device{std::nullopt, "", std::string(kThisComputerLabel), std::nullopt}; }

std::string reading_text(const Reading& reading) {
  if (const auto* v = std::get_if<CliVersion>(&reading)) return v->text();
  if (std::holds_alternative<NotInstalled>(reading)) return "notInstalled";
  return "unreachable";
}

Settings Settings::from_env() {
  Settings out;
  out.feed_url = vantory_names::env::var("CLAUDE_RELEASES_URL").value_or(std::string(kFeedUrl));
  out.installer_url = vantory_names::env::var("CLAUDE_INSTALLER_URL").value_or(std::string(kInstallerUrl));
  return out;
}

Reading read_local() {
  std::vector<std::string> candidates;
  // The copy under HOME is tried before the bare name, so it decides the reading when both report
  // a version.
  if (const auto home = home_dir()) candidates.push_back(*home + "/.local/bin/claude");
  candidates.emplace_back("claude");
  for (const std::string& candidate : candidates) {
    spawn_gate::Command command = spawn_gate::command(candidate);
    // Asking for the version must not itself set off an update.
    command.arg("--version").env("DISABLE_AUTOUPDATER", "1");
    auto output = run_with_deadline(std::move(command), "", std::chrono::seconds(30), "claude");
    // A candidate that cannot be run, or prints no version, passes the turn to the next one.
    // NotInstalled therefore means that no candidate answered, and with two candidates the
    // 30-second deadline can apply twice.
    if (!output) continue;
    if (auto version = version_from_output(kit::lossy_utf8(output->stdout_bytes))) return *version;
  }
  return NotInstalled{};
}

Reading read_host(const Device& host, const Settings& settings) {
  auto output = run_on_host(host.alias, read_script(host.remote_path), settings.read_deadline, settings.cancel);
  // A failed run is Unreachable, while a run whose output carries no marked version is
  // NotInstalled. Keep the two apart: only the second says something about the device's contents.
  if (!output) return Unreachable{};
  if (auto version = version_from_marker(output->stdout_bytes)) return *version;
  return NotInstalled{};
}

Reading read_distro(const LocalDistro& distro, const Settings& settings) {
  // A distro without a transport is reported as not installed, and no command is run.
  if (!distro.transport) return NotInstalled{};
  auto output = run_on_device(*distro.transport, read_script(std::nullopt), settings.read_deadline, settings.cancel);
  if (!output) return Unreachable{};
  if (auto version = version_from_marker(output->stdout_bytes)) return *version;
  return NotInstalled{};
}

Reading read_device(const Device& device, const Settings& settings) {
  // The host id is checked first, so a configured local distro affects only the device that has
  // none.
  if (device.host_id) return read_host(device, settings);
  return settings.local_distro ? read_distro(*settings.local_distro, settings) : read_local();
}

std::expected<CliVersion, std::string> feed_latest(const Settings& settings) {
  spawn_gate::Command command = spawn_gate::command("curl");
  // With -f an HTTP error becomes a failing exit instead of a body to parse. "=https" permits that
  // protocol alone, so an override of the feed address that uses plain http fails here.
  command.args({"-fsS", "--max-time", "10", "--max-filesize", "256", "--proto", "=https", "--proto-redir", "=https",
                "-A", "vantory/0.1.0"});
  command.arg(settings.feed_url);
  subprocess::CaptureBudget budget;
  // curl's own 10 s bound it; this only guards against a curl that ignores it.
  budget.timeout = std::chrono::seconds(30);
  budget.stdout_cap = kOutputCap;
  budget.stderr_cap = kOutputCap;
  auto captured = subprocess::capture_until(command, "", budget);
  if (!captured) {
    if (captured.error().kind == subprocess::CaptureError::Kind::Spawn) {
      return std::unexpected(fmt::format("curl did not start: {}", captured.error().describe()));
    }
    return std::unexpected(fmt::format("curl exit {}", "signal"));
  }
  if (!captured->status.success()) {
    // There is no exit code when a signal ended curl, hence the separate text.
    const auto code = captured->status.code();
    return std::unexpected(code ? fmt::format("curl exit {}", *code) : std::string("curl exit signal"));
  }
  // The parser gets the reply without surrounding blanks, so a trailing newline does not matter.
  if (auto version = CliVersion::parse(trim_text(kit::lossy_utf8(captured->stdout_bytes)))) return *version;
  return std::unexpected(std::string("the release feed did not answer with a version"));
}

std::expected<std::filesystem::path, std::string> update_lock_path() {
  const auto home = home_dir(true);
  if (!home) return std::unexpected(std::string("$HOME is not set"));
  return std::filesystem::path(*home) / ".cache" / "vantory" / "claude-cli-update.lock";
}

// Closing the descriptor gives up the flock, so the lock lasts exactly as long as the object that
// owns it. A negative descriptor means nothing is owned.
UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor the new object now
// owns.
UpdateLock::UpdateLock(UpdateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

std::expected<UpdateLock, std::string> hold_update_lock(std::chrono::seconds wait, std::chrono::milliseconds poll,
                                                       const std::atomic<bool>* cancel) {
  auto path = update_lock_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("could not create the lock dir: " + ec.message());
  UpdateLock lock;
  // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor; an inherited copy
  // would keep the lock held after this object is gone.
  lock.fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (lock.fd_ < 0) return std::unexpected(std::string("could not open the update lock: ") + std::strerror(errno));
  const auto started = std::chrono::steady_clock::now();
  // The non-blocking attempt returns at once when another holder has the lock, which lets the loop
  // look at cancel and the deadline between attempts. An interrupted call is retried without
  // sleeping.
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(std::string("could not take the update lock: ") + std::strerror(errno));
    }
    // Cancel is looked at only after a failed attempt, so a free lock is taken even if cancel is
    // already set.
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
      return std::unexpected(std::string("stopped"));
    }
    // The time is checked before the sleep, so the wait can overrun by about one poll. With a wait
    // of 10 s and a poll of 3 s, attempts fall near 0, 3, 6, 9 and 12 s, and the last one gives
    // up. A wait of zero means a single attempt.
    if (std::chrono::steady_clock::now() - started >= wait) {
      return std::unexpected(std::string(kBusyText));
    }
    std::this_thread::sleep_for(poll);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (waited > std::chrono::seconds(1)) {
    applog::info("claude_cli.lock_waited", fmt::format("device=local duration_ms={}", waited.count()));
  }
  return lock;
}

std::expected<void, std::string> take_update_lock(const CliVersion& target, const Settings& settings) {
  // The lock object must stay in scope until the function returns, since it has to cover the whole
  // installer run.
  auto lock = hold_update_lock(settings.lock_wait, settings.lock_poll, settings.cancel);
  if (!lock) return std::unexpected(lock.error());
  spawn_gate::Command bash = spawn_gate::command("bash");
  bash.arg("-c").arg(install_script(target, std::nullopt, settings.installer_url));
  auto output = run_with_deadline(std::move(bash), "", settings.local_install, "the installer", settings.cancel);
  if (!output) return std::unexpected(output.error());
  return report_install_outcome("local", *output);
}

std::expected<void, std::string> install_on_device(const Device& device, const CliVersion& target,
                                                   const Settings& settings) {
  if (!device.host_id && settings.local_distro) {
    const std::optional<transport::Transport>& box = settings.local_distro->transport;
    // A distro that is not set up ends the install with an error; it does not fall back to
    // installing on this computer.
    if (!box) return std::unexpected(std::string(kNotSetUpText));
    auto output = run_on_device(
        *box, locked_install_script(target, std::nullopt, settings.installer_url, settings.lock_wait),
        settings.remote_install, settings.cancel);
    if (!output) return std::unexpected(output.error());
    return report_install_outcome("local", *output);
  }
  if (!device.host_id) return take_update_lock(target, settings);
  // Unlike the distro, a host passes its own remote path to the script, the same one read_host
  // uses, so reading and installing work with the same setting.
  auto output = run_on_host(device.alias,
                            locked_install_script(target, device.remote_path, settings.installer_url, settings.lock_wait),
                            settings.remote_install, settings.cancel);
  if (!output) return std::unexpected(output.error());
  return report_install_outcome(*device.host_id, *output);
}

}  // namespace claude_cli
