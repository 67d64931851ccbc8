// Whether Claude's transcript retention setting (`cleanupPeriodDays`) is
// enforced on a host, as the host commands report it to the web interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/writer.hpp"

namespace history_retention {

enum class HistoryRetention : std::uint8_t {
  enforced,     // the setting is in force
  unparseable,  // the host's Claude settings file does not parse
  unknown,      // not determined
};

// "enforced", "unparseable", "unknown".
std::string_view spelling(HistoryRetention retention);

// Appends the member "historyRetention" to an object the caller has opened
// (the writer places the comma).
void write_retention_member(json::Writer<json::StringSink>& w, HistoryRetention retention);

}  // namespace history_retention
