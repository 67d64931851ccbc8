/*
 * Gives each retention value its word and writes that word as a JSON member, so the writer and
 * direct callers of spelling use the same text.
 */
#include "agents-plugin/providers/history_retention/retention.hpp"

namespace history_retention {

std::string_view spelling(HistoryRetention retention) {
  switch (retention) {
    case HistoryRetention::enforced:
      return "enforced";
    case HistoryRetention::unparseable:
      return "unparseable";
    case HistoryRetention::unknown:
      return "unknown";
  }
  // Reached only by a number outside the enum, which then reads as not determined.
  return "unknown";
}

void write_retention_member(json::Writer<json::StringSink>& w, HistoryRetention retention) {
  w.key("historyRetention");
  w.string(spelling(retention));
}

}  // namespace history_retention
