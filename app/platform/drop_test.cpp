/*
 * Checks the URI filter, the exact payload text and the tracker's answers. The tracker test is a
 * table: a case is a sequence of list and drop steps run on a fresh tracker, with the answer
 * expected after each step.
 */
#include "app/platform/drop.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace drop_test {

TEST(DroppedUris, OnlyLocalFilesBecomePathsInTheirOrder) {
  // The conversion works on the text of the URI, so the file itself need not exist.
  std::string self = std::string("file://") + g_get_host_name() + "/etc/hosts";
  std::vector<std::string> uris = {
      "file:///tmp/a%20b.txt",            // decoded
      "http://example.com/x.txt",          // not a file
      "file://localhost/tmp/c",            // the local host by name
      "file://elsewhere.example/tmp/d",    // another machine's file
      "file:///tmp/%C3%A9t%C3%A9",         // UTF-8 kept
      "file:///tmp/%FF",                   // not UTF-8: a page could not be given it
      "file:relative",                     // malformed
      "",                                  //
      self,                                // this machine's name
      "FILE:///tmp/upper",                 // the scheme in capitals
      "file:///tmp/a%20b.txt",             // the same file twice stays twice
  };
  // Six of the eleven URIs survive: the first, third, fifth and the last three.
  std::vector<std::string> expected = {"/tmp/a b.txt", "/tmp/c", "/tmp/\xc3\xa9t\xc3\xa9", "/etc/hosts",
                                       "/tmp/upper", "/tmp/a b.txt"};
  EXPECT_EQ(platform::local_paths(uris), expected);
  EXPECT_TRUE(platform::local_paths({"https://a/b", "data:,x"}).empty());
}

TEST(DropPayload, PathsInOrderAndThePositionAsIntegers) {
  // The quote and the backslash are escaped, while é stays as its UTF-8 bytes. The comparison is
  // on text, so the order of the keys counts too.
  EXPECT_EQ(platform::drag_drop_payload({"/tmp/a \"q\"\\b", "/tmp/\xc3\xa9"}, 12, -3),
            R"({"paths":["/tmp/a \"q\"\\b","/tmp/é"],"position":{"x":12,"y":-3}})");
  // The payload builder accepts an empty list; it is the tracker that holds back a drop without
  // local files.
  EXPECT_EQ(platform::drag_drop_payload({}, 0, 0), R"({"paths":[],"position":{"x":0,"y":0}})");
}

// What the tracker answers to GTK's signals in the orders they can come in.
TEST(DropTracker, ReportsEachDropOnceAndNeverAMotionOrAnotherDragsList) {
  // Only the addresses serve, as drag identities; the values are not read.
  int a = 0, b = 0;  // two drags
  const std::vector<std::string> one = {"file:///tmp/one"}, two = {"file:///tmp/two"};
  const std::string at_one = R"({"paths":["/tmp/one"],"position":{"x":5,"y":6}})";
  const std::string at_two = R"({"paths":["/tmp/two"],"position":{"x":5,"y":6}})";
  // An empty `answer` means that nothing is to be reported at that step. `uris` is ignored when
  // the step is a drop.
  struct Step {
    bool drop;  // else a list
    const void* drag;
    std::vector<std::string> uris;
    std::optional<std::string> answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the case of the old drag's late list, b's drop at (5, 6) waits, then a's list makes the
  // tracker follow a and forget that drop. The list is stored without an answer, and a's own drop
  // then reports /tmp/one.
  const std::vector<Case> cases = {
      {"motion without a drop", {{false, &a, one, {}}, {false, &a, one, {}}}},
      {"list then drop", {{false, &a, one, {}}, {true, &a, {}, at_one}}},
      {"drop before its list", {{true, &a, {}, {}}, {false, &a, one, at_one}, {false, &a, one, {}}}},
      {"the latest list of the drag counts", {{false, &a, one, {}}, {false, &a, two, {}}, {true, &a, {}, at_two}}},
      {"no local file", {{false, &a, {"http://example.com/", "file://far.example/x"}, {}}, {true, &a, {}, {}}}},
      {"an empty list", {{true, &a, {}, {}}, {false, &a, {}, {}}}},
      {"a new drag forgets the old one's list", {{false, &a, one, {}}, {true, &b, {}, {}}, {false, &b, two, at_two}}},
      {"an old drag's late list is not the new drop's", {{true, &b, {}, {}}, {false, &a, one, {}}, {true, &a, {}, at_one}}},
      {"two drops of one drag: the second waits for a list again",
       {{false, &a, one, {}}, {true, &a, {}, at_one}, {true, &a, {}, {}}}},
  };
  for (const Case& c : cases) {
    platform::DropTracker tracker;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // All drops happen at (5, 6), the position written into at_one and at_two.
      auto answer = step.drop ? tracker.drop(step.drag, 5, 6) : tracker.list(step.drag, step.uris);
      EXPECT_EQ(answer, step.answer) << c.name << ", step " << i;
    }
  }
}

}  // namespace drop_test
