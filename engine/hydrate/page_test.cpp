/*
 * Checks transcript paging in layers: single lines, windows over files of known layout, the
 * checkpoint cache, then the whole job with its home directory and session choice. Most tests
 * build their input from small generators, so that the expected records, counts and offsets follow
 * by arithmetic. Files live in a temporary directory and are read back through read_window or
 * hydrate_claude, and the result is compared by record text, by the skipped and elided counts and
 * by window_start. Within a test the order of calls often matters, because a cache passed to one
 * read carries its checkpoints into the next.
 */
#include "engine/hydrate/page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/hydrate/transcripts.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace hydrate_page_test {

namespace fs = std::filesystem;
using hydrate::Window;
using testing_support::spill;
using testing_support::TempDir;

// Takes the text out of each record for comparison with plain strings. std::get throws if a record
// holds another alternative than RawRecord, so a wrong kind fails the test rather than passing
// unseen.
std::vector<std::string> texts(const Window& w) {
  std::vector<std::string> out;
  for (const auto& r : w.records) out.push_back(std::get<protocol::RawRecord>(r).text);
  return out;
}

// Even levels are objects and odd ones arrays, closed in reverse order: nested(3) gives
// {"a":[{"a":1}]}. A scalar `inner` adds no level, but "{}" or "[]" adds one, so nested(123, "[]")
// is 124 deep and nested(124, "[]") is 125.
std::string nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "{\"a\":" : "[";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "}" : "]";
  return s;
}

// One line at the end of a file: what it becomes.
struct LineCase {
  const char* name;
  // Carries its own line end, which lets a case leave it out and test an unterminated last line.
  std::string line;
  std::optional<std::string> record;  // none: not a record
  // Blank lines expect 0 here although they give no record, since only text that fails the record
  // test counts as skipped.
  std::uint64_t skipped;
};

TEST(HydrateLines, EachLineKind) {
  // A repeated "__proto__" keeps its last value at the place of the first: 1, then "a", then
  // {"x":2} comes back as {"x":2} followed by "a", without the spaces. The same key in two sibling
  // objects is no repeat, so that line stays as written. The last two cases have no line feed: a
  // complete object still becomes a record, while a broken one is neither a record nor counted as
  // skipped.
  const std::vector<LineCase> cases = {
      {"plain", "{\"type\":\"user\",\"n\":1}\n", "{\"type\":\"user\",\"n\":1}", 0},
      {"byte exact spacing", "{ \"a\" : [1, 2] ,\"z\":\"\\u00e9\"}\n", "{ \"a\" : [1, 2] ,\"z\":\"\\u00e9\"}", 0},
      {"crlf", "{\"a\":1}\r\n", "{\"a\":1}", 0},
      {"leading spaces", "   \t{\"a\":1}  \n", "{\"a\":1}", 0},
      {"unicode spaces around", "\xc2\xa0{\"a\":1}\xe3\x80\x80\n", "{\"a\":1}", 0},
      {"blank", "\n", std::nullopt, 0},
      {"spaces only", "   \t \r\n", std::nullopt, 0},
      {"array", "[1,2]\n", std::nullopt, 1},
      {"two objects", "{\"a\":1}{\"b\":2}\n", std::nullopt, 1},
      {"trailing text", "{\"a\":1} x\n", std::nullopt, 1},
      {"not json", "hello\n", std::nullopt, 1},
      {"truncated object", "{\"a\":\n", std::nullopt, 1},
      {"depth 124", nested(124) + "\n", nested(124), 0},
      {"depth 125", nested(125) + "\n", std::nullopt, 1},
      // The application reads a page's envelope, message and records as 3 of
      // its 127 levels: a deeper record would make it refuse the whole page.
      {"depth 124 ending empty", nested(123, "[]") + "\n", nested(123, "[]"), 0},
      {"depth 125 ending in an empty object", nested(124, "{}") + "\n", std::nullopt, 1},
      {"depth 125 ending in an empty array", nested(124, "[]") + " \n", std::nullopt, 1},
      {"proto once", "{\"__proto__\":{\"x\":1},\"b\" : 2}\n", "{\"__proto__\":{\"x\":1},\"b\" : 2}", 0},
      {"proto twice", "{\"__proto__\":1, \"a\":true, \"__proto__\":{\"x\":2}}\n", "{\"__proto__\":{\"x\":2},\"a\":true}", 0},
      {"proto twice nested", "{\"k\":[{\"__proto__\":1,\"__proto__\":2}]}\n", "{\"k\":[{\"__proto__\":2}]}", 0},
      {"proto twice escaped", "{\"__proto__\":1,\"\\u005f_proto__\":3}\n", "{\"__proto__\":3}", 0},
      {"proto in sibling objects", "{\"a\":{\"__proto__\":1},\"b\":{\"__proto__\":2}}\n",
       "{\"a\":{\"__proto__\":1},\"b\":{\"__proto__\":2}}", 0},
      {"bad utf-8 replaced", "{\"a\":\"x\xff\"}\n", "{\"a\":\"x\xef\xbf\xbd\"}", 0},
      {"bad utf-8 outside strings", "{\"a\":1}\xff\n", std::nullopt, 1},
      // Lines the application's reader refuses are not sent as records.
      {"lone surrogate escape", "{\"a\":\"\\ud83d\"}\n", std::nullopt, 1},
      {"lone trailing surrogate escape", "{\"a\":\"x\\udc00\"}\n", std::nullopt, 1},
      {"surrogate pair escape", "{\"a\":\"\\ud83d\\ude00\"}\n", "{\"a\":\"\\ud83d\\ude00\"}", 0},
      {"number beyond binary64", "{\"a\":1e400}\n", std::nullopt, 1},
      {"proto twice beyond binary64", "{\"__proto__\":1,\"__proto__\":2e999}\n", std::nullopt, 1},
      {"number beyond 64 bits", "{\"a\":123456789012345678901234567890}\n", "{\"a\":123456789012345678901234567890}",
       0},
      {"control character in string", "{\"a\":\"x\ty\"}\n", std::nullopt, 1},
      {"unterminated object at end", "{\"a\":1}", "{\"a\":1}", 0},
      {"unterminated garbage at end", "{\"a\":", std::nullopt, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "t.jsonl";
    // The good line in front shows that a bad second line costs only itself and not the rest of
    // the page.
    spill(file, "{\"first\":true}\n" + c.line);
    // Every case rewrites the same path, so a new cache keeps the checkpoints of one case out of
    // the next.
    hydrate::CheckpointCache cache;
    const auto w = hydrate::read_window(file, hydrate::kWindowBudget, std::nullopt, cache);
    ASSERT_TRUE(w.has_value());
    std::vector<std::string> want = {"{\"first\":true}"};
    if (c.record) want.push_back(*c.record);
    EXPECT_EQ(texts(*w), want);
    EXPECT_EQ(w->skipped, c.skipped);
    // The window spans the whole file, from offset 0 to its end, so nothing can be elided, not
    // even the unterminated garbage.
    EXPECT_EQ(w->elided, 0U);
    EXPECT_EQ(w->window_start, 0U);
    // The record test alone agrees.
    std::string trimmed = c.line;
    // Strips less than the reader does: tabs and Unicode spaces stay, and the front is left alone.
    // The condition below therefore picks out the lines this simple trim gets right.
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
      trimmed.pop_back();
    }
    // Testing c.record first also protects front(), because a blank line trims to an empty string
    // and has no record. Comparing with *c.record leaves out the lines that are re-encoded or
    // repaired, whose text differs from the input.
    if (c.record && trimmed.front() == '{' && trimmed == *c.record) {
      // The "-" stands in for a missing record; no expected text equals it, so a refusal shows up
      // as a mismatch.
      EXPECT_EQ(hydrate::record_from_line(trimmed).value_or(protocol::RawRecord{"-"}).text, *c.record);
    }
  }
}

TEST(HydrateLines, ProtoTwiceFoundWhereverItStands) {
  // The repeated key may start at any byte of a long record, after text full
  // of other escapes and underscores; a record with none is kept byte-exact.
  const std::string decoys = R"(a\n__init__\t_x_\"\\)";
  const struct {
    const char* name;
    const char* keys;  // the two members after "pad"
    const char* kept;  // the member the re-encoded record keeps
  } cases[] = {
      {"plain", R"("__proto__":1,"__proto__":2)", R"("__proto__":2)"},
      {"escaped only", R"("\u005f_proto__":1,"_\u005fproto__":2)", R"("__proto__":2)"},
      {"escape at the end", R"("__proto__":1,"__prot\u006f__":2)", R"("__proto__":2)"},
  };
  for (const auto& c : cases) {
    // Moves the first key through 40 consecutive byte positions, so a search that works on blocks
    // of up to 32 bytes meets it at each alignment and across block edges.
    for (std::size_t pad = 0; pad < 40; ++pad) {
      SCOPED_TRACE(std::string(c.name) + " pad " + std::to_string(pad));
      const std::string body = "\"pad\":\"" + decoys + std::string(pad, 'x') + "\"";
      const auto record = hydrate::record_from_line("{" + body + " , " + c.keys + "}");
      ASSERT_TRUE(record.has_value());
      // The comma without spaces proves the record was re-encoded, as the input has " , " there.
      // The pad member must come back unchanged, its escapes included.
      EXPECT_EQ(record->text, "{" + body + "," + c.kept + "}");
      const std::string once = "{" + body + " , \"__proto__\":1, \"C:\\\\users\":2}";
      EXPECT_EQ(hydrate::record_from_line(once).value_or(protocol::RawRecord{"-"}).text, once);
    }
  }
}

TEST(HydrateLines, DepthHoldsAfterTheParserGrew) {
  // A long line first makes the parser reallocate; the depth limit must stay.
  TempDir dir;
  const fs::path file = dir.path() / "t.jsonl";
  // All three lines fit in one window, as 3,000,000 bytes and the short lines stay below the
  // budget of 4,194,304. The long line comes first so that the depth checks run after it.
  spill(file, "{\"big\":\"" + std::string(3'000'000, 'x') + "\"}\n" + nested(125) + "\n" + nested(124) + "\n");
  const auto w = hydrate::read_window(file, hydrate::kWindowBudget, std::nullopt);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->records.size(), 2U);
  EXPECT_EQ(texts(*w)[1], nested(124));
  EXPECT_EQ(w->skipped, 1U);
}

// A file of numbered lines "{"i":N,"pad":"..."}\n", each `len` bytes.
std::string numbered(int count, int len) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string head = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
    // The 3 is the closing quote, the brace and the line feed. With len 20 and i 0 the head takes
    // 14 bytes, leaving 3 for padding. `len` must be at least the head's size plus 3, since the
    // subtraction is unsigned and would wrap.
    out += head + std::string(static_cast<std::size_t>(len) - head.size() - 3, 'p') + "\"}\n";
  }
  return out;
}

struct OffsetCase {
  const char* name;
  std::optional<std::uint64_t> before;
  std::uint64_t budget;
  std::vector<int> lines;  // the line numbers sent
  // Written as a sum in some cases: whole lines before the window, plus one for a line cut at its
  // end.
  std::uint64_t elided;
  std::uint64_t window_start;
};

TEST(HydrateWindow, Offsets) {
  // Ten lines of 20 bytes: line k spans [20k, 20k + 20).
  TempDir dir;
  const fs::path file = dir.path() / "t.jsonl";
  spill(file, numbered(10, 20));
  const std::vector<OffsetCase> cases = {
      {"whole file", std::nullopt, 1'000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
      {"past the end", 10'000, 1'000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
      {"zero", 0, 1'000, {}, 0, 0},
      {"at a line start", 60, 1'000, {0, 1, 2}, 0, 0},
      {"mid-line end", 70, 1'000, {0, 1, 2}, 1, 0},
      {"window on a line start", std::nullopt, 60, {7, 8, 9}, 7, 140},
      {"window starts mid-line", std::nullopt, 50, {8, 9}, 8, 160},
      {"mid-line both ends", 95, 50, {3}, 2 + 1 + 1, 60},
      {"window inside one line", 95, 10, {}, 4 + 1, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hydrate::CheckpointCache cache;
    const auto w = hydrate::read_window(file, c.budget, c.before, cache);
    ASSERT_TRUE(w.has_value());
    std::vector<std::string> want;
    const std::string all = numbered(10, 20);
    // Takes 19 of the 20 bytes because a record does not include its line feed.
    for (int k : c.lines) want.push_back(all.substr(static_cast<std::size_t>(k) * 20, 19));
    EXPECT_EQ(texts(*w), want);
    EXPECT_EQ(w->elided, c.elided);
    EXPECT_EQ(w->window_start, c.window_start);
    EXPECT_EQ(w->skipped, 0U);
  }
}

TEST(HydrateWindow, PagingTenMiBYieldsEachCompleteObjectLineOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "t.jsonl";
  // The fixed seed gives the same file on each run, so a failure can be repeated.
  std::mt19937 rng(15);
  std::string content;
  std::vector<std::string> objects;
  std::uint64_t not_records = 0;
  int n = 0;
  while (content.size() < 10 * 1024 * 1024) {
    const auto kind = rng() % 20;
    if (kind == 0) {
      content += "not json at all\n";
      ++not_records;
    } else if (kind == 1) {
      content += "\n";
    } else if (kind == 2) {
      content += "{\"crlf\":" + std::to_string(n++) + "}\r\n";
      // n has already moved on, so n - 1 is the number just written. The expected text lacks the
      // carriage return, which is trimmed with the line end.
      objects.push_back("{\"crlf\":" + std::to_string(n - 1) + "}");
    } else {
      // Padding runs from 200 to 8,391 bytes, far below the window budget, so each window holds
      // complete lines and the walk always moves back.
      const std::size_t pad = 200 + rng() % (8 * 1024);
      const int k = n++;
      std::string line = "{\"n\":" + std::to_string(k) + ",\"text\":\"" + std::string(pad, static_cast<char>('a' + k % 26)) + "\"}";
      content += line + "\n";
      objects.push_back(line);
    }
  }
  content += "{\"last\":\"unterminated\"}";
  objects.push_back("{\"last\":\"unterminated\"}");
  spill(file, content);

  hydrate::CheckpointCache cache;
  std::vector<std::vector<std::string>> pages;
  std::vector<std::uint64_t> starts;
  std::uint64_t skipped = 0;
  std::optional<std::uint64_t> before;
  // The bound ends the loop if window_start should ever stop falling; about three pages are
  // expected.
  for (int guard = 0; guard < 10; ++guard) {
    const auto w = hydrate::read_window(file, hydrate::kWindowBudget, before, cache);
    ASSERT_TRUE(w.has_value());
    // Each page ends at the end of the file or at a line start, so no line is cut and elided must
    // equal the line feeds before the window.
    EXPECT_EQ(w->elided, static_cast<std::uint64_t>(std::count(content.begin(),
                                                               content.begin() + static_cast<long>(w->window_start),
                                                               '\n')));
    EXPECT_TRUE(w->window_start == 0 || content[w->window_start - 1] == '\n');
    EXPECT_LE((before ? *before : content.size()) - w->window_start, hydrate::kWindowBudget);
    pages.push_back(texts(*w));
    starts.push_back(w->window_start);
    skipped += w->skipped;
    if (w->window_start == 0) break;
    // The next page ends exactly where this one begins, which is what keeps a line from being sent
    // twice or lost between pages.
    before = w->window_start;
  }
  // More than 10 MiB cannot fit in two windows of 4 MiB, so fewer pages would mean that content
  // went missing.
  ASSERT_GE(pages.size(), 3U);
  std::vector<std::string> got;
  // Pages were gathered from the end of the file backwards, so they are joined in reverse; within
  // a page the records are already in file order.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) got.insert(got.end(), it->begin(), it->end());
  EXPECT_EQ(got, objects);  // each once, in order, byte for byte
  EXPECT_EQ(skipped, not_records);
  // Checkpoints were kept on the way down; a second walk reads the same pages.
  EXPECT_FALSE(cache.checkpoints(file).empty());
  // starts[0] was the end of the second page in the walk, so this call must repeat pages[1], now
  // with checkpoints in the cache.
  const auto again = hydrate::read_window(file, hydrate::kWindowBudget, starts[0], cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(texts(*again), pages[1]);
}

TEST(HydrateWindow, IoFailureNamesTheKind) {
  TempDir dir;
  spill(dir.path() / "plain", "x");
  // A path that goes through a regular file fails with "not a directory", an error that needs no
  // special permissions to provoke.
  const auto w = hydrate::read_window(dir.path() / "plain" / "t.jsonl", hydrate::kWindowBudget, std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, kit::IoKind::NotADirectory);
  EXPECT_EQ(hydrate::HydrateFailure{.io = w.error()}.reason(), "NotADirectory");
  EXPECT_EQ(hydrate::HydrateFailure{}.reason(), "noHome");
}

TEST(CheckpointCache, CheckpointsAtIntervalsAndWindowStart) {
  TempDir dir;
  const fs::path file = dir.path() / "t.jsonl";
  spill(file, numbered(30'000, 100));  // 3,000,000 bytes
  hydrate::CheckpointCache cache;
  // 3,000,000 less 500,000 is 2,500,000, which is a line start, so the window begins there
  // unmoved.
  const auto w = hydrate::read_window(file, 500'000, std::nullopt, cache);
  ASSERT_TRUE(w.has_value());
  const auto points = cache.checkpoints(file);
  ASSERT_EQ(points.size(), 3U);
  // 1,048,576 bytes hold 10,485 lines of 100 and 76 bytes of the next, hence the false: the byte
  // before this offset is not a line feed.
  EXPECT_EQ(points[0], (hydrate::Checkpoint{1'048'576, 10'485, false}));
  EXPECT_EQ(points[1], (hydrate::Checkpoint{2'097'152, 20'971, false}));
  EXPECT_EQ(points[2], (hydrate::Checkpoint{2'500'000, 25'000, true}));
  EXPECT_EQ(w->elided, 25'000U);
  // A changed file drops the entry at the next lookup, and paging still counts right.
  spill(file, numbered(30'001, 100));
  // One more line changes the file's size and so its identity. The window now starts at 2,000,000,
  // below two of the old checkpoints, so finding that offset last shows they are gone.
  const auto w2 = hydrate::read_window(file, 500'000, 2'500'000, cache);
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(w2->elided, 20'000U);
  EXPECT_EQ(cache.checkpoints(file).back(), (hydrate::Checkpoint{2'000'000, 20'000, true}));
}

TEST(CheckpointCache, ThinsByHalvesKeepingTheWindowStart) {
  hydrate::CheckpointCache cache;
  const hydrate::FileIdentity id{1, 1'000'000, 2, 3};
  std::vector<hydrate::Checkpoint> points;
  // One point more than kMaxCheckpoints, at offsets 10 to 1,290, which forces a thinning.
  for (std::uint64_t i = 1; i <= 129; ++i) points.push_back({i * 10, i, true});
  cache.store("/t", id, points, 1'285);
  // The count of 500 does not fit its neighbours, 128 and 129, so this point cannot be mistaken
  // for another one.
  cache.store("/t", id, {{1'285, 500, false}}, 1'285);
  const auto kept = cache.checkpoints("/t");
  EXPECT_LE(kept.size(), hydrate::kMaxCheckpoints);
  EXPECT_EQ(kept.front().offset, 10U);
  EXPECT_NE(std::find(kept.begin(), kept.end(), hydrate::Checkpoint{1'285, 500, false}), kept.end());
  // The next higher point a lookup could find is at 1,290, above 1,288, so the one at 1,285 must
  // be chosen.
  EXPECT_EQ(cache.lookup("/t", id, 1'288), (hydrate::Checkpoint{1'285, 500, false}));
  EXPECT_EQ(cache.lookup("/t", id, 5), std::nullopt);
  // Another identity drops the entry.
  EXPECT_EQ(cache.lookup("/t", hydrate::FileIdentity{1, 1'000'001, 2, 3}, 1'290), std::nullopt);
  EXPECT_TRUE(cache.checkpoints("/t").empty());
}

TEST(CheckpointCache, EvictsTheLeastRecentlyUsedOfThirtyThree) {
  TempDir dir;
  const std::string content = numbered(15'000, 100);  // 1.5 MB: a checkpoint at 1 MiB
  hydrate::CheckpointCache cache;
  std::vector<fs::path> files;
  std::vector<std::vector<std::string>> first;
  for (int i = 0; i < 33; ++i) {
    files.push_back(dir.path() / ("t" + std::to_string(i) + ".jsonl"));
    spill(files.back(), content);
    if (i == 32) {
      // Use the first again so the second is the least recently used.
      ASSERT_TRUE(hydrate::read_window(files[0], 200'000, std::nullopt, cache).has_value());
    }
    // Each window starts at 1,300,000, so counting the lines before it passes 1 MiB and leaves an
    // entry in the cache. The 33rd file is the one that pushes an entry out.
    const auto w = hydrate::read_window(files.back(), 200'000, std::nullopt, cache);
    ASSERT_TRUE(w.has_value());
    first.push_back(texts(*w));
  }
  EXPECT_EQ(cache.size(), hydrate::kMaxCachedTranscripts);
  EXPECT_TRUE(cache.checkpoints(files[1]).empty());
  EXPECT_FALSE(cache.checkpoints(files[0]).empty());
  // With its entry evicted the count starts again from nothing, and must still give the same page
  // and 13,000 elided lines.
  const auto again = hydrate::read_window(files[1], 200'000, std::nullopt, cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(texts(*again), first[1]);
  EXPECT_EQ(again->elided, 13'000U);
}

// ---- The job ---------------------------------------------------------------

void write_transcript(const fs::path& file, std::string_view session, std::string_view cwd, std::string_view text) {
  fs::create_directories(file.parent_path());
  // Writes two lines, and only the second has the cwd and the message. The arguments go into the
  // JSON unescaped, so they must not contain quotes or backslashes.
  spill(file, std::string("{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"sessionId\":\"") +
                  std::string(session) + "\"}\n{\"type\":\"user\",\"cwd\":\"" + std::string(cwd) +
                  "\",\"sessionId\":\"" + std::string(session) + "\",\"entrypoint\":\"sdk-cli\",\"message\":\"" +
                  std::string(text) + "\"}\n");
  ::chmod(file.c_str(), 0600);
}

TEST(HydrateClaude, PicksTheSessionNeverAnother) {
  TempDir home;
  const fs::path cwd = home.path() / "w_x";
  fs::create_directories(cwd);
  const fs::path dir = hydrate::projects_root(home.path()) / hydrate::cli_project_dir_name(fs::canonical(cwd));
  const std::string old_id = "11111111-1111-4111-8111-111111111111";
  const std::string new_id = "22222222-2222-4222-8222-222222222222";
  write_transcript(dir / (old_id + ".jsonl"), old_id, cwd.string(), "old");
  write_transcript(dir / (new_id + ".jsonl"), new_id, cwd.string(), "new");
  // Sets the older transcript back by an hour, so that "newest" does not hang on two writes made
  // moments apart.
  const auto old_time = fs::last_write_time(dir / (new_id + ".jsonl")) - std::chrono::hours(1);
  fs::last_write_time(dir / (old_id + ".jsonl"), old_time);

  // Reads the second record, the one with the message; the "-" covers a window without both lines.
  auto message_of = [](const Window& w) { return w.records.size() == 2 ? texts(w)[1] : std::string("-"); };
  const std::string c = cwd.string();
  struct Case {
    const char* name;
    std::optional<std::string> session;
    bool attributed_only;
    std::string want;  // "-" for the empty window
  };
  // An unknown or malformed session id gives the empty window as a success, and does not fall back
  // to the newest transcript, which exists in this directory.
  const std::vector<Case> cases = {
      {"named session", old_id, false, "old"},
      {"named session, attributed only", old_id, true, "old"},
      {"newest without a session", std::nullopt, false, "new"},
      {"none when attributed only", std::nullopt, true, "-"},
      {"unknown session", "33333333-3333-4333-8333-333333333333", false, "-"},
      {"invalid session id", "../x", false, "-"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto w = hydrate::hydrate_claude(home.path(), c, k.session, k.attributed_only, std::nullopt);
    ASSERT_TRUE(w.has_value());
    const std::string got = message_of(*w);
    if (k.want == "-") {
      EXPECT_EQ(w->transcript, std::nullopt);
      EXPECT_TRUE(w->records.empty());
      EXPECT_EQ(w->window_start, 0U);
    } else {
      EXPECT_NE(got.find("\"message\":\"" + k.want + "\""), std::string::npos) << got;
      ASSERT_TRUE(w->transcript.has_value());
      EXPECT_EQ(w->transcript->stem().string(), k.want == "old" ? old_id : new_id);
    }
  }
}

TEST(HydrateClaude, HomeFromTheEnvironmentElseNoHome) {
  TempDir home;
  {
    // The inner block ends this guard before the next one is made, so the two settings of HOME do
    // not overlap.
    testing_support::EnvGuard h(testing_support::EnvGuard::Unprefixed{}, "HOME", home.path().string());
    const auto w = hydrate::hydrate_claude(std::nullopt, "/nowhere", std::nullopt, false, std::nullopt);
    ASSERT_TRUE(w.has_value());
    // A home without transcripts is a success with no records; only the lack of any home, tested
    // next, is a failure.
    EXPECT_TRUE(w->records.empty());
  }
  testing_support::EnvGuard h(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  const auto w = hydrate::hydrate_claude(std::nullopt, "/nowhere", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().reason(), "noHome");
}

}  // namespace hydrate_page_test
