/*
 * Checks the journal functions against small journals written into temporary directories, and the
 * pure functions against tables of inputs and expected results. The helpers build journal lines as
 * raw text, write_journal files them where the lookup expects them, and the functions under test
 * then find them through the data root and session id. JSON results are compared as serialized
 * text, so the order of members counts as well as their values. Limits are tested on both sides,
 * at the last accepted size and one byte above it. Each test has its own directory, and several
 * change it step by step, so the order of steps within a test matters.
 */
#include "engine/history/muse_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/history/journal_test_support.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using muse_journal::ChildMeta;
using muse_journal::ChildTable;
using muse_journal::WorkflowFacts;

// 018f4df73e00 is 1,715,000,000,000 ms: 2024-05-06 UTC.
using journal_test::kSessionId;

// Uses EXPECT rather than ASSERT because a fatal GoogleTest assertion cannot be used in a function
// that returns a value. Bad text therefore marks the test as failed and carries on with a JSON
// null.
json::Value parse(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  EXPECT_TRUE(read.has_value()) << text;
  if (!read) return nullptr;
  // The arena ends with this call, so the document is turned into a json::Value before it is
  // returned.
  auto value = json::to_value(*read);
  return value ? *value : json::Value(nullptr);
}

using journal_test::write_journal;

// `extra` is pasted in right after the child id, so it must start with a comma, as in
// ,"attempt":2. Nothing is escaped: run and child must be text that can stand inside a JSON
// string. The line feed is part of the result, so calls can be joined with + into a journal.
std::string lifecycle(std::string_view run, std::string_view child, std::string_view extra = "") {
  return "{\"payload_type\":\"runtime.session\",\"payload\":{\"run_id\":\"t1\",\"kind\":\"run\",\"event\":{"
         "\"kind\":\"workflow_child_lifecycle\",\"workflow_run_id\":\"" +
         std::string(run) + "\",\"child_id\":\"" + std::string(child) + "\"" + std::string(extra) + "}}}\n";
}

// The third argument lets a test write a script fact of another kind, which the reader must pass
// over. As in lifecycle, the texts go in unescaped and the line feed is included.
std::string phase_fact(std::string_view run, std::string_view phase, std::string_view fact_kind = "phase") {
  return "{\"payload_type\":\"runtime.session\",\"payload\":{\"event\":{\"kind\":\"workflow_script_fact\","
         "\"workflow_run_id\":\"" +
         std::string(run) + "\",\"fact_kind\":\"" + std::string(fact_kind) + "\",\"text\":\"" + std::string(phase) +
         "\"}}}\n";
}

// {"payload":{"event":{<members>}}} and a line feed.
std::string event_line(std::string_view members) {
  return "{\"payload\":{\"event\":{" + std::string(members) + "}}}\n";
}

// Drops the last character whatever it is, so the line must not be empty. It makes the last line
// of a journal that ends without a line feed.
std::string without_line_feed(std::string line) {
  line.pop_back();
  return line;
}

// ---- Where a journal lies --------------------------------------------------

TEST(MuseJournalLocation, DataRootFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> root;
  };
  // XDG_DATA_HOME wins when both variables are set. An empty value counts as unset, so the second
  // row falls through to HOME and the fourth has no root at all.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/muse")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/muse")},
      {{{"HOME", "/h"}}, fs::path("/h/.local/share/muse")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{{"PATH", "/bin"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(muse_journal::data_root_in(c.env), c.root) << (c.root ? c.root->string() : "none");
  }
}

TEST(MuseJournalLocation, CandidatesAreTheIdsDayThenTheDayBeforeAndAfter) {
  struct Case {
    std::string id;
    std::vector<std::string> days;  // the three dates, in candidate order
  };
  // Besides the plain day, the rows cover the places where adding or taking one day crosses a
  // border: a leap day, the end of a year, the first of March in 2000, which was a leap year, and
  // day 0, whose day before is negative. The upper-case row has the same three days as the first.
  const std::vector<Case> cases = {
      {std::string(kSessionId), {"2024/05/06", "2024/05/05", "2024/05/07"}},
      {"018F4DF7-3E00-7ABC-8DEF-0123456789AB", {"2024/05/06", "2024/05/05", "2024/05/07"}},
      {"018df4bc-5600-7000-8000-000000000000", {"2024/02/29", "2024/02/28", "2024/03/01"}},
      {"01941c96-4e00-7000-8000-000000000000", {"2024/12/31", "2024/12/30", "2025/01/01"}},
      {"00dda260-6a00-7000-8000-000000000000", {"2000/03/01", "2000/02/29", "2000/03/02"}},
      {"00000000-0000-7000-8000-000000000000", {"1970/01/01", "1969/12/31", "1970/01/02"}},
  };
  for (const Case& c : cases) {
    const auto candidates = muse_journal::session_journal_candidates(c.id);
    // Fatal on purpose: the lines below dereference the optional and index three entries.
    ASSERT_TRUE(candidates.has_value()) << c.id;
    ASSERT_EQ(candidates->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // The path is built from c.id as written, so this also checks that an upper-case id is not
      // lowered on its way into the directory name.
      EXPECT_EQ(candidates->at(i), fs::path("sessions/" + c.days[i] + "/" + c.id + "/session.jsonl")) << c.id;
    }
  }
}

TEST(MuseJournalLocation, IdsOutOfLayoutHaveNoCandidates) {
  // Apart from the rows for 35 and 37 characters and the empty one, these have the right length of
  // 36, so it is the check of each position that has to refuse them. In the row with "..", all
  // four hyphens are in place and the '/' after the last one is what fails.
  const std::vector<std::string> bad = {
      "018f4df7-3e007-abc-8def-0123456789ab",   // hyphen moved off position 13
      "018f4df7-3e00x7abc-8def-0123456789ab",   // no hyphen at 13
      "018f4df7-3e00-7abc-8def-0123456789ag",   // 'g'
      "018f4df7-3e00-7abc-8def-0123456789a",    // 35 characters
      "018f4df7-3e00-7abc-8def-0123456789abc",  // 37 characters
      "018f4df7-3e00-7abc-8def-01234567-9ab",   // a fifth hyphen
      "018f4df7-3e00-7abc-8def-/../../../..",   // a way out of the data root
      "018f4df7/3e00-7abc-8def-0123456789ab",
      "",
  };
  for (const std::string& id : bad) EXPECT_FALSE(muse_journal::session_journal_candidates(id).has_value()) << id;
}

TEST(MuseJournalLocation, SessionJournalTriesTheCandidatesInOrder) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "muse";

  // Filed under the day before, then under the day after: found.
  for (std::size_t which : {1u, 2u}) {
    // Each round starts from an empty root. Without the remove_all below, the file of the day
    // before would still be there in the second round and win over the day after.
    const fs::path path = write_journal(root, "{}\n", kSessionId, which);
    EXPECT_EQ(muse_journal::session_journal(root, kSessionId), path);
    fs::remove_all(root);
  }

  // Two days away: not found.
  const fs::path far = root / "sessions/2024/05/08" / std::string(kSessionId) / "session.jsonl";
  // The id's day is 2024-05-06, so 05-08 lies one day past the last candidate. The file stays
  // there for the rest of the test and must never be returned.
  fs::create_directories(far.parent_path());
  testing_support::spill(far, "{}\n");
  EXPECT_EQ(muse_journal::session_journal(root, kSessionId), std::nullopt);

  // A directory at the first candidate is passed over for the next one.
  const auto candidates = *muse_journal::session_journal_candidates(kSessionId);
  // Makes a directory that is itself named session.jsonl. With no other candidate present the
  // lookup finds nothing, and once the day after has a file the lookup gets past the directory to
  // it.
  fs::create_directories(root / candidates[0]);
  EXPECT_EQ(muse_journal::session_journal(root, kSessionId), std::nullopt);
  const fs::path after = write_journal(root, "{}\n", kSessionId, 2);
  EXPECT_EQ(muse_journal::session_journal(root, kSessionId), after);

  // A link to a regular file counts as one; a dangling link does not.
  const fs::path before = root / candidates[1];
  fs::create_directories(before.parent_path());
  // The link sits at the second candidate, ahead of the file for the day after. While its target
  // is missing the later file is still the answer; once it points to a real file the link wins,
  // and the path returned is that of the link, not of its target.
  fs::create_symlink(dir.path() / "missing", before);
  EXPECT_EQ(muse_journal::session_journal(root, kSessionId), after);
  fs::remove(before);
  testing_support::spill(dir.path() / "real.jsonl", "{}\n");
  fs::create_symlink(dir.path() / "real.jsonl", before);
  EXPECT_EQ(muse_journal::session_journal(root, kSessionId), before);

  EXPECT_EQ(muse_journal::session_journal(dir.path() / "nowhere", kSessionId), std::nullopt);
}

// ---- The whole-file scan ---------------------------------------------------

TEST(MuseJournalScan, HandsEveryLineInOrderAcrossReadBuffers) {
  testing_support::TempDir dir;
  const std::string long_line(10'000, 'x');  // longer than the read buffer
  const std::string straddling(8190, 'y');   // its line feed falls into the second read
  // The list also holds an empty line, which must be reported as one, and "b\r", whose carriage
  // return must survive because the scan removes line feeds alone. The two long lines need at
  // least two reads of 8192 bytes, so their parts have to be joined, and the lines after them must
  // not pick up leftovers.
  const std::vector<std::string> lines = {straddling, "a", long_line, "", "b\r", long_line + "z", "last"};
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  bytes.pop_back();  // the last line has no line feed
  write_journal(dir.path(), bytes);

  std::vector<std::string> seen;
  // emplace_back makes a string of its own from the view, which is needed because the scan reuses
  // the memory behind the view after the callback returns.
  muse_journal::scan_journal(dir.path(), kSessionId, [&](std::string_view line) { seen.emplace_back(line); });
  EXPECT_EQ(seen, lines);

  // A trailing line feed ends the last line; it adds no empty one.
  write_journal(dir.path(), "one\ntwo\n");
  seen.clear();
  muse_journal::scan_journal(dir.path(), kSessionId, [&](std::string_view line) { seen.emplace_back(line); });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));

  // No journal, or an unreadable one: nothing.
  seen.clear();
  // This id shares its first twelve digits with kSessionId, so it has the same day directories,
  // but no journal is filed under its own name.
  muse_journal::scan_journal(dir.path(), "018f4df7-3e00-7abc-8def-000000000000",
                             [&](std::string_view line) { seen.emplace_back(line); });
  // Root may read a file whatever its mode, so the check of an unreadable journal is left out when
  // the tests run as root.
  if (::geteuid() != 0) {
    ::chmod(muse_journal::session_journal(dir.path(), kSessionId)->c_str(), 0);
    muse_journal::scan_journal(dir.path(), kSessionId, [&](std::string_view line) { seen.emplace_back(line); });
  }
  EXPECT_TRUE(seen.empty());
}

// ---- Workflow facts --------------------------------------------------------

TEST(MuseJournalFacts, ReadsLabelsAndPhases) {
  struct Case {
    std::string name;
    std::string journal;
    WorkflowFacts facts;
  };
  // In the phase case, "early" is first seen before any phase and stays without one even when it
  // is recorded again after "plan". c1 is created under "plan" and keeps it when its label arrives
  // after "build", while c2 starts under "build". The fact of kind "note" changes nothing, so c3
  // still gets "build". Run S has no phase, since phases are kept per run. The last case puts the
  // good lines after the bad ones, which shows that a bad line does not end the scan.
  const std::vector<Case> cases = {
      {"lifecycle without attempt is attempt 1",
       lifecycle("R", "c1", ",\"label\":\"Build\""),
       {{"R", {{{"c1", 1}, ChildMeta{"Build", std::nullopt}}}}}},
      {"attempts apart; an attempt that is no non-negative integer is 1",
       lifecycle("R", "c1", ",\"attempt\":2,\"label\":\"two\"") + lifecycle("R", "c2", ",\"attempt\":-1") +
           lifecycle("R", "c3", ",\"attempt\":2.0") + lifecycle("R", "c4", ",\"attempt\":\"3\""),
       {{"R",
         {{{"c1", 2}, ChildMeta{"two", std::nullopt}},
          {{"c2", 1}, ChildMeta{}},
          {{"c3", 1}, ChildMeta{}},
          {{"c4", 1}, ChildMeta{}}}}}},
      {"a later label replaces, an empty one does not",
       lifecycle("R", "c1", ",\"label\":\"old\"") + lifecycle("R", "c1", ",\"label\":\"new\"") +
           lifecycle("R", "c1", ",\"label\":\"\"") + lifecycle("R", "c1"),
       {{"R", {{{"c1", 1}, ChildMeta{"new", std::nullopt}}}}}},
      {"a phase reaches only children created after it",
       lifecycle("R", "early") + phase_fact("R", "plan") + lifecycle("R", "c1") + lifecycle("R", "early") +
           phase_fact("R", "build") + lifecycle("R", "c2") + lifecycle("R", "c1", ",\"label\":\"L\"") +
           lifecycle("S", "s1") + phase_fact("R", "ignored", "note") + lifecycle("R", "c3"),
       {{"R",
         {{{"early", 1}, ChildMeta{}},
          {{"c1", 1}, ChildMeta{"L", "plan"}},
          {{"c2", 1}, ChildMeta{std::nullopt, "build"}},
          {{"c3", 1}, ChildMeta{std::nullopt, "build"}}}},
        {"S", {{{"s1", 1}, ChildMeta{}}}}}},
      {"a phase alone makes no run", phase_fact("R", "plan"), {}},
      {"the marker only inside another member's text",
       "{\"payload\":{\"note\":\"workflow_child_lifecycle\",\"workflow_run_id\":\"R\",\"kind\":"
       "\"workflow_child_lifecycle\",\"child_id\":\"c1\"}}\n"
       "{\"text\":\"workflow_child_lifecycle\",\"payload\":{\"event\":\"workflow_child_lifecycle\"}}\n",
       {}},
      {"lines that do not qualify are skipped, the rest is read",
       event_line(R"("kind":"workflow_child_lifecycle","workflow_run_id":"R","child_id":"bad)" "\xff\"") +
           R"({"payload":{"event":{"kind":"workflow_child_lifecycle","workflow_run_id":"R","child_id":"c0")" "\n" +
           lifecycle("R", "") + event_line(R"("kind":"workflow_child_lifecycle","workflow_run_id":7,"child_id":"c")") +
           event_line(R"("kind":"workflow_child_lifecycle","workflow_run_id":"R","child_id":5)") +
           event_line(R"("kind":7,"workflow_run_id":"R","child_id":"c")") + "[\"workflow_child_lifecycle\"]\n" +
           lifecycle("R", "c1") + without_line_feed(lifecycle("R", "c2", ",\"label\":\"last line\"")),
       {{"R", {{{"c1", 1}, ChildMeta{}}, {{"c2", 1}, ChildMeta{"last line", std::nullopt}}}}}},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps one case's journal from being read by the next.
    testing_support::TempDir dir;
    write_journal(dir.path(), c.journal);
    EXPECT_EQ(muse_journal::workflow_facts(dir.path(), kSessionId), c.facts) << c.name;
  }
}

TEST(MuseJournalFacts, JournalsAbove64MiBAreNotRead) {
  testing_support::TempDir dir;
  const std::string fact = lifecycle("R", "c1", ",\"label\":\"L\"");
  const WorkflowFacts expected = {{"R", {{{"c1", 1}, ChildMeta{"L", std::nullopt}}}}};
  const fs::path path = write_journal(dir.path(), fact);

  // Sparse: the rest of the file is a hole that reads as zero bytes.
  fs::resize_file(path, muse_journal::kScanLimit);
  EXPECT_EQ(muse_journal::workflow_facts(dir.path(), kSessionId), expected);

  // One byte more and the whole file is passed over: the fact at its start, found a moment ago, is
  // no longer reported.
  fs::resize_file(path, muse_journal::kScanLimit + 1);
  EXPECT_EQ(muse_journal::workflow_facts(dir.path(), kSessionId), WorkflowFacts{});

  // An id out of layout has no candidate paths, so the result is empty whatever the directory
  // holds.
  EXPECT_EQ(muse_journal::workflow_facts(dir.path(), "not-a-session"), WorkflowFacts{});
}

// ---- Merging facts into history items -------------------------------------

TEST(MuseJournalMerge, FillsWhatChildrenLack) {
  // The three entries cover both members, a label alone under attempt 2, and a phase alone, so the
  // cases can tell a missing entry from an entry that lacks one member.
  const ChildTable table = {
      {{"c1", 1}, ChildMeta{"Build", "plan"}},
      {{"c2", 2}, ChildMeta{"Second", std::nullopt}},
      {{"c3", 1}, ChildMeta{std::nullopt, "test"}},
  };
  struct Case {
    std::string item;
    std::string merged;
    std::size_t changed;
  };
  const std::vector<Case> cases = {
      // an empty label and no phase: both filled, one child changed
      {R"({"children":[{"childId":"c1","label":""}]})",
       R"({"children":[{"childId":"c1","label":"Build","phase":"plan"}]})", 1},
      // a label kept, only the phase filled
      {R"({"children":[{"childId":"c1","label":"Mine"}]})",
       R"({"children":[{"childId":"c1","label":"Mine","phase":"plan"}]})", 1},
      // a label that is no string is replaced; a phase already there is kept
      {R"({"children":[{"childId":"c1","label":3,"phase":"own"}]})",
       R"({"children":[{"childId":"c1","label":"Build","phase":"own"}]})", 1},
      // nothing missing: unchanged, not counted
      {R"({"children":[{"childId":"c1","label":"a","phase":"b"}]})",
       R"({"children":[{"childId":"c1","label":"a","phase":"b"}]})", 0},
      // looked up by attempt: absent is 1, so c2 without attempt has no entry
      {R"({"children":[{"childId":"c2"},{"childId":"c2","attempt":2},{"childId":"c1","attempt":2}]})",
       R"({"children":[{"childId":"c2"},{"childId":"c2","attempt":2,"label":"Second"},{"childId":"c1","attempt":2}]})",
       1},
      // an entry without a label fills only the phase
      {R"({"children":[{"childId":"c3"},"c1",{"childId":1},{"id":"c1"}]})",
       R"({"children":[{"childId":"c3","phase":"test"},"c1",{"childId":1},{"id":"c1"}]})", 1},
      {R"({"children":[]})", R"({"children":[]})", 0},
      {R"({"children":{"childId":"c1"}})", R"({"children":{"childId":"c1"}})", 0},
      {R"([{"childId":"c1"}])", R"([{"childId":"c1"}])", 0},
  };
  for (const Case& c : cases) {
    json::Value item = parse(c.item);
    EXPECT_EQ(muse_journal::merge_workflow_children(item, table), c.changed) << c.item;
    // Added members come after those already there, label before phase. A replaced label keeps its
    // place, as in the case where 3 becomes "Build" ahead of the phase.
    EXPECT_EQ(boost::json::serialize(item), c.merged) << c.item;
  }

  json::Value item = parse(R"({"children":[{"childId":"c1"}]})");
  // With an empty table the call returns 0 and leaves the item as it was.
  EXPECT_EQ(muse_journal::merge_workflow_children(item, {}), 0u);
  EXPECT_EQ(boost::json::serialize(item), R"({"children":[{"childId":"c1"}]})");
}

TEST(MuseJournalMerge, FactsGoToTheWorkflowItemsOfTheirRun) {
  // Both runs have a child c1 with different labels, so a mix-up of runs would show as the wrong
  // label.
  const WorkflowFacts facts = {
      {"R", {{{"c1", 1}, ChildMeta{"Build", std::nullopt}}}},
      {"S", {{{"c1", 1}, ChildMeta{"Other", std::nullopt}}}},
  };
  // The first two items match, and c9 has no entry in R's table. The others each fail on one
  // point: a run without facts, another kind, a kind that differs in letter case, a run id that is
  // a number, and an item that is no object.
  std::vector<json::Value> items = {
      parse(R"({"kind":"workflow","workflowRunId":"R","children":[{"childId":"c1"},{"childId":"c9"}]})"),
      parse(R"({"kind":"workflow","workflowRunId":"S","children":[{"childId":"c1"}]})"),
      parse(R"({"kind":"workflow","workflowRunId":"T","children":[{"childId":"c1"}]})"),
      parse(R"({"kind":"agentMessage","workflowRunId":"R","children":[{"childId":"c1"}]})"),
      parse(R"({"kind":"Workflow","workflowRunId":"R","children":[{"childId":"c1"}]})"),
      parse(R"({"kind":"workflow","workflowRunId":1,"children":[{"childId":"c1"}]})"),
      parse(R"("workflow")"),
  };
  // Taken before the merge, since the merge changes the items in place and the originals would be
  // gone by the comparison below.
  const std::vector<std::string> before = [&] {
    std::vector<std::string> out;
    for (const json::Value& item : items) out.push_back(boost::json::serialize(item));
    return out;
  }();
  // Counts children: c1 in run R and c1 in run S.
  EXPECT_EQ(muse_journal::merge_workflow_facts(items, facts), 2u);
  EXPECT_EQ(boost::json::serialize(items[0]),
            R"({"kind":"workflow","workflowRunId":"R",)"
            R"("children":[{"childId":"c1","label":"Build"},{"childId":"c9"}]})");
  EXPECT_EQ(boost::json::serialize(items[1]),
            R"({"kind":"workflow","workflowRunId":"S","children":[{"childId":"c1","label":"Other"}]})");
  for (std::size_t i = 2; i < items.size(); ++i) EXPECT_EQ(boost::json::serialize(items[i]), before[i]) << i;

  // Facts read from a journal fill a history item end to end.
  testing_support::TempDir dir;
  // The phase line has to come first, because a child takes the phase known when it is created.
  // The history child below has no attempt, which counts as 1 and so meets the attempt 1 written
  // here.
  write_journal(dir.path(), phase_fact("R", "plan") + lifecycle("R", "c1", ",\"attempt\":1,\"label\":\"Build\""));
  std::vector<json::Value> history = {
      parse(R"({"kind":"workflow","workflowRunId":"R","children":[{"childId":"c1"}]})")};
  EXPECT_EQ(muse_journal::merge_workflow_facts(history, muse_journal::workflow_facts(dir.path(), kSessionId)), 1u);
  EXPECT_EQ(boost::json::serialize(history[0]),
            R"({"kind":"workflow","workflowRunId":"R","children":[{"childId":"c1","label":"Build","phase":"plan"}]})");
}

// ---- Commentary frames, the seed and the repair's limit --------------------

TEST(MuseJournalCommentary, FrameAndTimeText) {
  // Zero gives the epoch itself. In the second value, 1,700,000,000 seconds are day 19,675 plus
  // 80,000 seconds, or 22:13:20. The third is one microsecond into a leap day and shows that the
  // fraction is padded to six digits.
  EXPECT_EQ(muse_journal::format_recorded_at(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(muse_journal::format_recorded_at(1'700'000'000'123'456), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(muse_journal::format_recorded_at(951'782'400'000'001), "2000-02-29T00:00:00.000001Z");

  // The quotes in the text must come out escaped in the serialized frame.
  const muse_journal::Commentary commentary{
      .message_id = "m1", .run_id = "run-1", .text = "Looking \"here\"", .recorded_at_us = 1'700'000'000'123'456};
  EXPECT_EQ(boost::json::serialize(muse_journal::commentary_frame(kSessionId, commentary)),
            R"({"jsonrpc":"2.0","method":"item/completed",)"
            R"("params":{"sessionId":"018f4df7-3e00-7abc-8def-0123456789ab",)"
            R"("item":{"itemId":"m1","kind":"agentMessage","turnId":"run-1","revision":1,"status":"completed",)"
            R"("recordedAt":"2023-11-14T22:13:20.123456Z","text":"Looking \"here\"","phase":"commentary"}}})");
}

TEST(MuseJournalSeed, FindsNothingYet) {
  testing_support::TempDir dir;
  // The event names a finished model call but carries no token counts, so there is no usage to
  // seed from.
  write_journal(dir.path(), "{\"payload\":{\"event\":{\"kind\":\"model_completed\"}}}\n");
  testing_support::LogCapture log;
  bool offered = false;
  // The callback notes that it was called and returns true. It must not run here, as there is no
  // frame to offer.
  muse_journal::seed_context_usage("agent 1", dir.path(), kSessionId, [&](json::Value) { return offered = true; });
  EXPECT_FALSE(offered);
  // The space in the agent's name is logged as an escape, which keeps the value in one piece
  // between the spaces that part the fields.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO corrald.muse_context_seed agent=agent\\u{20}1 found=false"}));
}

TEST(MuseJournalRepair, RefusesJournalsAbove512MiBAndLeavesTheFileAlone) {
  testing_support::TempDir dir;
  const fs::path journal = dir.path() / "session.jsonl";
  const std::string bytes = lifecycle("R", "c1");
  testing_support::spill(journal, bytes);

  // The journal has no entry that matches, so the repair reports no change. The bytes are the same
  // afterwards, and the directory still holds one file, so neither a temporary file nor a backup
  // is left behind.
  auto result = muse_journal::repair_cleared_tool_result(journal, 1, "call-1", "tag");
  EXPECT_TRUE(std::holds_alternative<muse_journal::RepairNoChange>(result));
  EXPECT_EQ(testing_support::slurp(journal), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // 536,870,912 bytes is exactly 512 MiB and is still accepted: the answer is again no change, not
  // an error. The file is grown by resizing, so the test does not have to write that much data.
  fs::resize_file(journal, 536'870'912);
  result = muse_journal::repair_cleared_tool_result(journal, 1, "call-1", "tag");
  EXPECT_TRUE(std::holds_alternative<muse_journal::RepairNoChange>(result));

  fs::resize_file(journal, 536'870'913);
  result = muse_journal::repair_cleared_tool_result(journal, 1, "call-1", "tag");
  // Fatal, because std::get below throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<kit::IoError>(result));
  EXPECT_EQ(std::get<kit::IoError>(result).kind, kit::IoKind::Other);
  EXPECT_EQ(std::get<kit::IoError>(result).context, "journal too large to repair");
  // The refused journal keeps its size.
  EXPECT_EQ(fs::file_size(journal), 536'870'913u);

  // A journal that does not exist is an error of kind NotFound, unlike the lookup and scan
  // functions, which give an empty result.
  result = muse_journal::repair_cleared_tool_result(dir.path() / "missing.jsonl", 1, "call-1", "tag");
  ASSERT_TRUE(std::holds_alternative<kit::IoError>(result));
  EXPECT_EQ(std::get<kit::IoError>(result).kind, kit::IoKind::NotFound);
}

}  // namespace
