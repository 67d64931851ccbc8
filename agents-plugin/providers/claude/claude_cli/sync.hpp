// One sync run of a provider's command-line program over the user's devices:
// read every device, choose the target version (the release feed's, else the
// newest installed), install it where a device is behind, hand each current
// device to the stale-agent restarts and publish the status at each step.
//
// The run is generic over its device operations (`CliOps`): the Claude Code
// sync's `AppOps` and the other providers' convergence bring their own reads,
// installs, restarts and publishing, and share the run, the rows, the target
// choice and the log lines. Workers only call `read` or `install` on their
// own device and return values; every status change and every publish
// happens on the calling thread. Blocks the caller for the whole run.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/status.hpp"
#include "agents-plugin/providers/claude/claude_cli/version.hpp"

namespace claude_cli {

// The device operations of a run. `read` and `install` are called from
// worker threads, at most `kWorkers` at a time, each for its own device;
// `latest`, `restart_stale_agents` (which must return at once, starting any
// longer work itself), `publish` and `harness_word` from the run's thread.
// An exception thrown by `read` reads as Unreachable, by `install` as "the
// update crashed".
template <class Ops>
concept CliOps = requires(Ops& ops, const Device& device, const CliVersion& version, const CliStatus& status) {
  { ops.read(device) } -> std::same_as<Reading>;
  { ops.latest() } -> std::same_as<std::expected<CliVersion, std::string>>;
  { ops.install(device, version) } -> std::same_as<std::expected<void, std::string>>;
  { ops.restart_stale_agents(device, version) } -> std::same_as<void>;
  { ops.publish(status) } -> std::same_as<void>;
  { ops.harness_word() } -> std::convertible_to<std::string_view>;
};

// Most devices read or installed at once.
inline constexpr std::size_t kWorkers = 4;

// `fn` over every item on scoped threads, `width` at a time: a chunk starts
// once every thread of the one before has ended. The results in item order;
// an item whose call threw gives a copy of `fallback`.
template <class Item, class Result, class Fn>
std::vector<Result> bounded_map(const std::vector<Item>& items, const Result& fallback, Fn fn,
                                std::size_t width = kWorkers) {
  std::vector<std::optional<Result>> slots(items.size());
  if (width == 0) width = 1;
  for (std::size_t start = 0; start < items.size(); start += width) {
    const std::size_t end = std::min(items.size(), start + width);
    std::vector<std::jthread> chunk;
    chunk.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      chunk.emplace_back([&, i] {
        try {
          slots[i].emplace(fn(items[i]));
        } catch (...) {
          slots[i].reset();
        }
      });
    }
  }
  std::vector<Result> out;
  out.reserve(items.size());
  for (auto& slot : slots) out.push_back(slot ? std::move(*slot) : fallback);
  return out;
}

struct Target {
  CliVersion version;
  TargetSource source = TargetSource::latest;
};

// The feed's version ("latest"), else the greatest installed one
// ("newestDevice"), else none.
std::optional<Target> choose_target(const std::expected<CliVersion, std::string>& latest,
                                    const std::vector<Reading>& readings);

// The device's row for a reading against the target (none: every installed
// device is current).
DeviceStatus device_row(const Device& device, const Reading& reading, const std::optional<CliVersion>& target);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_ms();

// The run's log lines, the same for every implementation but the install
// lines, which carry the harness word.
namespace sync_log {
void latest_failed(std::string_view reason);
void read(const Device& device, const Reading& reading);
void target(const std::optional<Target>& target);
void install_start(std::string_view harness, const DeviceStatus& row, const CliVersion& target);
void install_failed(std::string_view harness, std::string_view key, std::string_view code);
void installed(std::string_view harness, const DeviceStatus& row, std::chrono::nanoseconds took);
void unchanged(std::string_view harness, std::string_view key, const Reading& reading);
void done(std::size_t devices, std::chrono::nanoseconds took);
}  // namespace sync_log

// The run over `devices` (this computer first, then the hosts); the final
// status, which is also the last one published.
template <CliOps Ops>
CliStatus sync(Ops& ops, const std::vector<Device>& devices, std::size_t width = kWorkers) {
  const auto started = std::chrono::steady_clock::now();
  const std::expected<CliVersion, std::string> latest = ops.latest();
  if (!latest) sync_log::latest_failed(latest.error());

  const std::vector<Reading> readings =
      bounded_map(devices, Reading{Unreachable{}}, [&](const Device& d) { return ops.read(d); }, width);
  for (std::size_t i = 0; i < devices.size(); ++i) sync_log::read(devices[i], readings[i]);

  const std::optional<Target> target = choose_target(latest, readings);
  sync_log::target(target);
  const std::optional<CliVersion> version = target ? std::optional(target->version) : std::nullopt;

  CliStatus status;
  if (target) {
    status.target = target->version.text();
    status.target_source = target->source;
  }
  status.syncing = true;
  for (std::size_t i = 0; i < devices.size(); ++i) status.devices.push_back(device_row(devices[i], readings[i], version));
  ops.publish(status);

  std::vector<std::size_t> behind;
  for (std::size_t i = 0; i < status.devices.size(); ++i) {
    if (status.devices[i].state == DeviceState::behind) behind.push_back(i);
  }
  if (version && !behind.empty()) {
    const std::string harness(ops.harness_word());
    for (std::size_t i : behind) {
      sync_log::install_start(harness, status.devices[i], *version);
      status.devices[i].state = DeviceState::updating;
    }
    ops.publish(status);

    using Installed = std::expected<std::pair<Reading, std::chrono::nanoseconds>, std::string>;
    const std::vector<Installed> results = bounded_map(
        behind, Installed(std::unexpected(std::string("the update crashed"))),
        [&](std::size_t i) -> Installed {
          const auto begun = std::chrono::steady_clock::now();
          auto installed = ops.install(devices[i], *version);
          if (!installed) return std::unexpected(std::move(installed.error()));
          Reading again = ops.read(devices[i]);
          return std::pair{std::move(again), std::chrono::steady_clock::now() - begun};
        },
        width);
    for (std::size_t n = 0; n < behind.size(); ++n) {
      const std::size_t i = behind[n];
      DeviceStatus& row = status.devices[i];
      if (!results[n]) {
        sync_log::install_failed(harness, row.id, results[n].error());
        row.state = DeviceState::failed;
        row.error = results[n].error();
        continue;
      }
      const auto& [again, took] = *results[n];
      DeviceStatus fresh = device_row(devices[i], again, version);
      if (fresh.state == DeviceState::current || fresh.state == DeviceState::ahead) {
        sync_log::installed(harness, fresh, took);
      } else {
        sync_log::unchanged(harness, fresh.id, again);
        fresh.state = DeviceState::failed;
        fresh.error = "Still on " + fresh.version.value_or("an unknown version") + " after the update";
      }
      row = std::move(fresh);
    }
  }

  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceStatus& row = status.devices[i];
    if (row.state != DeviceState::current && row.state != DeviceState::ahead) continue;
    if (!row.version) continue;
    if (auto running = CliVersion::parse(*row.version)) ops.restart_stale_agents(devices[i], *running);
  }

  status.syncing = false;
  status.checked_at_ms = wall_ms();
  ops.publish(status);
  sync_log::done(devices.size(), std::chrono::steady_clock::now() - started);
  return status;
}

}  // namespace claude_cli
