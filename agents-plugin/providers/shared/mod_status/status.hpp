// The state of one modification (a Claude Code plug-in) of one agent
// session: an element of `gui_mod_statuses`, the payload of
// `agents:mod-status`, and the text of a mod status file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace mod_status {

enum class ModState : std::uint8_t { ready, error, not_loaded };

// "ready", "error", "notLoaded": the spellings of status files and of the
// interface record alike.
std::string_view spelling(ModState state);

// The "state" of a mod status file: a string holding one of the three
// spellings exactly, or an object whose only member is named by one and holds
// null ({"notLoaded":null}). Any other spelling fails naming it and the three
// spellings; any other value fails as a wrong type.
json::Result<ModState> read_mod_state(const json::Buffered& value);
// The same from JSON text holding one value, white space around it allowed,
// read by the strict rules (a failure of the text carries its line).
json::Result<ModState> read_mod_state(std::string_view text);

struct ModStatus {
  std::string agent_id;
  std::string plugin;  // the modification's name
  ModState state = ModState::ready;
  std::optional<std::string> event;       // the event that produced the state
  std::optional<std::string> message;     // for example an error text
  std::optional<std::string> session_id;  // the provider session concerned
  std::string at;                         // when the state was noted, see at_text

  // Appends one compact object to `out`: "agentId", "plugin", "state",
  // "event", "message", "sessionId", "at", an absent value as null. Texts
  // that are not valid UTF-8 are written with U+FFFD. Never fails.
  void to_json(std::string& out) const;
};

// The application's form of a UTC time for "at": 2024-03-09T07:05:03.042Z,
// every part zero-padded (the year to four digits, the milliseconds to
// three). `unix_ms` counts milliseconds since the Unix epoch.
std::string at_text(std::int64_t unix_ms);

}  // namespace mod_status
