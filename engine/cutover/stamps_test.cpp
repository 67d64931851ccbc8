/*
 * Checks the markers on literal JSON text and the file functions in a temporary directory. The
 * stamp tests compare complete output strings, so member order, indentation and the lack of a
 * trailing newline are all part of what is fixed here. The hold and publish tests build on the
 * files left by their earlier steps, so the order of statements within them matters. They look at
 * the directory itself as well as at return values, to catch stray temporaries and replaced files.
 */
#include "engine/cutover/stamps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cutover/publish.hpp"
#include "testing/temp_dir.hpp"

namespace store::cutover {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as empty text, not as a
// failure.
std::string stamps_test_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next check looks at it.
void stamps_test_write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Version 3 is accepted because the rule is "at least 2", while 2.0 fails as a double. In the last
// case the object is a valid stamp, but the text after it makes the whole parse fail.
TEST(CutoverStamp, ReadsOnlyAVersionTwoObjectWithAnEngineId) {
  struct Case {
    std::string text;
    std::optional<CutoverStamp> want;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"e","at":7,"backup":"premigration-7.json"}})",
       CutoverStamp{"e", "premigration-7.json", 7}},
      {R"({"schemaVersion":3,"migratedTo":{"engineId":"e"}})", CutoverStamp{"e", "", 0}},
      // A malformed "at" reads as 0, a missing or non-text "backup" as empty.
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"e","at":"7","backup":5}})", CutoverStamp{"e", "", 0}},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"e","at":-1}})", CutoverStamp{"e", "", 0}},
      {R"({"schemaVersion":1,"migratedTo":{"engineId":"e"}})", std::nullopt},
      {R"({"migratedTo":{"engineId":"e"}})", std::nullopt},
      {R"({"schemaVersion":2.0,"migratedTo":{"engineId":"e"}})", std::nullopt},
      {R"({"schemaVersion":"2","migratedTo":{"engineId":"e"}})", std::nullopt},
      {R"({"schemaVersion":2})", std::nullopt},
      {R"({"schemaVersion":2,"migratedTo":"e"})", std::nullopt},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":7}})", std::nullopt},
      {R"([{"schemaVersion":2}])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"e"}} trailing)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_stamp(c.text), c.want) << c.text;
}

TEST(CutoverStamp, StampsInPlaceOrAppendsAndRefuses) {
  // Existing keys keep their place; new ones go last; the form is the pretty one.
  EXPECT_EQ(stamp(R"({"projects":[],"schemaVersion":1,"x":{"a":1}})", "eng", 42, "premigration-42.json"),
            "{\n  \"projects\": [],\n  \"schemaVersion\": 2,\n  \"x\": {\n    \"a\": 1\n  },\n"
            "  \"migratedTo\": {\n    \"engineId\": \"eng\",\n    \"at\": 42,\n"
            "    \"backup\": \"premigration-42.json\"\n  }\n}");
  // The mirror of the case above: "migratedTo" exists, even as null, and keeps the first place,
  // while the absent "schemaVersion" is appended after "b".
  EXPECT_EQ(stamp(R"({"migratedTo":null,"b":true})", "e", 1, "p"),
            "{\n  \"migratedTo\": {\n    \"engineId\": \"e\",\n    \"at\": 1,\n    \"backup\": \"p\"\n  },\n"
            "  \"b\": true,\n  \"schemaVersion\": 2\n}");

  EXPECT_EQ(stamp("[1]", "e", 1, "p"), std::unexpected(StampRefusal::not_an_object));
  // Broken JSON and a root of the wrong type share one refusal.
  EXPECT_EQ(stamp("{", "e", 1, "p"), std::unexpected(StampRefusal::not_an_object));
  // Version 2 without "migratedTo" carries no stamp, yet is refused as stamped.
  EXPECT_FALSE(read_stamp(R"({"schemaVersion":2})"));
  EXPECT_EQ(stamp(R"({"schemaVersion":2})", "e", 1, "p"), std::unexpected(StampRefusal::already_stamped));
  // A version given as text is not an unsigned integer, so it does not count as stamped and is
  // overwritten.
  EXPECT_EQ(stamp(R"({"schemaVersion":"2"})", "e", 1, "p").has_value(), true);
}

TEST(CutoverStamp, UnstampGivesBackTheMembersInOrder) {
  const std::string original = R"({"schemaVersion":1,"projects":[{"id":"p"}],"tail":"x"})";
  auto stamped = stamp(original, "e", 3, "premigration-3.json");
  ASSERT_TRUE(stamped);
  EXPECT_EQ(read_stamp(*stamped), (CutoverStamp{"e", "premigration-3.json", 3}));
  // The stamp was appended last, so removing it moves no other member. The result equals the
  // original in content and order but not in bytes, since it comes back in the pretty form.
  EXPECT_EQ(unstamp(*stamped),
            "{\n  \"schemaVersion\": 1,\n  \"projects\": [\n    {\n      \"id\": \"p\"\n    }\n  ],\n"
            "  \"tail\": \"x\"\n}");
  // Without "schemaVersion": it was appended before the stamp, and stays as 1.
  auto appended = stamp(R"({"a":1})", "e", 3, "b");
  ASSERT_TRUE(appended);
  EXPECT_EQ(unstamp(*appended), "{\n  \"a\": 1,\n  \"schemaVersion\": 1\n}");
  // "migratedTo" not last: the root's last member moves into its place.
  EXPECT_EQ(unstamp(R"({"migratedTo":{"engineId":"e"},"schemaVersion":2,"z":0})"),
            "{\n  \"z\": 0,\n  \"schemaVersion\": 1\n}");
  // A file at version 1 gives none, not its own text unchanged, so a caller can tell that there
  // was nothing to undo.
  EXPECT_EQ(unstamp(original), std::nullopt);
  EXPECT_EQ(unstamp("nope"), std::nullopt);
}

// Only the boolean false means unsealed: the text "false", null and a missing member do not. The
// two readers are independent, so a "mode" of 7 gives none without affecting the other answer.
TEST(CutoverMarkers, SealedAndMode) {
  struct Case {
    std::string_view text;
    bool unsealed;
    std::optional<std::string> mode;
  };
  const Case cases[] = {
      {R"({"mode":"cutover","backup":"b","sealed":false})", true, "cutover"},
      {R"({"mode":"import"})", false, "import"},
      {R"({"sealed":"false"})", false, std::nullopt},
      {R"({"sealed":true,"mode":7})", false, std::nullopt},
      {R"({"sealed":null})", false, std::nullopt},
      {R"({})", false, std::nullopt},
      {R"(null)", false, std::nullopt},
      {R"([false])", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // This parse throws on malformed text, so the table has to hold valid JSON; the markers are
    // read from a parsed value, not from bytes.
    const json::Value value = boost::json::parse(c.text);
    EXPECT_EQ(is_unsealed(value), c.unsealed) << c.text;
    EXPECT_EQ(mode_of(value), c.mode) << c.text;
  }
}

TEST(CutoverHold, WriteReadRelease) {
  testing_support::TempDir dir;
  EXPECT_EQ(hold_text(5), R"({"since":5,"reason":"rollback"})");
  EXPECT_FALSE(read_hold(dir.path()));
  // Releasing where there is no hold is a success with the value false, not an error.
  EXPECT_EQ(release_hold(dir.path()), false);

  // A value beyond 32 bits, which would come back changed if it were narrowed on the way to the
  // file.
  ASSERT_TRUE(write_hold(dir.path(), 1234567890123));
  EXPECT_TRUE(read_hold(dir.path()));
  EXPECT_EQ(stamps_test_read(dir.path() / kHoldFile), R"({"since":1234567890123,"reason":"rollback"})");
  EXPECT_EQ(fs::status(dir.path() / kHoldFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second hold replaces the first whole; nothing else is left in the directory.
  ASSERT_TRUE(write_hold(dir.path(), 6));
  EXPECT_EQ(stamps_test_read(dir.path() / kHoldFile), R"({"since":6,"reason":"rollback"})");
  // Counts the entries: the hold alone gives 1, and a temporary left by either write would make it
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_EQ(release_hold(dir.path()), true);
  EXPECT_EQ(release_hold(dir.path()), false);
  EXPECT_FALSE(read_hold(dir.path()));

  // Only a regular file counts, through a link too.
  fs::create_directory(dir.path() / kHoldFile);
  EXPECT_FALSE(read_hold(dir.path()));
  // Compares has_value, because a result holding false would mean "no hold", whereas a directory
  // in its place has to give an error.
  EXPECT_FALSE(release_hold(dir.path()).has_value());  // a directory is not removed as a hold
  fs::remove(dir.path() / kHoldFile);
  stamps_test_write(dir.path() / "real", "{}");
  fs::create_symlink(dir.path() / "real", dir.path() / kHoldFile);
  EXPECT_TRUE(read_hold(dir.path()));
  fs::remove(dir.path() / "real");
  // The link is still there, but stat follows it to a missing target and fails, so it no longer
  // reads as a hold.
  EXPECT_FALSE(read_hold(dir.path()));
}

TEST(Publish, LinksToTheFirstFreeNameAndNeverReplaces) {
  testing_support::TempDir dir;
  // Offers copy-0, copy-1 and copy-2, then none, which is what ends the search in publish_new.
  const auto names = [](std::uint32_t n) -> std::optional<std::string> {
    if (n >= 3) return std::nullopt;
    return "copy-" + std::to_string(n);
  };
  stamps_test_write(dir.path() / "copy-0", "older");
  auto first = publish::publish_new(dir.path(), "copy", "new bytes", names);
  ASSERT_TRUE(first) << first.error().context;
  // Attempt 0 meets the older copy-0 and gets EEXIST; attempt 1 links copy-1.
  EXPECT_EQ(*first, "copy-1");
  EXPECT_EQ(stamps_test_read(dir.path() / "copy-0"), "older");
  EXPECT_EQ(stamps_test_read(dir.path() / "copy-1"), "new bytes");
  EXPECT_EQ(fs::status(dir.path() / "copy-1").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A dangling link under a final name is a taken name, never followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "copy-2");
  // All three names are taken now: two by files, copy-2 by the link. Attempt 3 gets no name, and
  // the call gives AlreadyExists.
  auto full = publish::publish_new(dir.path(), "copy", "more", names);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, kit::IoKind::AlreadyExists);
  // Had the link been followed, its target would have been created here.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // No temporary stays behind, whatever the outcome.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(publish::is_publish_temp(entry.path().filename().string(), "copy")) << entry.path();
  }

  // Leftovers of a killed publish are recognised by their stem only.
  stamps_test_write(dir.path() / ".copy.publish-tmp-99-0", "torn");
  stamps_test_write(dir.path() / ".other.publish-tmp-99-0", "kept");
  // One of the two leftovers has the stem "copy"; the process number 99 in its name plays no part
  // in the match.
  EXPECT_EQ(publish::remove_publish_temps(dir.path(), "copy"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / ".other.publish-tmp-99-0"));
  EXPECT_FALSE(publish::is_publish_temp(".copy.publish-tmp-", "copy"));
}

}  // namespace
}  // namespace store::cutover
