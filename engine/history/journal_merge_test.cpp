/*
 * Checks the journal merges on small item lists written as JSON, along with the date and time
 * readers they rest on. The lists are parsed by items_of, changed in place by the merge under
 * test, and compared either as serialized text, which covers every member, or as the bare sequence
 * of item ids where just the placement matters. The last test runs two merges one after the other,
 * because the outcome depends on that order.
 */
#include "engine/history/journal_merge.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace muse_journal {
namespace {

std::vector<json::Value> items_of(std::string_view array) {
  const json::Value parsed = boost::json::parse(array);
  std::vector<json::Value> out;
  for (const json::Value& v : parsed.as_array()) out.push_back(v);
  return out;
}

// Serialized text keeps the member order, so a comparison also fails if a member moves. Expected
// lists go through items_of and text as well, which removes the white space of the literals.
std::string text(const std::vector<json::Value>& items) {
  json::Array a(items.begin(), items.end());
  return boost::json::serialize(a);
}

// The itemId (or "-") of each item, in order.
std::vector<std::string> ids(const std::vector<json::Value>& items) {
  std::vector<std::string> out;
  for (const json::Value& v : items) {
    const json::Value* id = v.is_object() ? v.as_object().if_contains("itemId") : nullptr;
    out.emplace_back(id != nullptr && id->is_string() ? std::string(id->as_string()) : "-");
  }
  return out;
}

// Covers both sides of the epoch and the century rule. From 1600 to 1970 there are 370 * 365 =
// 135050 days plus 90 leap days (93 multiples of four, less 1700, 1800 and 1900), hence -135140.
TEST(DaysFromCivil, KnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19'782);
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135'140);
}

TEST(RecordedAt, Table) {
  // 2024-05-01T12:30:45Z is 1714566645 s.
  constexpr std::uint64_t kBase = 1'714'566'645ull * 1'000'000;
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // Digits past the sixth are cut, not rounded: .123456789 gives 123456 microseconds, where
  // rounding would give 123457. A zero offset counts as UTC just in the spelling +00:00.
  const Case cases[] = {
      {"2024-05-01T12:30:45Z", kBase},
      {"2024-05-01T12:30:45+00:00", kBase},
      {"2024-05-01T12:30:45.5Z", kBase + 500'000},
      {"2024-05-01T12:30:45.123456789Z", kBase + 123'456},
      {"2024-05-01T12:30:45.000001+00:00", kBase + 1},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:30:45+01:00", std::nullopt},  // another offset
      {"2024-05-01T12:30:45-00:00", std::nullopt},
      {"2024-05-01T12:30Z", std::nullopt},          // no seconds
      {"2024-05-01T12:30:45", std::nullopt},        // no zone
      {"2024-05-01T12:30:45.Z", std::nullopt},      // a point without digits
      {"2024-05-01 12:30:45Z", std::nullopt},
      {"2024-05-01T12:30:4xZ", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},       // before the epoch
      {"2024-05-01T12:30:45Zjunk", std::nullopt},
      {"2024-05-01t12:30:45z", std::nullopt},
      {"2024-05-01T12:30:45+00x00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recorded_at_us(c.text), c.want) << c.text;
}

TEST(AttachDialogWaits, FirstToolCallOfEachCallGetsItsWaitsInOrder) {
  std::vector<json::Value> items = items_of(R"([
    {"itemId":"u1","kind":"userMessage"},
    {"itemId":"t1","kind":"toolCall","callId":"c1","vantory_dialog_waits_ms":"old"},
    {"itemId":"t2","kind":"toolCall","callId":"c1"},
    {"itemId":"t3","kind":"toolCall","callId":"c2"},
    {"itemId":"m1","kind":"agentMessage","callId":"c3"},
    {"itemId":"t4","kind":"toolCall","callId":7},
    "not an object"
  ])");
  // The c3 item is no tool call and c9 has no item, so the result is 2: both waits of c1, counted
  // as waits and not as items. These two ids also stay unclaimed, which keeps the scan going over
  // the numeric callId and the bare string.
  const std::vector<DialogWait> waits = {{"c1", 10, 20}, {"c3", 1, 2}, {"c1", 30, 45}, {"c9", 5, 6}};
  EXPECT_EQ(attach_dialog_waits(items, waits), 2u);
  // The "old" value of t1 is replaced, not extended, and t2 stays bare although it shares the call
  // id.
  EXPECT_EQ(text(items), text(items_of(R"([
    {"itemId":"u1","kind":"userMessage"},
    {"itemId":"t1","kind":"toolCall","callId":"c1","vantory_dialog_waits_ms":[[10,20],[30,45]]},
    {"itemId":"t2","kind":"toolCall","callId":"c1"},
    {"itemId":"t3","kind":"toolCall","callId":"c2"},
    {"itemId":"m1","kind":"agentMessage","callId":"c3"},
    {"itemId":"t4","kind":"toolCall","callId":7},
    "not an object"
  ])")));
  EXPECT_EQ(attach_dialog_waits(items, {}), 0u);
}

// Items of two turns: r1 at 10 s and 20 s, r2 at 30 s and 40 s (seconds past
// 2024-05-01T00:00:00Z), then one without a time.
constexpr std::string_view kTurns = R"([
  {"itemId":"a","turnId":"r1","recordedAt":"2024-05-01T00:00:10Z"},
  {"itemId":"b","turnId":"r1","recordedAt":"2024-05-01T00:00:20Z"},
  {"itemId":"c","turnId":"r2","recordedAt":"2024-05-01T00:00:30Z"},
  {"itemId":"d","turnId":"r2","recordedAt":"2024-05-01T00:00:40.5Z"}
])";
constexpr std::uint64_t kDay = 1'714'521'600ull * 1'000'000;  // 2024-05-01T00:00:00Z

// `seconds` counts from kDay, the same origin as the times in kTurns, so the two can be compared
// directly.
Commentary note(std::string id, std::string run, std::uint64_t seconds) {
  return Commentary{std::move(id), std::move(run), "thinking", kDay + seconds * 1'000'000};
}

TEST(InsertCommentary, PlacesByTurnAndTime) {
  struct Case {
    std::string name;
    std::vector<Commentary> entries;
    std::vector<std::string> want;
    std::size_t inserted;
  };
  // The items stand at 10, 20, 30 and 40.5 s. The r1 entry at 35 s still lands before c (30 s),
  // because its own turn outranks time. In the r3 case x at 45 s finds neither its turn nor a
  // later item and goes last; y at 44 s then finds x as a later item of r3 and goes before it.
  const std::vector<Case> cases = {
      {"before the turn's first later item", {note("x", "r1", 15)}, {"a", "x", "b", "c", "d"}, 1},
      {"strictly later: an equal time goes after", {note("x", "r1", 20)}, {"a", "b", "x", "c", "d"}, 1},
      {"all earlier: after the turn's last item", {note("x", "r1", 35)}, {"a", "b", "x", "c", "d"}, 1},
      {"no item of its turn: before the first later item of any turn", {note("x", "r9", 25)},
       {"a", "b", "x", "c", "d"}, 1},
      {"no item of its turn and nothing later: the end", {note("x", "r9", 50)}, {"a", "b", "c", "d", "x"}, 1},
      {"a message already an item is not inserted", {note("c", "r2", 1)}, {"a", "b", "c", "d"}, 0},
      {"later entries are placed among the inserted ones", {note("x", "r9", 50), note("y", "r9", 60)},
       {"a", "b", "c", "d", "x", "y"}, 2},
      {"an inserted entry counts as an item of its turn", {note("x", "r3", 45), note("y", "r3", 44)},
       {"a", "b", "c", "d", "y", "x"}, 2},
      {"a journal repeating a message shows it once", {note("x", "r1", 15), note("x", "r1", 15)},
       {"a", "x", "b", "c", "d"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<json::Value> items = items_of(kTurns);
    EXPECT_EQ(insert_commentary(items, c.entries), c.inserted) << c.name;
    EXPECT_EQ(ids(items), c.want) << c.name;
  }
}

// Here a has no time and b an offset that recorded_at_us refuses, so neither can be later than the
// entry at 5 s. The first item that can is c, which puts x at index 2.
TEST(InsertCommentary, ItemWithoutTimeOrWithOtherOffsetNeverCountsAsLater) {
  std::vector<json::Value> items = items_of(R"([
    {"itemId":"a","turnId":"r1"},
    {"itemId":"b","turnId":"r1","recordedAt":"2024-05-01T00:00:20+02:00"},
    {"itemId":"c","turnId":"r1","recordedAt":"2024-05-01T00:00:30Z"}
  ])");
  EXPECT_EQ(insert_commentary(items, {note("x", "r1", 5)}), 1u);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"a", "b", "x", "c"}));
  // The inserted item is the commentary item itself.
  EXPECT_EQ(boost::json::serialize(items[2]), boost::json::serialize(commentary_item(note("x", "r1", 5))));
}

TEST(ApplyTurnEnds, MarksTheLastItemOfEachFailedTurn) {
  std::vector<json::Value> items = items_of(R"([
    {"itemId":"a","turnId":"r1"},
    {"itemId":"b","turnId":"r1","vantory_turn_end":"old"},
    {"itemId":"c","turnId":"r2"},
    {"itemId":"d","turnId":"r3"}
  ])");
  // r7 has no item and is not counted, hence 2. r3 has no reason, so its end must have no
  // "message" member at all.
  const std::vector<FailedTurn> failed = {
      {"r1", "failed", "model overloaded"}, {"r3", "interrupted", std::nullopt}, {"r7", "failed", "x"}};
  EXPECT_EQ(apply_turn_ends(items, failed), 2u);
  EXPECT_EQ(text(items), text(items_of(R"([
    {"itemId":"a","turnId":"r1"},
    {"itemId":"b","turnId":"r1","vantory_turn_end":{"terminal":"failed","message":"model overloaded"}},
    {"itemId":"c","turnId":"r2"},
    {"itemId":"d","turnId":"r3","vantory_turn_end":{"terminal":"interrupted"}}
  ])")));
  EXPECT_EQ(apply_turn_ends(items, {}), 0u);
}

TEST(ApplyTurnEnds, CommentaryInsertedLastInAFailedTurnCarriesTheEnd) {
  std::vector<json::Value> items = items_of(kTurns);
  // At 50 s x comes after d (40.5 s) and becomes the last item of r2, so the end belongs on x and
  // not on d. The assertions stop the test before items[4] is read if the insertion went wrong.
  ASSERT_EQ(insert_commentary(items, {note("x", "r2", 50)}), 1u);
  ASSERT_EQ(apply_turn_ends(items, {{"r2", "failed", std::nullopt}}), 1u);
  ASSERT_EQ(ids(items), (std::vector<std::string>{"a", "b", "c", "d", "x"}));
  EXPECT_EQ(boost::json::serialize(items[4].as_object().at("vantory_turn_end")), R"({"terminal":"failed"})");
  EXPECT_FALSE(items[3].as_object().contains("vantory_turn_end"));
}

}  // namespace
}  // namespace muse_journal
