/*
 * Tests the index pass from its parts up to whole runs: single transcript lines, timestamps, the
 * line reader, the read throttle, then passes over real files in temporary directories. The lower
 * tests feed text straight to the scanner and compare the resulting entry. The pass tests go
 * through PassFixture, which runs index_pass on the calling thread and hands back its log line, so
 * the counts of files, bytes, sessions and skipped lines serve as evidence of what was read.
 * Passes within one test share one index, so each step builds on the map, offsets and saved
 * index.json that the step before left behind.
 */
#include "engine/history/index_pass.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "engine/history/index_fixtures.hpp"
#include "engine/history/scan.hpp"
#include "engine/history/throttle.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace index_pass_tests {

using namespace index_fixtures;

using history::FileEntry;
using history::FileMap;

TEST(ScanLine, AppliesTheIndexRulesLineByLine) {
  // One entry takes the lines of this whole test, so every expectation depends on the lines fed
  // before it and the order of the calls matters.
  FileEntry e;
  const std::string s = sid(1);
  // The timestamp is the first of three spellings of 10:00 UTC; the next two lines give it as
  // 12:00 at +02:00 and as a form with a space and no zone.
  history::scan_line(e, R"({"type":"queue-operation","operation":"enqueue","timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_FALSE(e.cwd);
  history::scan_line(e, R"({"cwd":"","gitBranch":""})");
  EXPECT_FALSE(e.cwd);
  EXPECT_FALSE(e.branch);
  history::scan_line(e, user_line(s, "/srv/app", "  fix the build", "2024-05-01T12:00:00+02:00", "dev"));
  history::scan_line(e, user_line(s, "/srv/other", "second", "2024-05-01 10:00:00.000", "feature"));
  EXPECT_EQ(e.cwd, "/srv/app");       // the first non-empty cwd stays
  EXPECT_EQ(e.branch, "feature");     // the last branch wins
  EXPECT_EQ(e.first_at, 1'714'557'600'000);  // three spellings of one instant
  EXPECT_EQ(e.last_at, 1'714'557'600'000);
  // Month 13 does not parse, so this line leaves the times alone. The next one has a single
  // fraction digit, read as 500 ms, which moves last_at from ...600'000 to ...600'500.
  history::scan_line(e, R"({"timestamp":"2024-13-01T10:00:00Z"})");
  history::scan_line(e, R"({"timestamp":"2024-05-01T10:00:00.5Z"})");
  EXPECT_EQ(e.last_at, 1'714'557'600'500);
  EXPECT_EQ((std::vector<std::string>{"  fix the build", "second"}), e.prompts);

  history::scan_line(e, ai_title_line(s, "Fix build"));
  // An empty title does not wipe the one found before it. The custom title goes into a field of
  // its own, so both titles are held side by side.
  history::scan_line(e, ai_title_line(s, ""));
  history::scan_line(e, custom_title_line(s, "My title"));
  EXPECT_EQ(e.ai_title, "Fix build");
  EXPECT_EQ(e.custom_title, "My title");

  // Lines that are no prompts.
  const FileEntry before = e;
  const std::string not_prompts[] = {
      R"({"type":"user","message":{"role":"user","content":"  <command-name>/clear</command-name>"}})",
      R"({"type":"user","message":{"role":"user","content":"   \t "}})",
      R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
      R"({"type":"assistant","message":{"content":"not a user"}})",
      // not one JSON object: nothing at all applies
      R"(["type","user"])",
      R"({"type":"user","message":{"content":"one"}}{"type":"user","message":{"content":"two"}})",
      R"({"type":"user","message":{"content":"trailing"}} x)",
      R"({"type":"user","message":{"content":"cut)",
      R"({"cwd":5,"gitBranch":["x"],"timestamp":7,"type":"user","message":{"content":"bad \xff utf8"}})",
  };
  for (const std::string& line : not_prompts) {
    history::scan_line(e, line);
    // Comparing the whole entry, not just its prompts, also catches a rejected line that changed a
    // time, a title, the cwd or the branch on its way out.
    EXPECT_TRUE(e == before) << line;
  }
  // A CRLF line still parses: the carriage return is white space.
  history::scan_line(e, R"({"type":"user","message":{"content":"crlf"}})" "\r");
  EXPECT_EQ(e.prompts.back(), "crlf");
}

TEST(ScanLine, CutsPromptsAt2048BytesOnACharacterBoundary) {
  struct Case {
    std::string prompt;
    std::size_t kept;
  };
  // The limit counts bytes, and é takes two. After 2,047 letters it would fill bytes 2,048 and
  // 2,049, so a cut at 2,048 would split it and the whole character goes; after 2,046 letters it
  // ends exactly at 2,048 and stays.
  const Case cases[] = {
      {std::string(2'049, 'a'), 2'048},
      {std::string(2'048, 'a'), 2'048},
      {std::string(2'047, 'a') + "é", 2'047},  // é would end at byte 2,049
      {std::string(2'046, 'a') + "é", 2'048},
      {std::string(3'000, 'a'), 2'048},
  };
  for (const Case& c : cases) {
    FileEntry e;
    history::scan_line(e, user_line(sid(1), "/x", c.prompt));
    ASSERT_EQ(e.prompts.size(), 1u);
    EXPECT_EQ(e.prompts[0], c.prompt.substr(0, c.kept));
  }
}

TEST(ScanLine, ReadsTimestampsByTheLineForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Values are milliseconds since 1970, negative before it. Further fraction digits are cut, not
  // rounded, so .1234 gives 123; an offset is subtracted, so 01:00 at +01:00 gives 0; second 60 is
  // accepted and lands on the next midnight, 2017-01-01T00:00:00Z.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:01z", 1'000},
      {"1970-01-01T00:00:00.1234Z", 123},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00-0130", std::nullopt},  // the offset needs five bytes after its sign
      {"1969-12-31T23:59:59Z", -1'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"2024-05-01T10:00:00Q", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-00T10:00:00Z", std::nullopt},
      {"2024-05-01T10:00", std::nullopt},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"1970-01-01 00:00:00.Z", 0},                // a point without digits
      {"1970-01-01T00:00:00", 0},                  // no zone is UTC
      {"1970-01-01T00:00:01Z and more", 1'000},    // what follows a zone is not read
  };
  // The comparison is between optionals, so a refused text (no value) cannot pass for the epoch,
  // whose value is 0.
  for (const Case& c : cases) EXPECT_EQ(history::parse_line_timestamp(c.text), c.ms) << c.text;
}

struct Lines {
  std::vector<std::string> lines;
  // Sum of the lengths given to on_bytes, which must come to the bytes read, dropped and
  // unfinished lines included.
  std::uint64_t counted = 0;
};

// Scans from byte `from` to the end of the file. The descriptor is not closed here, because
// for_each_line takes it over and closes it even when it fails.
kit::IoResult<history::LineScan> scan_file(const std::filesystem::path& p, Lines& out, off_t from = 0) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  ::lseek(fd, from, SEEK_SET);
  return history::for_each_line(
      fd, [&](std::uint64_t n) { out.counted += n; }, [&](std::string_view l) { out.lines.emplace_back(l); });
}

TEST(ForEachLine, SplitsAtLineFeedsDropsHugeLinesAndLeavesTheUnfinishedOne) {
  testing_support::TempDir dir;
  const auto p = dir.path() / "t";
  const std::string big_ok(history::kMaxLine, 'x');
  const std::string big_bad(history::kMaxLine + 1, 'y');
  // The line that is one byte too long stands before the one of exactly kMaxLine bytes, so the
  // reader must drop the first and still find the start of the second.
  const std::string text = "a\r\n\nb\n" + big_bad + "\n" + big_ok + "\nc\npartial";
  testing_support::spill(p, text);
  Lines got;
  auto scan = scan_file(p, got);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->dropped, 1u);
  EXPECT_EQ(scan->read, text.size());
  // The dropped line counts as consumed; just the 7 bytes of "partial" stay behind, to be read
  // again once the line is finished.
  EXPECT_EQ(scan->consumed, text.size() - std::string("partial").size());
  EXPECT_EQ(got.counted, text.size());
  // Six lines end in a line feed, and one of them is dropped.
  ASSERT_EQ(got.lines.size(), 5u);
  EXPECT_EQ(got.lines[0], "a\r");
  EXPECT_EQ(got.lines[1], "");
  EXPECT_EQ(got.lines[2], "b");
  EXPECT_EQ(got.lines[3].size(), big_ok.size());
  EXPECT_EQ(got.lines[4], "c");

  // From an offset, and a read error (a directory) is an error.
  Lines tail;
  // The last 9 bytes are "c", its line feed and "partial", so the scan starts right at "c".
  ASSERT_TRUE(scan_file(p, tail, static_cast<off_t>(text.size() - 9)).has_value());
  EXPECT_EQ(tail.lines, std::vector<std::string>{"c"});
  // Opening a directory for reading works, but read() on it fails, which gives a read error
  // without any special setup.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(history::for_each_line(fd, [](std::uint64_t) {}, [](std::string_view) {}).has_value());
}

TEST(ReadThrottle, HoldsTheAverageRate) {
  const auto t0 = std::chrono::steady_clock::now();
  // A rate of 0 means no limit: a gigabyte in total is reported here and must cause no waiting to
  // speak of.
  history::ReadThrottle none(0);
  for (int i = 0; i < 1000; ++i) none.add(1'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

  history::ReadThrottle limited(1'000'000);
  const auto t1 = std::chrono::steady_clock::now();
  // 30 times 10,000 bytes at 1,000,000 bytes a second take 300 ms; the check below leaves one
  // millisecond for rounding.
  for (int i = 0; i < 30; ++i) limited.add(10'000);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(299));
}

// A projects root, a history directory and an index over them.
struct PassFixture {
  // The order of the members matters: root and hist are built from dir, and index from both.
  // Destruction runs the other way, so the directory outlives the index that uses it.
  testing_support::TempDir dir;
  std::filesystem::path root = dir.path() / "projects";
  std::filesystem::path hist = dir.path() / "cache" / "history";
  std::shared_ptr<history::HistoryIndex> index = open_index(hist, root);
  testing_support::LogCapture log;

  // Runs a pass and gives its log line (from "files=").
  std::string pass() {
    log.take();
    history::index_pass(*index);
    const auto lines = log.matching("history_index_pass");
    // With no log line the result is empty, so a caller's starts_with check fails cleanly instead
    // of back() being called on an empty vector.
    if (lines.empty()) return "";
    return lines.back().substr(lines.back().find("files="));
  }
  FileMap files() const {
    // The lambda returns the map by value, so callers hold a snapshot that later passes do not
    // change.
    return index->with_files([](const FileMap& f) { return f; });
  }
  // Builds the key under which the index holds a transcript: its path relative to the projects
  // root.
  std::string key(std::string_view cwd, std::string_view s) const {
    return project_dir(cwd) + "/" + std::string(s) + ".jsonl";
  }
};

std::string pass_line(unsigned files, std::uint64_t bytes, unsigned sessions, unsigned skipped = 0) {
  // The trailing space ends the last number, so skipped=1 does not also match skipped=10. What
  // follows in the log line is left unchecked.
  return fmt::format("files={} bytes={} sessions={} skipped={} ", files, bytes, sessions, skipped);
}

TEST(IndexPass, ReadsOnlyWhatChangedAndSavesOnlyWhenNeeded) {
  PassFixture fx;
  const std::string a = sid(1);
  const std::string first = session_text(a, "/srv/app", "add a login page");
  const auto path = write_transcript(fx.root, "/srv/app", a, first);
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, first.size(), 1)));
  auto files = fx.files();
  ASSERT_EQ(files.size(), 1u);
  // Refers into the local copy `files`, so it must not be used after `files` is assigned again
  // further down.
  const FileEntry& e = files.at(fx.key("/srv/app", a));
  EXPECT_EQ(e.session_id, a);
  EXPECT_EQ(e.cwd, "/srv/app");
  EXPECT_EQ(e.offset, first.size());
  EXPECT_EQ(e.prompts, std::vector<std::string>{"add a login page"});
  EXPECT_FALSE(fx.index->progress().building);
  EXPECT_EQ(fx.index->progress().indexed_files, 1u);

  // Unchanged: nothing read, index.json left as it was.
  struct stat before{};
  ::stat((fx.hist / "index.json").c_str(), &before);
  const std::string saved = testing_support::slurp(fx.hist / "index.json");
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, 0, 1)));
  struct stat after{};
  ::stat((fx.hist / "index.json").c_str(), &after);
  // A save writes a temporary file and renames it into place, so even one with identical content
  // would show up as a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testing_support::slurp(fx.hist / "index.json"), saved);

  // Appended lines, the last one unfinished: only the new bytes are read.
  const std::string more = user_line(a, "/srv/other", "now the logout", "2025-03-02T09:00:00Z");
  const std::string unfinished = R"({"type":"user","message":{"content":"half)";
  append(path, more + unfinished);
  // The unfinished line is read and counted, but the resume offset checked below stops before it.
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, more.size() + unfinished.size(), 1)));
  files = fx.files();
  EXPECT_EQ(files.begin()->second.prompts, (std::vector<std::string>{"add a login page", "now the logout"}));
  EXPECT_EQ(files.begin()->second.offset, first.size() + more.size());
  // The appended line names /srv/other, yet the first cwd holds across passes too.
  EXPECT_EQ(files.begin()->second.cwd, "/srv/app");
  EXPECT_EQ(files.begin()->second.last_at, 1'740'906'000'000);
  // The line is completed: it is read again from the resume offset.
  append(path, " way\"}}\n");
  // The 8 added bytes include the closing line feed. The unfinished part is counted a second time
  // because the offset never moved past it.
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, unfinished.size() + 8, 1)));
  EXPECT_EQ(fx.files().begin()->second.prompts.back(), "half way");

  // index.json removed between passes: nothing read, but saved again.
  std::filesystem::remove(fx.hist / "index.json");
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, 0, 1)));
  EXPECT_TRUE(std::filesystem::exists(fx.hist / "index.json"));

  // Replaced by a new file (another inode): rebuilt from byte 0.
  const std::string replacement = session_text(a, "/srv/new", "fresh start");
  const auto tmp = fx.dir.path() / "replacement";
  testing_support::spill(tmp, replacement);
  // The replacement exists beside the old file before the rename, so its inode is sure to differ.
  std::filesystem::rename(tmp, path);
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, replacement.size(), 1)));
  EXPECT_EQ(fx.files().begin()->second.prompts, std::vector<std::string>{"fresh start"});
  // Shows that the old entry was discarded: had the new lines been added to it, the first cwd,
  // /srv/app, would have stayed.
  EXPECT_EQ(fx.files().begin()->second.cwd, "/srv/new");

  // Gone: pruned, and the empty index saved.
  std::filesystem::remove(path);
  EXPECT_TRUE(fx.pass().starts_with(pass_line(0, 0, 0)));
  EXPECT_EQ(testing_support::slurp(fx.hist / "index.json"), R"({"v":1,"files":{}})");
}

TEST(IndexPass, ReadsTheTitleFileAndOnlyItWhenOnlyItChanged) {
  PassFixture fx;
  const std::string a = sid(1);
  // The same title comes from two sources, a line in the transcript and the title file, kept in
  // separate fields. The spaces around the one in the title file are trimmed.
  const std::string text = session_text(a, "/srv/app", "p") + custom_title_line(a, "Renamed");
  const auto path = write_transcript(fx.root, "/srv/app", a, text);
  write_title_file(path, R"({"customTitle":"  Renamed  "})");
  fx.pass();
  EXPECT_EQ(fx.files().begin()->second.title_file, "Renamed");
  EXPECT_EQ(fx.files().begin()->second.custom_title, "Renamed");

  struct Case {
    std::string json;
    std::optional<std::string> title;
  };
  // A title of 200 letters is kept and one of 201 refused. In the third case the title itself
  // would do, and the padding alone makes the file too large.
  const Case cases[] = {
      {R"({"customTitle":")" + std::string(200, 'x') + "\"}", std::string(200, 'x')},
      {R"({"customTitle":")" + std::string(201, 'x') + "\"}", std::nullopt},
      {R"({"customTitle":")" + std::string(100, 'x') + "\"," + R"("pad":")" + std::string(4'100, ' ') + "\"}",
       std::nullopt},  // over 4,096 bytes
      {R"({"customTitle":"   "})", std::nullopt},
      {R"({"customTitle":7})", std::nullopt},
      {R"(["customTitle"])", std::nullopt},
      {R"({"customTitle":"Ünïcode"})", "Ünïcode"},
  };
  for (const Case& c : cases) {
    write_title_file(path, c.json);
    EXPECT_TRUE(fx.pass().starts_with(pass_line(1, 0, 1))) << c.json;  // the transcript is not read again
    // A refused title file clears the title read in an earlier case; it does not leave the old one
    // standing.
    EXPECT_EQ(fx.files().begin()->second.title_file, c.title) << c.json;
  }
  std::filesystem::remove_all(path.parent_path() / a);
  fx.pass();
  EXPECT_FALSE(fx.files().begin()->second.title_file);
  // The stamp drops its record of the title file as well, not just the title taken from it.
  EXPECT_FALSE(fx.files().begin()->second.stamp->title);
}

TEST(IndexPass, IndexesOnlyTranscriptNamedRegularFilesInRealDirectories) {
  PassFixture fx;
  // Upper-case hex digits are accepted in a transcript name, while the extension must be lower
  // case, as the .JSONL file below shows.
  const std::string upper = "ABCDEF00-0000-4000-8000-0000000000AA";
  write_transcript(fx.root, "/srv/a", upper, session_text(upper, "/srv/a", "upper"));
  const auto real = write_transcript(fx.root, "/srv/a", sid(2), session_text(sid(2), "/srv/a", "real"));
  testing_support::spill(fx.root / project_dir("/srv/a") / (sid(3) + ".JSONL"), session_text(sid(3), "/srv/a", "x"));
  testing_support::spill(fx.root / project_dir("/srv/a") / "not-a-uuid-at-all-but-36-bytes-long.jsonl",
                         session_text(sid(4), "/srv/a", "x"));
  testing_support::spill(fx.root / project_dir("/srv/a") / (sid(5) + ".jsonl.bak"), "x");
  std::filesystem::create_directories(fx.root / project_dir("/srv/a") / (sid(6) + ".jsonl"));
  // The link points at a transcript that is itself indexed, so what keeps it out is being a link,
  // not its content.
  std::filesystem::create_symlink(real, fx.root / project_dir("/srv/a") / (sid(7) + ".jsonl"));
  // A link to a project directory elsewhere, and a file at the root.
  const auto outside = fx.dir.path() / "outside";
  write_transcript(outside, "/srv/b", sid(8), session_text(sid(8), "/srv/b", "outside"));
  // The transcript behind this link has a valid name and content; it is left out because its
  // project directory is reached through a link.
  std::filesystem::create_directory_symlink(outside / project_dir("/srv/b"), fx.root / "-linked");
  // A valid transcript name directly at the root is ignored, since transcripts are looked for
  // inside project directories.
  testing_support::spill(fx.root / (sid(9) + ".jsonl"), "x");

  fx.pass();
  std::vector<std::string> keys;
  for (const auto& [k, e] : fx.files()) keys.push_back(k);
  // The map iterates in key order, so the list needs no sorting before the comparison.
  EXPECT_EQ(keys, (std::vector<std::string>{fx.key("/srv/a", sid(2)), fx.key("/srv/a", upper)}));
}

TEST(IndexPass, DropsAnOverlongLineAndReadsOnAfterIt) {
  PassFixture fx;
  const std::string a = sid(1);
  // The JSON around the letters takes 37 bytes before and 3 after, 40 in all, so the line comes to
  // 8,388,609 bytes, one over kMaxLine. Its line feed does not count.
  const std::string huge = R"({"type":"user","message":{"content":")" +
                           std::string(history::kMaxLine + 1 - 40, 'z') + "\"}}";
  ASSERT_EQ(huge.size(), history::kMaxLine + 1 - 40 + 40);
  const std::string text = queue_line(a) + huge + "\n" + user_line(a, "/srv/app", "after the big one");
  write_transcript(fx.root, "/srv/app", a, text);
  // The dropped line shows as skipped=1, but its bytes still count as read.
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, text.size(), 1, 1)));
  EXPECT_EQ(fx.files().begin()->second.prompts, std::vector<std::string>{"after the big one"});
  // The offset lies past the dropped line too, so later passes do not read those 8 MB again.
  EXPECT_EQ(fx.files().begin()->second.offset, text.size());
}

TEST(IndexPass, LosesTheEntryOfAnUnreadableTranscriptAndRebuildsItLater) {
  // Root can open a file of mode 0, so the failure this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  PassFixture fx;
  const auto path = write_transcript(fx.root, "/srv/app", sid(1), session_text(sid(1), "/srv/app", "p"));
  fx.pass();
  ASSERT_EQ(fx.files().size(), 1u);
  // The file must have changed, or the pass would skip it as unchanged and never try to open it.
  append(path, user_line(sid(1), "/srv/app", "q"));
  ::chmod(path.c_str(), 0);
  // The file is still listed, hence files=1, but it has no entry left, hence sessions=0.
  EXPECT_TRUE(fx.pass().starts_with(pass_line(1, 0, 0)));
  EXPECT_TRUE(fx.files().empty());
  ::chmod(path.c_str(), 0600);
  fx.pass();
  // Finding "p" again shows a rebuild from byte 0; resuming at the old offset would have given "q"
  // alone.
  EXPECT_EQ(fx.files().begin()->second.prompts, (std::vector<std::string>{"p", "q"}));
}

TEST(IndexPass, ReportsAFailedSaveAndKeepsTheMap) {
  PassFixture fx;
  write_transcript(fx.root, "/srv/app", sid(1), session_text(sid(1), "/srv/app", "p"));
  // The history directory cannot be made: a regular file stands in its place.
  std::filesystem::create_directories(fx.hist.parent_path());
  testing_support::spill(fx.hist, "not a directory");
  // The failed save is reported in the log line of a pass that otherwise ran to its end.
  EXPECT_NE(fx.pass().find("outcome=ioError"), std::string::npos);
  // The entry stays in memory, so the index can still be used although nothing reached the disk.
  EXPECT_EQ(fx.files().size(), 1u);
}

}  // namespace index_pass_tests
