/*
 * Compares whole JSON texts, so member order, commas and spelling are all fixed by the expected
 * strings. One helper builds an object the way the probe answer ends; the status text comes
 * straight from history_status_json.
 */
#include "agents-plugin/hosts_and_terminals/host/history.hpp"

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace host {
namespace {

using history_retention::HistoryRetention;

// The members as the host commands append them after their own.
std::string probe_tail(HistoryRetention retention, HistoryDaemon daemon) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  // A member ahead of the two under test shows that the writer places the comma after it.
  w.key("tmuxBelowFloor");
  w.boolean(false);
  history_retention::write_retention_member(w, retention);
  write_history_daemon_member(w, daemon);
  w.end_object();
  return out;
}

TEST(HostHistory, MembersAndStatusText) {
  struct Row {
    std::string got;
    std::string_view want;
  };
  // The last row gives "h2" first but expects "H1" first, since an upper-case H sorts before a
  // lower-case h by byte. "H1" has an empty value, so both of its members show the default
  // "unknown"; a map without hosts gives "{}".
  const Row rows[] = {
      {probe_tail(HistoryRetention::unknown, HistoryDaemon::unknown),
       R"({"tmuxBelowFloor":false,"historyRetention":"unknown","historyDaemon":"unknown"})"},
      {probe_tail(HistoryRetention::enforced, HistoryDaemon::supported),
       R"({"tmuxBelowFloor":false,"historyRetention":"enforced","historyDaemon":"supported"})"},
      {probe_tail(HistoryRetention::unparseable, HistoryDaemon::too_old),
       R"({"tmuxBelowFloor":false,"historyRetention":"unparseable","historyDaemon":"tooOld"})"},
      {history_status_json({}), "{}"},
      {history_status_json({{"h2", {HistoryRetention::enforced, HistoryDaemon::too_old}}, {"H1", {}}}),
       R"({"H1":{"historyRetention":"unknown","historyDaemon":"unknown"},)"
       R"("h2":{"historyRetention":"enforced","historyDaemon":"tooOld"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

}  // namespace
}  // namespace host
