/*
 * Pins the exact JSON of a holder list and of a stop's answer, key order included, for empty, full
 * and badly encoded input.
 */
#include "agents-plugin/clones/removal/folder_holders/holder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace folder_holders {
namespace {

TEST(FolderHolder, ListAndStopResultGoldenTexts) {
  // The first pid is the largest 32-bit unsigned value, so a signed conversion would show up as a
  // negative number.
  const std::vector<FolderHolder> two = {{4294967295u, "Mon Mar  4 10:00:00 2024", "vim \"a b\"", false, false},
                                         {17, "", "node\tserver.js", true, true, HolderScope::scratch}};
  const char* const two_text =
      R"([{"pid":4294967295,"start":"Mon Mar  4 10:00:00 2024","command":"vim \"a b\"","leftover":false,)"
      R"("signalled":false,"scope":"clone"},)"
      R"({"pid":17,"start":"","command":"node\tserver.js","leftover":true,"signalled":true,"scope":"scratch"}])";

  std::string out;
  FolderHolder::list_to_json({}, out);
  EXPECT_EQ(out, "[]");

  // The writers append, so each case has to start from an empty string.
  out.clear();
  FolderHolder::list_to_json(two, out);
  EXPECT_EQ(out, two_text);

  out.clear();
  FolderHolder::stop_result_to_json(0, {}, out);
  EXPECT_EQ(out, R"({"signalled":0,"remaining":[]})");

  out.clear();
  FolderHolder::stop_result_to_json(3, two, out);
  EXPECT_EQ(out, std::string(R"({"signalled":3,"remaining":)") + two_text + "}");

  out.clear();
  // The bytes E2 82 begin a three-byte sequence that never ends; the pair becomes a single U+FFFD,
  // not one per byte.
  FolderHolder::list_to_json({{1, "s\xe2\x82", "c", false}}, out);
  EXPECT_EQ(out,
            "[{\"pid\":1,\"start\":\"s\uFFFD\",\"command\":\"c\",\"leftover\":false,\"signalled\":false,"
            "\"scope\":\"clone\"}]");
}

}  // namespace
}  // namespace folder_holders
