/*
 * Holds the parts of a sync run that do not depend on its device operations. choose_target settles
 * the version, and device_row measures a reading against it, once after the first reads and again
 * after an install. The sync_log functions turn the same values into key=value log lines.
 */
#include "agents-plugin/providers/claude/claude_cli/sync.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace claude_cli {

namespace {

// The cast truncates toward zero: 1,999,999 ns is logged as 1 ms.
long long whole_ms(std::chrono::nanoseconds took) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

}  // namespace

std::optional<Target> choose_target(const std::expected<CliVersion, std::string>& latest,
                                    const std::vector<Reading>& readings) {
  // The feed wins even over a newer installed version: with the feed at 2.0.14, a device at 2.0.20
  // is later shown as ahead.
  if (latest) return Target{*latest, TargetSource::latest};
  const CliVersion* newest = nullptr;
  for (const Reading& reading : readings) {
    // Readings without a version are skipped. `newest` points into `readings` and is copied into
    // the Target before returning; on a tie the later reading is taken.
    if (const auto* v = std::get_if<CliVersion>(&reading); v && (newest == nullptr || *v >= *newest)) newest = v;
  }
  if (newest == nullptr) return std::nullopt;
  return Target{*newest, TargetSource::newest_device};
}

DeviceStatus device_row(const Device& device, const Reading& reading, const std::optional<CliVersion>& target) {
  DeviceStatus row;
  row.id = device_key(device);
  // A device without a host_id is this computer and gets the fixed label instead of its own.
  row.label = device.host_id ? device.label : std::string(kThisComputerLabel);
  if (std::holds_alternative<NotInstalled>(reading)) {
    row.state = DeviceState::not_installed;
  } else if (std::holds_alternative<Unreachable>(reading)) {
    row.state = DeviceState::unreachable;
  } else {
    // std::get throws for any other alternative, so a new kind of reading needs its own branch
    // above.
    const CliVersion& v = std::get<CliVersion>(reading);
    row.version = v.text();
    // `!target` is tested first, so the target is never dereferenced when there is none. Against
    // 2.0.12, a device at 2.0.10 is behind and one at 2.0.20 is ahead.
    row.state = !target || v == *target ? DeviceState::current
                : v < *target            ? DeviceState::behind
                                         : DeviceState::ahead;
  }
  return row;
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without the check, a clock set before 1970 would wrap: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace sync_log {

void latest_failed(std::string_view reason) {
  applog::warn("claude_cli.latest_failed", fmt::format("reason={}", enginelog::escaped(reason)));
}

void read(const Device& device, const Reading& reading) {
  applog::info("claude_cli.read",
               fmt::format("device={} reading={}", enginelog::value(device_key(device)), reading_text(reading)));
}

void target(const std::optional<Target>& target) {
  applog::info("claude_cli.target", fmt::format("version={} source={}", target ? target->version.text() : "none",
                                                target ? spelling(target->source) : "none"));
}

void install_start(std::string_view harness, const DeviceStatus& row, const CliVersion& target) {
  applog::info("cli_converge.install_start",
               fmt::format("harness={} device={} from={} to={}", harness, enginelog::value(row.id),
                           row.version.value_or("?"), target.text()));
}

void install_failed(std::string_view harness, std::string_view key, std::string_view code) {
  applog::warn("cli_converge.install_failed", fmt::format("harness={} device={} code={}", harness,
                                                          enginelog::value(key), enginelog::escaped(code)));
}

// `row` is built from the reading taken after the install, so the version logged is the new one;
// `took` covers the install and that reading.
void installed(std::string_view harness, const DeviceStatus& row, std::chrono::nanoseconds took) {
  applog::info("cli_converge.installed", fmt::format("harness={} device={} version={} duration_ms={}", harness,
                                                     enginelog::value(row.id), row.version.value_or("?"),
                                                     whole_ms(took)));
}

// Shares its event name with install_failed. The install itself reported success, but the reading
// after it was still not at the target or above.
void unchanged(std::string_view harness, std::string_view key, const Reading& reading) {
  applog::warn("cli_converge.install_failed", fmt::format("harness={} device={} code=unchanged reading={}", harness,
                                                          enginelog::value(key), reading_text(reading)));
}

void done(std::size_t devices, std::chrono::nanoseconds took) {
  applog::info("claude_cli.sync_done", fmt::format("devices={} duration_ms={}", devices, whole_ms(took)));
}

}  // namespace sync_log

}  // namespace claude_cli
