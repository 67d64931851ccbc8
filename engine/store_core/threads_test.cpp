// Thread entries: upsert, patch, owner change and delete, with their refusals
// in order and the members they keep.
#include "engine/store_core/threads.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace store::threads {
namespace {

// Differs from the fixture's engine id "e2", so an owner taken from the wrong side would show.
constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";

// Throws on text that is not valid JSON, which would fail the test at the bad row.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// Thread "t1" of project "p1", owned elsewhere, with a preserved member.
Map<ThreadEntry> fixture() {
  // Built anew for each row by the tests that loop, so no row sees another's changes.
  Map<ThreadEntry> threads;
  ThreadEntry t;
  t.project_id = "p1";
  // State, engine id, host id, and the members an owner keeps besides these.
  t.owner = Owner{"remote", std::string("e2"), std::string("h2"), json::Object{{"since", 3}}};
  // The members are not in alphabetical order, so comparing serialized text also checks that each
  // keeps its place.
  t.record = parse(R"({"id":"t1","title":"old","model":"m","z":0})").get_object();
  // The edits below run with 9 or 10 as their time, so a 5 afterwards means that nothing was
  // stamped.
  t.updated_at = 5;
  t.extra.emplace("v1Order", 7);
  threads.emplace("t1", std::move(t));
  return threads;
}

TEST(ThreadUpsert, RefusesInOrderAndLeavesTheThreadsAlone) {
  struct Row {
    std::string_view record;
    std::string_view project;
    std::string_view want;
  };
  // Several rows break more than one rule and expect the refusal checked first: null with an empty
  // project is "malformed", and a record holding "order" with an empty project is "emptyProjectId"
  // once it has an id.
  const std::vector<Row> rows = {
      {R"([{"id":"t2"}])", "p1", "malformed"},
      {R"(null)", "", "malformed"},
      {R"({"title":"x"})", "p1", "missingId"},
      {R"({"id":""})", "p1", "missingId"},
      {R"({"id":7})", "p1", "missingId"},
      {R"({"order":"a0"})", "", "missingId"},  // the id is checked before the project and the order
      {R"({"id":"t2","order":"a0"})", "", "emptyProjectId"},
      {R"({"id":"t2","order":"a0"})", "p1", "orderInRecord"},
      {R"({"id":"t1"})", "p2", "duplicateThreadId"},
  };
  for (const Row& row : rows) {
    Map<ThreadEntry> threads = fixture();
    EXPECT_EQ(upsert(threads, kEngine, 9, parse(row.record), row.project), std::optional<Refusal>(row.want))
        << row.record;
    // One entry left means no refused record such as "t2" was inserted.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.at("t1").updated_at, 5u);
    EXPECT_EQ(threads.at("t1").record.size(), 4u);
  }
}

TEST(ThreadUpsert, ReplacesTheRecordOfAThreadAndOwnsANewOne) {
  Map<ThreadEntry> threads = fixture();
  // The project matches the stored "p1"; with another one this would be refused as a duplicate.
  ASSERT_EQ(upsert(threads, kEngine, 9, parse(R"({"z":1,"id":"t1"})"), "p1"), std::nullopt);
  const ThreadEntry& t1 = threads.at("t1");
  EXPECT_EQ(boost::json::serialize(t1.record), R"({"z":1,"id":"t1"})");  // members the new record lacks are gone
  EXPECT_EQ(t1.updated_at, 9u);
  // The engine id passed to upsert is used for new threads only, so the thread stays owned
  // elsewhere.
  EXPECT_EQ(t1.owner.state, "remote");
  EXPECT_EQ(t1.owner.extra.size(), 1u);
  EXPECT_EQ(t1.extra.size(), 1u);

  ASSERT_EQ(upsert(threads, kEngine, 10, parse(R"({"id":"t2","a":[]})"), "p9"), std::nullopt);
  const ThreadEntry& t2 = threads.at("t2");
  EXPECT_EQ(t2.project_id, "p9");
  EXPECT_EQ(t2.owner.state, "owned");
  EXPECT_EQ(t2.owner.engine_id, std::optional<std::string>(kEngine));
  EXPECT_FALSE(t2.owner.host_id.has_value());
  EXPECT_TRUE(t2.owner.extra.empty());
  EXPECT_EQ(boost::json::serialize(t2.record), R"({"id":"t2","a":[]})");
  EXPECT_EQ(t2.updated_at, 10u);
  EXPECT_TRUE(t2.extra.empty());
}

TEST(ThreadPatch, RefusesInOrder) {
  struct Row {
    std::string_view id;
    std::string_view fields;
    std::string_view want;
  };
  const std::vector<Row> rows = {
      {"t9", R"({"order":"a0","id":5})", "unknownThread"},  // the thread is looked up first
      {"t1", R"({"id":"t2","order":"a0"})", "orderInRecord"},
      {"t1", R"({"title":"new","id":"t2"})", "idChange"},
      {"t1", R"({"id":null})", "idChange"},
      {"t1", R"({"id":1})", "idChange"},
  };
  for (const Row& row : rows) {
    Map<ThreadEntry> threads = fixture();
    EXPECT_EQ(patch(threads, 9, row.id, parse(row.fields).get_object()), std::optional<Refusal>(row.want))
        << row.fields;
    // Comparing the whole text catches a partial write: in the row with "title" before a wrong
    // "id", a patch that wrote as it checked would already have changed the title.
    EXPECT_EQ(boost::json::serialize(threads.at("t1").record), R"({"id":"t1","title":"old","model":"m","z":0})");
    EXPECT_EQ(threads.at("t1").updated_at, 5u);
  }
}

TEST(ThreadPatch, SetsMembersInPlaceAppendsNewOnesAndNeverRemoves) {
  struct Row {
    std::string_view fields;
    std::string_view record;
  };
  // A null is stored rather than taken as a removal, and an object replaces the old "z" in its
  // place, while "new" lands at the end.
  const std::vector<Row> rows = {
      {R"({"id":"t1"})", R"({"id":"t1","title":"old","model":"m","z":0})"},
      {R"({})", R"({"id":"t1","title":"old","model":"m","z":0})"},
      {R"({"new":1,"title":null,"z":{"a":1}})", R"({"id":"t1","title":null,"model":"m","z":{"a":1},"new":1})"},
  };
  for (const Row& row : rows) {
    Map<ThreadEntry> threads = fixture();
    ASSERT_EQ(patch(threads, 9, "t1", parse(row.fields).get_object()), std::nullopt) << row.fields;
    EXPECT_EQ(boost::json::serialize(threads.at("t1").record), row.record);
    // Patches that change no value, {} included, still move the update time.
    EXPECT_EQ(threads.at("t1").updated_at, 9u);
    EXPECT_EQ(threads.at("t1").owner.state, "remote");
  }
}

TEST(ThreadSetOwner, RefusesWhatIsNoOwner) {
  struct Row {
    std::string_view id;
    std::string_view owner;
    std::string_view want;
  };
  // A valid state does not save an owner whose "engineId" or "hostId" has the wrong type.
  const std::vector<Row> rows = {
      {"t9", R"({"state":"owned"})", "unknownThread"},
      {"t9", R"(null)", "unknownThread"},  // the owner is not looked at then
      {"t1", R"(null)", "badOwner"},
      {"t1", R"("owned")", "badOwner"},
      {"t1", R"({"engineId":"e"})", "badOwner"},
      {"t1", R"({"state":""})", "badOwner"},
      {"t1", R"({"state":1})", "badOwner"},
      {"t1", R"({"state":"owned","engineId":5})", "badOwner"},
      {"t1", R"({"state":"owned","hostId":{}})", "badOwner"},
  };
  for (const Row& row : rows) {
    Map<ThreadEntry> threads = fixture();
    EXPECT_EQ(set_owner(threads, 9, row.id, parse(row.owner)), std::optional<Refusal>(row.want)) << row.owner;
    EXPECT_EQ(threads.at("t1").owner.state, "remote");
    EXPECT_EQ(threads.at("t1").updated_at, 5u);
  }
}

TEST(ThreadSetOwner, ReplacesTheOwnerWhole) {
  Map<ThreadEntry> threads = fixture();
  // A null "hostId" reads as none and is not kept among the extra members, and the "engineId" left
  // out here does not fall back to the old "e2".
  ASSERT_EQ(set_owner(threads, 9, "t1", parse(R"({"hostId":null,"state":"lent","x":[1]})")), std::nullopt);
  const ThreadEntry& t1 = threads.at("t1");
  EXPECT_EQ(t1.owner.state, "lent");
  EXPECT_FALSE(t1.owner.engine_id.has_value());
  EXPECT_FALSE(t1.owner.host_id.has_value());
  // The old owner's "since" is gone, since extra members are not carried over.
  EXPECT_EQ(boost::json::serialize(t1.owner.extra), R"({"x":[1]})");
  EXPECT_EQ(t1.updated_at, 9u);
  EXPECT_EQ(boost::json::serialize(t1.record), R"({"id":"t1","title":"old","model":"m","z":0})");
}

TEST(ThreadRemove, DropsTheThreadAndItsOrderEntryWhicheverExists) {
  Map<ThreadEntry> threads = fixture();
  Map<std::string> order{{"t1", "a0"}, {"t5", "b0"}};
  // An id found in neither map is no error and leaves both alone.
  remove(threads, order, "t9");
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(order.size(), 2u);
  remove(threads, order, "t5");  // order entry without a thread
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(order.count("t5"), 0u);
  remove(threads, order, "t1");
  EXPECT_TRUE(threads.empty());
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace store::threads
