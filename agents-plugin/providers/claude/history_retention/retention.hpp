// Whether Claude's transcript retention setting (`cleanupPeriodDays`) is
// enforced on a host, as the host commands report it to the web interface,
// and the process-wide register of the last enforcement's value per host.
//
// The register is safe to use from any thread; its mutex is a leaf lock,
// held only to read or replace one entry. It lives for the whole process and
// is never persisted.
#pragma once

#include <cstdint>
#include <string>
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

// Replaces the register's entry of `host_id` (the last enforcement wins).
void record_retention(std::string_view host_id, HistoryRetention retention);

// The register's entry of `host_id`; unknown for a host without one.
HistoryRetention retention_of(std::string_view host_id);

}  // namespace history_retention
