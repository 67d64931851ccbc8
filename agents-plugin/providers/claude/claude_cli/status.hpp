// Where the sync of a provider's command-line program across the user's
// machines stands: the version they are all brought to and each machine's
// state. The result of `claude_cli_status` and the payload of
// `agents:claude-cli-status`; the multi-provider event `agents:cli-status`
// writes the same members after "harness", with the member writers below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"

namespace claude_cli {

// Where the target version came from: the newest release, or the newest
// version installed on one of the machines.
enum class TargetSource : std::uint8_t { latest, newest_device };

enum class DeviceState : std::uint8_t { current, behind, ahead, updating, failed, not_installed, unreachable };

// "latest", "newestDevice"; "current", "behind", "ahead", "updating",
// "failed", "notInstalled", "unreachable".
std::string_view spelling(TargetSource source);
std::string_view spelling(DeviceState state);

// One machine's row.
struct DeviceStatus {
  std::string id;
  std::string label;                   // display name
  std::optional<std::string> version;  // installed version, when one was read
  DeviceState state = DeviceState::current;
  std::optional<std::string> error;  // the last error text
};

struct CliStatus {
  std::optional<std::string> target;  // the version all machines are brought to
  std::optional<TargetSource> target_source;
  bool syncing = false;                       // a sync run is under way
  std::optional<std::uint64_t> checked_at_ms;  // last check, ms since the Unix epoch
  std::vector<DeviceStatus> devices;          // in the order held

  // Appends one compact object to `out`: "target", "targetSource",
  // "syncing", "checkedAtMs", "devices", every member written, an absent
  // value as null. Texts that are not valid UTF-8 are written with U+FFFD.
  // Never fails.
  void to_json(std::string& out) const;
};

// The record of "agents:cli-status": "harness" first, then the members of
// to_json in the same order.
std::string status_record(std::string_view harness, const CliStatus& status);

using TextWriter = json::Writer<json::StringSink>;

// Members written into the object `w` has open: "targetSource" as
// "latest", "newestDevice" or null; "devices" as an array of row objects
// ("id", "label", "version", "state", "error"), [] when there are none.
void write_target_source_member(TextWriter& w, const std::optional<TargetSource>& source);
void write_devices_member(TextWriter& w, const std::vector<DeviceStatus>& devices);

}  // namespace claude_cli
