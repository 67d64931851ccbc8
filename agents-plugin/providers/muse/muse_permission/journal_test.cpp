// The last permission-profile commit of real journal files.
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace muse_permission_journal_test {

namespace {

using muse_permission::Committed;

// A journal line holding one commit record.
std::string commit(std::string_view epoch, std::string_view source = R"({"kind":"user","id":":auto-review"})") {
  // The doubled braces are fmt's escapes for single ones. Epoch and source are inserted as raw
  // JSON, so a case can pass -1, 8.0, a quoted number or null.
  return fmt::format(
      R"({{"id":"rec-1","payload_type":"runtime.session.permission_profile_committed","payload":{{"permission_epoch":{},"source":{}}}}})",
      epoch, source);
}

std::string src(std::string_view id) { return fmt::format(R"({{"kind":"user","id":"{}"}})", id); }

// Each case writes a whole journal and reads it back through last_committed(), so line splitting,
// filtering, parsing and the choice of the winner are tested together.
TEST(LastCommitted, JournalTable) {
  // Its payload_type is only the beginning of the marker, and the line never mentions a commit, so
  // it is dropped before parsing.
  const std::string turn = R"({"id":"rec-2","payload_type":"runtime.session","payload":{"kind":"run"}})";
  // Quoting turns the commit record into a string value, so it is found only if that string is
  // parsed again.
  const std::string wrapped =
      fmt::format(R"({{"id":"rec-3","payload_type":"runtime.session","payload":{{"raw":{}}}}})",
                  json::quote(commit("4", src(":read-only"))));
  struct Case {
    const char* what;
    std::string journal;
    std::optional<Committed> expected;
  };
  // With 8192 bytes per read, 20000 characters need at least three reads, so the line must be
  // joined from several pieces.
  const std::string big_pad(20000, 'x');  // longer than the 8 KiB read buffer
  // Most rows put a tempting wrong answer beside the right one. The broken line carries epoch 6,
  // so reading it anyway would beat the expected 1; the oversized line carries 12 against 11, so
  // losing it would show. In the last row 18446744073709551615 is the largest unsigned 64-bit
  // value and would turn into -1 if handled as signed, letting 9223372036854775807 win. Both
  // commits there have the same id, so only the epoch tells them apart.
  const Case cases[] = {
      {"empty journal", "", std::nullopt},
      {"no commit among other records", turn + "\n" + turn + "\n", std::nullopt},
      {"the highest epoch, not the last line",
       commit("9", src(":ask-me")) + "\n" + turn + "\n" + commit("7", src(":read-only")) + "\n",
       Committed{"user", ":ask-me", 9}},
      {"equal epochs: the later wins", commit("9", src(":ask-me")) + "\n" + commit("9", src(":unrestricted")) + "\n",
       Committed{"user", ":unrestricted", 9}},
      {"equal epochs in one line: the later wins",
       fmt::format(R"([{},{}])", commit("3", src(":ask-me")), commit("3", src(":read-only"))) + "\n",
       Committed{"user", ":read-only", 3}},
      {"a commit inside a JSON-encoded string", turn + "\n" + wrapped + "\n", Committed{"user", ":read-only", 4}},
      {"a commit nested in arrays and objects", fmt::format(R"({{"batch":[1,{{"records":[{}]}}]}})", commit("2")) + "\n",
       Committed{"user", ":auto-review", 2}},
      {"a source without an id", commit("5", R"({"kind":"system"})") + "\n", Committed{"system", std::nullopt, 5}},
      {"no source at all", commit("5", "null") + "\n", Committed{"", std::nullopt, 5}},
      {"epochs that are no non-negative integers are ignored",
       commit("3") + "\n" + commit("-1", src(":ask-me")) + "\n" + commit("8.0", src(":ask-me")) + "\n" +
           commit("\"9\"", src(":ask-me")) + "\n",
       Committed{"user", ":auto-review", 3}},
      {"a marked record without payload is not searched further",
       R"({"payload_type":"runtime.session.permission_profile_committed","inner":)" + commit("6") + "}\n",
       std::nullopt},
      {"a line that is no JSON is skipped", commit("6") + ",,\n" + commit("1") + "\n",
       Committed{"user", ":auto-review", 1}},
      {"the last line without its end counts", turn + "\n" + commit("2"), Committed{"user", ":auto-review", 2}},
      {"a line longer than the read buffer",
       fmt::format(R"({{"pad":"{}","rec":{}}})", big_pad, commit("12")) + "\n" + commit("11") + "\n",
       Committed{"user", ":auto-review", 12}},
      {"invalid UTF-8 elsewhere in the line",
       fmt::format("{{\"note\":\"\xff\xfe\",\"rec\":{}}}", commit("4", src(":ask-me"))) + "\n",
       Committed{"user", ":ask-me", 4}},
      {"epochs beyond the signed range", commit("18446744073709551615") + "\n" + commit("9223372036854775807") + "\n",
       Committed{"user", ":auto-review", 18446744073709551615ull}},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    // The cases share one path, so each journal has to replace the one before it.
    const auto path = dir.path() / "session.jsonl";
    testing_support::spill(path, c.journal);
    EXPECT_EQ(muse_permission::last_committed(path), c.expected) << c.what;
  }
  // A file that can't be opened gives the same answer as a journal without commits.
  EXPECT_EQ(muse_permission::last_committed(dir.path() / "missing.jsonl"), std::nullopt);
}

}  // namespace

}  // namespace muse_permission_journal_test
