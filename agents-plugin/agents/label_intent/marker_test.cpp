// The marker path of an agent id, and the ids that are refused.
#include "agents-plugin/agents/label_intent/marker.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(LabelIntentMarker, AValidIdNamesItsStampInTheMarkersFolder) {
  const fs::path data("/data/vantory");
  struct Case {
    const char* id;
    const char* file;
  };
  const Case cases[] = {
      {"a1", "a1.stamp"},
      {"Agent-7_x", "Agent-7_x.stamp"},
      {"-", "-.stamp"},
      {"__", "__.stamp"},
  };
  for (const Case& c : cases) {
    const auto path = label_intent::marker_path(data, c.id);
    ASSERT_TRUE(path.has_value()) << c.id;
    EXPECT_EQ(*path, data / "runtime" / "label-intents" / c.file) << c.id;
    EXPECT_EQ(path->parent_path(), data / "runtime" / "label-intents") << c.id;
  }
}

TEST(LabelIntentMarker, IdsThatCouldLeaveTheFolderAreRefused) {
  const char* const refused[] = {
      "",        "../x", "..",     ".",        "a/b", "/abs", "a.b", "a b",
      "a\\b",    "\xc3\xa9t\xc3\xa9",  // non-ASCII letters
      "a\nb",    "a:b",  "a*",     "stamp\x7f",
  };
  for (const char* id : refused) {
    const auto path = label_intent::marker_path("/data", id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error(), "invalid internal agent id") << id;
  }
  // an id with a NUL inside is refused too (it would end the file name early)
  EXPECT_FALSE(label_intent::marker_path("/data", std::string("a\0b", 3)).has_value());
}

}  // namespace
