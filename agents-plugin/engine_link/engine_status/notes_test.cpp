/*
 * Checks two things: the status JSON built from a connection status, a keeper note and an optional
 * health document, and the way the keeper note itself is chosen. The first test is a table of
 * plain inputs compared with exact JSON text. The second calls keeper_note with a scripted lookup
 * that logs the labels it is asked about. Notes stored by note_start outlive the call, so that
 * test resets them around itself.
 */
#include "agents-plugin/engine_link/engine_status/notes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse_value.hpp"

namespace notes_test {

namespace {

using corrald_client::CorraldStatus;
using namespace engine_status;

// Answers launchd_knows from `known` and logs each label in `asked`, so a test can check the
// answer, the order of the questions and that none was put.
class NotesLookup : public KeeperLookup {
 public:
  bool tmux = false;
  std::vector<std::string> known;
  std::vector<std::string> asked;
  bool tmux_mode() override { return tmux; }
  std::string family() override { return "channels"; }
  bool launchd_knows(const std::string& label) override {
    asked.push_back(label);
    for (const auto& k : known) {
      if (k == label) return true;
    }
    return false;
  }
};

// Clears the stored note on entry and on exit, also when an assertion leaves the test early; a
// leftover note would win over the lookup in a later test.
struct NotesReset {
  NotesReset() { reset_note_for_tests(); }
  ~NotesReset() { reset_note_for_tests(); }
};

std::optional<json::Value> notes_doc(const char* text) { return json::parse_value(text); }

TEST(EngineStatusView, CombinesHealthStatusAndNote) {
  // Both strings are set, yet no expected launchd document shows them: the fallback reason goes
  // with tmux and the mode with task.
  const KeeperNote launchd{std::string("ignored"), std::string("ignored"), KeeperKind::launchd};
  const KeeperNote tmux_fallback{std::string("launchdRefused"), std::nullopt, KeeperKind::tmux};
  const KeeperNote task{std::string("notShown"), std::string("logon"), KeeperKind::task};
  struct Case {
    const char* name;
    CorraldStatus status;
    KeeperNote note;
    std::optional<json::Value> health;
    const char* json;
  };
  // The build appears for 42 but not for 0, 1.5 or -3. The id is cut to eight characters, not
  // bytes: nine two-byte "é" become eight. With no health, Connecting and Idle read as starting,
  // Ready and Unavailable as down.
  const Case cases[] = {
      {"running launchd with build and id", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd,
       notes_doc(R"({"buildNumber":42,"engineId":"0123456789abcdef"})"),
       R"({"state":"running","keeper":"launchd","build":42,"engineIdShort":"01234567"})"},
      {"build 0 and long id", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd,
       notes_doc(R"({"buildNumber":0,"engineId":"0123456789abcdef"})"),
       R"({"state":"running","keeper":"launchd","engineIdShort":"01234567"})"},
      {"short id whole, fractional build", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd,
       notes_doc(R"({"buildNumber":1.5,"engineId":"abcde"})"), R"({"state":"running","keeper":"launchd","engineIdShort":"abcde"})"},
      {"empty id, negative build", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd,
       notes_doc(R"({"buildNumber":-3,"engineId":""})"), R"({"state":"running","keeper":"launchd"})"},
      {"id counted in characters", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd,
       notes_doc(R"({"engineId":"ééééééééé"})"), R"({"state":"running","keeper":"launchd","engineIdShort":"éééééééé"})"},
      {"health not an object", CorraldStatus{CorraldStatus::Ready{"1"}}, launchd, notes_doc("[1]"),
       R"({"state":"running","keeper":"launchd"})"},
      {"no health while connecting", CorraldStatus{CorraldStatus::Connecting{}}, tmux_fallback, std::nullopt,
       R"({"state":"starting","keeper":"tmux","fallbackReason":"launchdRefused"})"},
      {"no health while idle", CorraldStatus{CorraldStatus::Idle{}}, tmux_fallback, std::nullopt,
       R"({"state":"starting","keeper":"tmux","fallbackReason":"launchdRefused"})"},
      {"no health while ready", CorraldStatus{CorraldStatus::Ready{"1"}}, task, std::nullopt,
       R"({"state":"down","keeper":"task","keeperMode":"logon"})"},
      {"no health while unavailable", CorraldStatus{CorraldStatus::Unavailable{"connectFailed"}},
       KeeperNote{std::nullopt, std::nullopt, KeeperKind::app}, std::nullopt, R"({"state":"down","keeper":"app"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_status::engine_status(c.status, c.note, c.health).to_json(), c.json) << c.name;
  }
}

TEST(KeeperNote, DerivedFromLaunchdOnlyForSlotPortsAndReplacedByStarts) {
  NotesReset reset;
  NotesLookup lookup;
  // Only slot b's label is known, so 3045 gives launchd while 3044, asked under the ".a" label,
  // falls back to tmux.
  lookup.known = {"com.vantory.engine.channels.b"};
  EXPECT_EQ(keeper_note(true, 3045, lookup).keeper, KeeperKind::launchd);
  EXPECT_EQ(keeper_note(true, 3044, lookup).keeper, KeeperKind::tmux);
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"com.vantory.engine.channels.b", "com.vantory.engine.channels.a"}));
  lookup.asked.clear();
  EXPECT_EQ(keeper_note(true, 3000, lookup).keeper, KeeperKind::tmux);
  EXPECT_EQ(keeper_note(false, 0, lookup).keeper, KeeperKind::tmux);
  lookup.tmux = true;
  EXPECT_EQ(keeper_note(true, 3045, lookup).keeper, KeeperKind::tmux);
  EXPECT_TRUE(lookup.asked.empty()) << "launchd is asked only for a slot port outside the tmux mode";

  // The second start replaces the whole note: "launchdRefused" must not survive beside the task
  // keeper.
  note_start(KeeperKind::tmux, std::string("launchdRefused"), std::nullopt);
  note_start(KeeperKind::task, std::nullopt, std::string("logon"));
  // The lookup is still in tmux mode, so a derived note would say tmux; getting task shows that
  // the stored note wins.
  const KeeperNote stored = keeper_note(true, 3045, lookup);
  EXPECT_EQ(stored, (KeeperNote{std::nullopt, std::string("logon"), KeeperKind::task}));
  EXPECT_TRUE(lookup.asked.empty());
}

}  // namespace

}  // namespace notes_test
