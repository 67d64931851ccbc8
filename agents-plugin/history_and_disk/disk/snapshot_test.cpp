/*
 * Exercises the snapshot reader and writer through GoogleTest, first on texts in memory and then
 * on real files. The text cases pass through a helper that reads a document and writes it again,
 * so a result or a failure can be compared as one string. The file cases capture standard error
 * around each read and compare the file's bytes and stat data before and after, which shows both
 * what the reader reports and that it left the file alone. Each file test works in its own
 * temporary directory, so no state passes between tests.
 */
#include "agents-plugin/history_and_disk/disk/snapshot.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace disk {
namespace {

using testing_support::slurp;
using testing_support::spill;
using testing_support::TempDir;

// The document a text reads as, in its written form; or "! " and the failure.
std::string read_back(std::string_view text) {
  // Both outcomes share one string type, and a written document starts with `{`, so the "! "
  // prefix cannot be mistaken for a result. A failure to write gets its own "! write: " prefix to
  // tell it from a failure to read.
  auto doc = read_snapshot_text(text);
  if (!doc) return "! " + doc.error().description;
  auto written = write_snapshot(*doc);
  return written ? *written : "! write: " + written.error();
}

// Brackets are balanced, so 2 levels give `[[]]`: the text is valid JSON and depth is the only
// thing that can make it fail.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Spelled exactly as the writer emits a row, members in declared order and without spaces, so the
// same text serves as input and as expected output. Reformatting it would break the expected side
// of the cases.
constexpr std::string_view kRow =
    R"({"agentId":"a1","path":"/w/a1","cloneId":{"birthNs":17},"divergedBytes":1,"cacheBytes":2,"computedAt":3,"generation":4})";

TEST(DiskSnapshot, ReadsDocumentsByTheFileRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A std::string copy, since the cases below join it to literals with `+`.
  const std::string row(kRow);
  // Each pair is an input and what read_back makes of it. The enclosing object counts as a level:
  // 120 nested arrays make 121 and read, while 127 make 128 and pass the limit of 127. Numbers are
  // judged by their form as well as their value: `1e2` is refused for a count although it equals
  // 100, and 18446744073709551616, one above the u64 maximum, is already reported as floating
  // point, whereas 9223372036854775808 stays an integer and merely lies outside i64.
  const Case cases[] = {
      {R"({"schemaVersion":2})", R"({"schemaVersion":2,"invalidations":{},"entries":[]})"},
      {" \t\r\n{\"schemaVersion\":2}\n\n  \r\n", R"({"schemaVersion":2,"invalidations":{},"entries":[]})"},
      // Any other version reads; its meaning is the callers' business.
      {R"({"schemaVersion":3,"entries":[)" + row + "]}",
       R"({"schemaVersion":3,"invalidations":{},"entries":[)" + row + "]}"},
      {R"({"schemaVersion":0})", R"({"schemaVersion":0,"invalidations":{},"entries":[]})"},
      // Members in any order; unknown members skipped at every level, whatever they hold.
      {R"({"entries":[{"generation":4,"x":{"y":[1,{"z":null}]},"computedAt":3,"cacheBytes":2,"divergedBytes":1,)"
       R"("cloneId":{"inode":9,"birthNs":17},"path":"/w/a1","agentId":"a1"}],"extra":[],"schemaVersion":2,)"
       R"("invalidations":{"a1":{"at":10,"why":"edit","count":4}}})",
       R"({"schemaVersion":2,"invalidations":{"a1":{"count":4,"at":10}},"entries":[)" + row + "]}"},
      {R"({"schemaVersion":2,"deep":)" + nested_arrays(120) + "}",
       R"({"schemaVersion":2,"invalidations":{},"entries":[]})"},
      // An agent id named again keeps the later value; ids are held in byte order.
      {R"({"schemaVersion":2,"invalidations":{"b":{"count":1,"at":1},"a":{"count":1,"at":1},"b":{"count":2,"at":-5},"B":{"count":0,"at":0}}})",
       R"({"schemaVersion":2,"invalidations":{"B":{"count":0,"at":0},"a":{"count":1,"at":1},"b":{"count":2,"at":-5}},"entries":[]})"},
      // Two rows for one agent are both kept.
      {R"({"schemaVersion":2,"entries":[)" + row + "," + row + "]}",
       R"({"schemaVersion":2,"invalidations":{},"entries":[)" + row + "," + row + "]}"},
      // Integer edges.
      {R"({"schemaVersion":4294967295,"invalidations":{"a":{"count":18446744073709551615,"at":-9223372036854775808}}})",
       R"({"schemaVersion":4294967295,"invalidations":{"a":{"count":18446744073709551615,"at":-9223372036854775808}},"entries":[]})"},
      // The positional form of every record.
      {R"([2,{"a1":[4,10]},[["a1","/w/a1",[17],1,2,3,4]]])",
       R"({"schemaVersion":2,"invalidations":{"a1":{"count":4,"at":10}},"entries":[)" + row + "]}"},

      // Not one document.
      {"", "! expected a value, found end of input"},
      {" \n\t", "! expected a value, found end of input"},
      {R"({"schemaVersion":2} {"schemaVersion":2})", "! trailing characters after the value, expected the end of input"},
      {R"({"schemaVersion":2}x)", "! trailing characters after the value, expected the end of input"},
      {R"({"schemaVersion":2)", "! expected `,` or `}` in an object, found end of input"},
      {R"({"schemaVersion":2,"deep":)" + nested_arrays(127) + "}", "! nesting deeper than 127 levels, expected a shallower value"},
      // Wrong shapes.
      {"null", "! invalid type: null, expected struct SnapshotDoc"},
      {R"("x")", R"(! invalid type: string "x", expected struct SnapshotDoc)"},
      {"[]", "! invalid length 0, expected struct SnapshotDoc with 3 elements"},
      {"{}", "! missing field `schemaVersion`"},
      {R"({"schemaVersion":2,"schemaVersion":2})", "! duplicate field `schemaVersion`"},
      {R"({"schemaVersion":null})", "! invalid type: null, expected u32"},
      {R"({"schemaVersion":2,"invalidations":null})", "! invalid type: null, expected a map"},
      {R"({"schemaVersion":2,"invalidations":[]})", "! invalid type: sequence, expected a map"},
      {R"({"schemaVersion":2,"entries":null})", "! invalid type: null, expected a sequence"},
      {R"({"schemaVersion":2,"entries":{}})", "! invalid type: map, expected a sequence"},
      // One bad row or invalidation fails the whole document.
      {R"({"schemaVersion":2,"entries":[)" + row +
           R"(,{"agentId":"a2","path":"/w/a2","cloneId":{},"divergedBytes":1,"cacheBytes":2,"computedAt":3,"generation":4}]})",
       "! missing field `birthNs`"},
      {R"({"schemaVersion":2,"entries":[{"agentId":"a","agentId":"b"}]})", "! duplicate field `agentId`"},
      {R"({"schemaVersion":2,"entries":[{"agentId":"a"}]})", "! missing field `path`"},
      {R"({"schemaVersion":2,"entries":[{"agentId":"a","path":null}]})", "! invalid type: null, expected a string"},
      {R"({"schemaVersion":2,"entries":[["a","/p",[17],1,2,3]]})",
       "! invalid length 6, expected struct PersistedUsage with 7 elements"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":-1,"at":0}}})",
       "! invalid value: integer `-1`, expected u64"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":1,"at":1.5}}})",
       "! invalid type: floating point `1.5`, expected i64"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":1e2,"at":1}}})",
       "! invalid type: floating point `100.0`, expected u64"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":18446744073709551616,"at":1}}})",
       "! invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":1,"at":9223372036854775808}}})",
       "! invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schemaVersion":2,"invalidations":{"a":{"count":1}}})", "! missing field `at`"},
      {R"({"schemaVersion":4294967296})", "! invalid value: integer `4294967296`, expected u32"},
  };
  // The input is streamed into the message because the cases share one line, which alone would not
  // tell which of them failed.
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.want) << c.text;
}

// Agent b surrounds agent a in the input, so the expected order a, b, b holds only if the rows are
// sorted, and `/w/b` before `/w/b2` shows that the two rows of b kept their order.
TEST(DiskSnapshot, WritesTheCompactFormSorted) {
  SnapshotDoc doc;
  doc.schema_version = kSchemaVersion;
  doc.invalidations = {{"b", {3, 40}}, {"a", {1, -2}}};
  doc.entries = {
      {"b", "/w/b", {5}, 10, 20, 30, 3},
      {"a", "/w/a\xC3\xA9", {6}, 11, 21, 31, 1},
      {"b", "/w/b2", {7}, 12, 22, 32, 3},
  };
  const auto text = write_snapshot(doc);
  ASSERT_TRUE(text.has_value());
  // The two bytes of the accented letter sit in an ordinary literal between raw ones, because a
  // raw literal would keep `\xC3` as four characters of text. They are expected unescaped in the
  // output.
  EXPECT_EQ(*text,
            R"({"schemaVersion":2,"invalidations":{"a":{"count":1,"at":-2},"b":{"count":3,"at":40}},"entries":[)"
            R"({"agentId":"a","path":"/w/a)"
            "\xC3\xA9"
            R"(","cloneId":{"birthNs":6},"divergedBytes":11,"cacheBytes":21,"computedAt":31,"generation":1},)"
            R"({"agentId":"b","path":"/w/b","cloneId":{"birthNs":5},"divergedBytes":10,"cacheBytes":20,"computedAt":30,"generation":3},)"
            R"({"agentId":"b","path":"/w/b2","cloneId":{"birthNs":7},"divergedBytes":12,"cacheBytes":22,"computedAt":32,"generation":3}]})");
  // The documents are not compared as a whole: sorting moved the row at index 1 to index 0, so
  // only the invalidations and that row are matched.
  auto back = read_snapshot_text(*text);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(back->invalidations, doc.invalidations);
  ASSERT_EQ(back->entries.size(), 3u);
  EXPECT_EQ(back->entries[0], doc.entries[1]);

  // The byte 0xFF occurs in no valid UTF-8 text. One such path among three rows fails the whole
  // write instead of dropping the row.
  doc.entries[2].path = "/w/\xFF";
  EXPECT_EQ(write_snapshot(doc), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

// What a file looks like from outside: its bytes, inode and change times.
struct FileFacts {
  std::string bytes;
  // Value-initialised, so the fields hold zeros even if the stat call in facts fails.
  struct stat st {};
  // Compares chosen fields, since struct stat has no equality of its own. The inode reveals a
  // replacement by rename even when the bytes are equal, and the change time reveals a rewrite or
  // a change of mode. The access time is left out because reading the file may move it.
  bool operator==(const FileFacts& o) const {
    return bytes == o.bytes && st.st_ino == o.st.st_ino && st.st_size == o.st.st_size &&
           st.st_mode == o.st.st_mode && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
};

FileFacts facts(const std::filesystem::path& p) {
  FileFacts f;
  f.bytes = slurp(p);
  // An EXPECT and not an ASSERT, which would need a function returning void.
  EXPECT_EQ(::stat(p.c_str(), &f.st), 0) << p;
  return f;
}

// Counts the direct children only; the iterator leaves out `.` and `..`.
std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(DiskSnapshot, MissingOrUnreadableFileGivesNothingSilently) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_snapshot(dir.path() / kFileName).has_value());
  // A directory stands for a path that exists but whose bytes cannot be read as a file; it must be
  // as silent as the missing file.
  std::filesystem::create_directory(dir.path() / "folder.json");
  EXPECT_FALSE(read_snapshot(dir.path() / "folder.json").has_value());
  // One capture spans both reads, so a warning from either fails here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The read of the missing file must not have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kFileName));
}

TEST(DiskSnapshot, InvalidFileWarnsAndStaysUntouched) {
  const std::string row(kRow);
  // Empty and blank files belong here and not with the missing file: they can be read but hold no
  // document, so they warn.
  const std::string texts[] = {
      "",
      "\n \n",
      R"({"schemaVersion":2}{"schemaVersion":2})",
      R"({"schemaVersion":2,"entries":[{"agentId":"a1","path":"/w/a1","cloneId":{},"divergedBytes":1,"cacheBytes":2,"computedAt":3,"generation":4}]})",
      R"({"schemaVersion":2,"invalidations":{"a1":{"count":-1,"at":0}},"entries":[)" + row + "]}",
      R"({"schemaVersion":2,"schemaVersion":2})",
  };
  for (const std::string& text : texts) {
    // A fresh directory for each text lets the count below be exactly 1.
    TempDir dir;
    const auto path = dir.path() / kFileName;
    spill(path, text);
    const FileFacts before = facts(path);
    testing::internal::CaptureStderr();
    const auto doc = read_snapshot(path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(doc.has_value()) << text;
    // Matching the whole captured text also rules out a second line or added detail.
    EXPECT_EQ(log, std::string(kUnreadableLine) + "\n") << text;
    EXPECT_TRUE(facts(path) == before) << text;
    // A count of 1 means that no backup or temporary file appeared beside the snapshot.
    EXPECT_EQ(entries_in(dir.path()), 1u) << text;
  }
}

TEST(DiskSnapshot, ValidFilesRead) {
  TempDir dir;
  const auto path = dir.path() / kFileName;
  // Version 3, a time before the epoch and trailing newlines are all acceptable to the reader, so
  // none of them may cause a warning.
  const std::string text = R"({"schemaVersion":3,"invalidations":{"a1":{"count":4,"at":-5}},"entries":[)" +
                           std::string(kRow) + "]}\n\n";
  spill(path, text);
  const FileFacts before = facts(path);
  testing::internal::CaptureStderr();
  const auto doc = read_snapshot(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->schema_version, 3u);
  EXPECT_EQ(doc->invalidations.at("a1"), (Invalidation{4, -5}));
  ASSERT_EQ(doc->entries.size(), 1u);
  EXPECT_EQ(doc->entries[0], (PersistedUsage{"a1", "/w/a1", {17}, 1, 2, 3, 4}));
  EXPECT_TRUE(facts(path) == before);

  // The same path is read again with only the version present; the members left out must come back
  // as empty containers, not as the earlier file's contents.
  spill(path, R"({"schemaVersion":2})");
  const auto bare = read_snapshot(path);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, (SnapshotDoc{2, {}, {}}));
}

}  // namespace
}  // namespace disk
