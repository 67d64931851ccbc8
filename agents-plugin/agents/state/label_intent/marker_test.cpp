// The marker path of an agent id, and the ids that are refused.
#include "agents-plugin/agents/state/label_intent/marker.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace marker_test {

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
      {"-rf", "-rf.stamp"},
  };
  for (const Case& c : cases) {
    const auto path = label_intent::marker_path(data, c.id);
    ASSERT_TRUE(path.has_value()) << c.id;
    EXPECT_EQ(*path, data / "runtime" / "label-intents" / c.file) << c.id;
    EXPECT_EQ(path->parent_path(), data / "runtime" / "label-intents") << c.id;
  }
}

TEST(LabelIntentMarker, IdsOtherThanLettersDigitsDashAndUnderscoreAreRefused) {
  const char* const refused[] = {"", "../x", "..", ".", "a/b", "/abs", "a\\b", "a b", "a\nb", ".x", "x.", "a:b",
                                 "\xC3\xA9t\xC3\xA9"};
  for (const char* id : refused) {
    const auto path = label_intent::marker_path("/data", id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error(), "invalid internal agent id") << id;
  }
  // an id with a NUL inside is refused too (it would end the file name early)
  EXPECT_FALSE(label_intent::marker_path("/data", std::string("a\0b", 3)).has_value());
}

// The marker is made with its folders, emptied and given the current time,
// even when an older marker with content is there; its access time is kept.
TEST(LabelIntentMarker, MarkMakesOrRefreshesTheStamp) {
  testing_support::TempDir dir{"label-intent"};
  const fs::path data = dir.path() / "data";
  ASSERT_TRUE(label_intent::mark(data, "a1").has_value());
  const fs::path stamp = data / "runtime" / "label-intents" / "a1.stamp";
  ASSERT_TRUE(fs::is_regular_file(stamp));
  EXPECT_EQ(fs::file_size(stamp), 0u);

  std::ofstream(stamp) << "left over";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(stamp, old);
  struct stat before {};
  ASSERT_EQ(::stat(stamp.c_str(), &before), 0);

  ASSERT_TRUE(label_intent::mark(data, "a1").has_value());
  EXPECT_EQ(fs::file_size(stamp), 0u);
  EXPECT_GT(fs::last_write_time(stamp), old + std::chrono::hours(23));
  struct stat after {};
  ASSERT_EQ(::stat(stamp.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
}

// Each failed step answers its own text and nothing else, and a bad id
// touches nothing.
TEST(LabelIntentMarker, MarkReportsTheStepThatFailed) {
  testing_support::TempDir dir{"label-intent"};
  const fs::path file_as_runtime = dir.path() / "one";
  fs::create_directories(file_as_runtime);
  std::ofstream(file_as_runtime / "runtime") << "not a folder";
  const fs::path dir_as_marker = dir.path() / "two";
  fs::create_directories(dir_as_marker / "runtime" / "label-intents" / "a1.stamp");

  struct Case {
    fs::path data;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {file_as_runtime, "a1", "create label intent dir"},
      {dir_as_marker, "a1", "open label intent marker"},
      {dir.path() / "three", "a/1", "invalid internal agent id"},
  };
  for (const Case& c : cases) {
    const auto marked = label_intent::mark(c.data, c.id);
    ASSERT_FALSE(marked.has_value()) << c.error;
    EXPECT_EQ(marked.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "three"));
}

}  // namespace

}  // namespace marker_test
