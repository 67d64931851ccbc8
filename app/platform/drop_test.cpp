#include "app/platform/drop.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace drop_test {

TEST(DroppedUris, OnlyLocalFilesBecomePathsInTheirOrder) {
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
  std::vector<std::string> expected = {"/tmp/a b.txt", "/tmp/c", "/tmp/\xc3\xa9t\xc3\xa9", "/etc/hosts",
                                       "/tmp/upper", "/tmp/a b.txt"};
  EXPECT_EQ(platform::local_paths(uris), expected);
  EXPECT_TRUE(platform::local_paths({"https://a/b", "data:,x"}).empty());
}

TEST(DropPayload, PathsInOrderAndThePositionAsIntegers) {
  EXPECT_EQ(platform::drag_drop_payload({"/tmp/a \"q\"\\b", "/tmp/\xc3\xa9"}, 12, -3),
            R"({"paths":["/tmp/a \"q\"\\b","/tmp/é"],"position":{"x":12,"y":-3}})");
  EXPECT_EQ(platform::drag_drop_payload({}, 0, 0), R"({"paths":[],"position":{"x":0,"y":0}})");
}

}  // namespace drop_test
