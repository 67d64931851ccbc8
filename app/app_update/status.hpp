// Where the self-update stands: the status the page shows (its JSON is the
// payload of `shell:update-state`), the events every step reports, and the
// one transition function that logs an event, applies it when the status
// accepts it, and emits the status. No locking and no I/O here: the manager
// (manager.hpp) calls transition with its mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app_update {

enum class UpdateStage : std::uint8_t { Check, Download, Install };
enum class FailReason : std::uint8_t { WrongChannel, Timeout, TooLarge };
std::string_view stage_name(UpdateStage stage);
std::string_view reason_name(FailReason reason);

namespace status {
struct Disabled {};
struct Idle {};
struct Checking {};
struct UpToDate {
  std::string checked_at;
};
struct Downloading {
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Ready {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
};
struct Installing {
  std::string version;
};
struct Failed {
  UpdateStage stage = UpdateStage::Check;
  std::string message;
  std::optional<std::string> checked_at;
  std::optional<FailReason> reason;
};
}  // namespace status

struct UpdateStatus {
  std::string current;  // the application's own version
  std::variant<status::Disabled, status::Idle, status::Checking, status::UpToDate, status::Downloading,
               status::Ready, status::Installing, status::Failed>
      state;
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(state);
  }
};
// The compact JSON object: "state" first, then the state's fields.
std::string status_json(const UpdateStatus& status);

namespace event {
struct CheckStarted {};
struct UpToDate {
  std::string checked_at;
};
struct Available {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
};
struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
struct Downloaded {
  std::string notes;
  std::vector<std::uint8_t> archive;
  std::optional<std::string> pub_date;
  std::uint64_t duration_ms = 0;
};
struct Failed {
  std::string message;
  std::optional<std::string> checked_at;
  UpdateStage stage = UpdateStage::Check;
  std::optional<FailReason> reason;
};
struct InstallStarted {};
}  // namespace event
using UpdateEvent = std::variant<event::CheckStarted, event::UpToDate, event::Available, event::Progress,
                                 event::Downloaded, event::Failed, event::InstallStarted>;

// Whether a check may start now: idle, upToDate or failed.
bool may_start_check(const UpdateStatus& status);

// Logs the event's line, applies it to `status` (and the pending archive)
// when the status accepts it, then hands the status's JSON to `emit` whether
// or not it changed; an emit failure is the emitter's to ignore.
void transition(UpdateStatus& status, std::optional<std::vector<std::uint8_t>>& pending_archive, UpdateEvent event,
                const std::function<void(const std::string& json)>& emit);

// The wall clock in UTC as RFC 3339: seconds, a fraction only when it is not
// zero (trailing zeros removed), "Z".
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point time);
// A release date as RFC 3339 in the same form, keeping its own offset ("Z"
// when zero); none when the text is not an RFC 3339 date-time.
std::optional<std::string> normalize_rfc3339(std::string_view text);

}  // namespace app_update
