// The history state of one host as the host commands report it: whether
// Claude's transcript retention is enforced there and whether the host's
// engine serves the transcript history. `host_probe` ends with both members,
// `host_provision` with "historyRetention", and `host_history_status` answers
// one HostHistory object per host.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/history_retention/retention.hpp"
#include "json/writer.hpp"

namespace host {

enum class HistoryDaemon : std::uint8_t {
  supported,  // the host's engine serves the transcript history
  too_old,    // the host's engine is too old for it
  unknown,    // not determined
};

// "supported", "tooOld", "unknown".
std::string_view spelling(HistoryDaemon daemon);

struct HostHistory {
  history_retention::HistoryRetention retention = history_retention::HistoryRetention::unknown;
  HistoryDaemon daemon = HistoryDaemon::unknown;
};

// Appends the member "historyDaemon" to an object the caller has opened (the
// writer places the comma).
void write_history_daemon_member(json::Writer<json::StringSink>& w, HistoryDaemon daemon);

// The answer of `host_history_status`: one member per host id in ascending
// byte order, each {"historyRetention":..,"historyDaemon":..}. Compact; a host
// id that is not valid UTF-8 is written with U+FFFD. Never fails.
std::string history_status_json(const std::map<std::string, HostHistory>& hosts);

}  // namespace host
