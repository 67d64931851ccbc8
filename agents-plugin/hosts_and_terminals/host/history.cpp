/*
 * Turns history states into JSON. history_status_json opens the outer object and, for each host,
 * an inner one, into which the retention member and then the daemon member are written.
 */
#include "agents-plugin/hosts_and_terminals/host/history.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace host {

std::string_view spelling(HistoryDaemon daemon) {
  switch (daemon) {
    case HistoryDaemon::supported:
      return "supported";
    case HistoryDaemon::too_old:
      return "tooOld";
    case HistoryDaemon::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

void write_history_daemon_member(json::Writer<json::StringSink>& w, HistoryDaemon daemon) {
  w.key("historyDaemon");
  w.string(spelling(daemon));
}

std::string history_status_json(const std::map<std::string, HostHistory>& hosts) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  // The first function gives an entry's key, the second writes its value. The map is already
  // sorted, which gives the ascending order of ids.
  ui_state::write_members(
      w, hosts, [](const auto& entry) -> std::string_view { return entry.first; },
      [&w](const auto& entry) {
        w.begin_object();
        history_retention::write_retention_member(w, entry.second.retention);
        write_history_daemon_member(w, entry.second.daemon);
        w.end_object();
      });
  w.end_object();
  return out;
}

}  // namespace host
