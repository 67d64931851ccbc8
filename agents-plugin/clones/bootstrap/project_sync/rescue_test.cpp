/*
 * Compares the exact text of the member when written between two fixed neighbours, so that a
 * misplaced comma fails as well as a wrong value.
 */
#include "agents-plugin/clones/bootstrap/project_sync/rescue.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace agents::clone {
namespace {

// A project-sync result's last members: "rescued" only when files were moved.
std::string sync_tail(const std::optional<RescueReport>& report, bool leave_out_when_absent) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("branch");
  w.string("main");
  // The flag matters only without a report: true drops the key, false writes it as null.
  if (report || !leave_out_when_absent) write_rescued_member(w, report);
  w.key("rescueFailed");
  w.boolean(false);
  w.end_object();
  return out;
}

TEST(RescuedMember, WritesTheExactText) {
  struct Row {
    std::string got;
    std::string_view want;
  };
  // The last row gives bytes that are not UTF-8, a lone \xff and a \xc3 with nothing after it;
  // each becomes EF BF BD. Its expected text is not a raw string, because there the \x escapes
  // would stay literal.
  const Row rows[] = {
      {sync_tail(std::nullopt, true), R"({"branch":"main","rescueFailed":false})"},
      {sync_tail(std::nullopt, false), R"({"branch":"main","rescued":null,"rescueFailed":false})"},
      {sync_tail(RescueReport{"/p/.rescued-1", {}}, true),
       R"({"branch":"main","rescued":{"dir":"/p/.rescued-1","paths":[]},"rescueFailed":false})"},
      {sync_tail(RescueReport{"/p/r", {"a/b.txt", ".env", "x\"y"}}, true),
       R"({"branch":"main","rescued":{"dir":"/p/r","paths":["a/b.txt",".env","x\"y"]},"rescueFailed":false})"},
      {sync_tail(RescueReport{"/p/\xff", {"\xc3"}}, true),
       "{\"branch\":\"main\",\"rescued\":{\"dir\":\"/p/\xef\xbf\xbd\",\"paths\":[\"\xef\xbf\xbd\"]},"
       "\"rescueFailed\":false}"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
}

}  // namespace
}  // namespace agents::clone
