/*
 * Checks how saved window geometry is turned into JSON and back, and how the file holding it is
 * read and written. The first tests work on text alone; the later ones use a temporary folder and
 * follow load and save through a missing file, two saves in a row and a file that is not JSON.
 */
#include "app/platform/window_state.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace window_state_test {

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowStates, RoundTripAndPopupsAreNeverKept) {
  platform::WindowStates states;
  // The two kept entries carry opposite flags, so a flag dropped or swapped with its neighbour
  // breaks the comparison; x = -20 checks that the sign survives.
  states["main"] = {1830, 1116, -20, 40, true, false, true, false};
  states["other"] = {800, 600, 0, 0, false, true, false, true};
  states["popup-login"] = {1, 1, 1, 1, false, false, false, false};
  auto back = platform::decode_states(platform::encode_states(states));
  ASSERT_TRUE(back);
  // The popup goes from the expected side only now, after encoding, so equality proves that the
  // round trip dropped it and nothing else.
  states.erase("popup-login");
  EXPECT_EQ(*back, states);
}

TEST(WindowStates, EntriesOfAnotherShapeAreLeftOut) {
  auto states = platform::decode_states(R"({
    "ok": {"width":1,"height":2,"x":-3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
    "missing": {"width":1},
    "mistyped": {"width":"1","height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
    "negative": {"width":-1,"height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
    "huge": {"width":1,"height":2,"x":9999999999,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
    "popup-x": {"width":1,"height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
    "array": []})");
  ASSERT_TRUE(states);
  // One of seven entries is left: the others lack fields, hold a string or -1 as the width, put x
  // past 32 bits, have a popup's name, or are an array.
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->at("ok"), (platform::WindowState{1, 2, -3, 4, false, true, true, false}));
  // Text that is no JSON object at all gives no result, unlike a bad entry, which costs just
  // itself.
  EXPECT_FALSE(platform::decode_states("[]"));
  EXPECT_FALSE(platform::decode_states("{"));
}

TEST(WindowStateFile, SavesAtomicallyMergingWhatTheFileHolds) {
  testing_support::TempDir dir;
  platform::WindowStateFile file(dir.path() / "config" / "com.vantory" / "window-state.json");
  EXPECT_TRUE(file.load().empty());  // nothing saved yet, nothing created
  EXPECT_FALSE(std::filesystem::exists(file.path().parent_path()));
  platform::WindowStates first{{"main", {100, 200, 1, 2, false, true, true, false}}};
  ASSERT_TRUE(file.save(first));
  platform::WindowStates second{{"other", {300, 400, 5, 6, true, false, true, false}}};
  // This save names "other" alone, so finding "main" afterwards means that save merged with the
  // file's content.
  ASSERT_TRUE(file.save(second));
  auto loaded = file.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("main"), first.at("main"));
  EXPECT_EQ(loaded.at("other"), second.at("other"));
  for (const auto& entry : std::filesystem::directory_iterator(file.path().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "window-state.json");  // no temporary left behind
  }
}

TEST(WindowStateFile, AnUnreadableFileIsSetAsideNotOverwritten) {
  testing_support::TempDir dir;
  auto path = dir.path() / "window-state.json";
  { std::ofstream(path) << "{ not json"; }
  // The stream above was a temporary in its own block, so its text is flushed and closed before
  // the file is loaded.
  platform::WindowStateFile file(path);
  EXPECT_TRUE(file.load().empty());
  EXPECT_EQ(read(dir.path() / "window-state.json.unreadable"), "{ not json");
  // Saving after the bad file was moved away starts a new file with one entry; the copy set aside
  // must keep its text.
  ASSERT_TRUE(file.save({{"main", {1, 2, 3, 4, false, false, true, false}}}));
  EXPECT_EQ(file.load().size(), 1u);
  EXPECT_EQ(read(dir.path() / "window-state.json.unreadable"), "{ not json");
}

}  // namespace window_state_test
