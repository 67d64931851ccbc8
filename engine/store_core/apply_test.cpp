// Applying batches of store operations: the refusal word and index of the first
// refused operation, the batch time in stamps and threads, and the copy step
// that keeps a refused batch from changing anything.
#include "engine/store_core/apply.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store_core/codec.hpp"

namespace store::apply_test {
namespace {

constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Copies the elements out of the parsed array, so they outlive `parsed`. Text that is not a JSON
// array throws and fails the test, instead of looking like a refusal.
std::vector<json::Value> ops(std::string_view array) {
  const json::Value parsed = boost::json::parse(array);
  return {parsed.as_array().begin(), parsed.as_array().end()};
}

// Project "p1" live, "p2" deleted, thread "t1" of "p1" in the "threads" order.
struct Fixture {
  StoreDoc doc = StoreDoc::empty(kEngine);
  // The clock starts with no last stamp, so a `last` that is still empty later proves that this
  // clock never ticked.
  hlc::Clock clock{std::nullopt, hlc::node_of(kEngine)};

  Fixture() {
    doc.revision = 4;
    doc.catalog.projects["p1"].fields["name"] = Stamped{"one", "0000000000001-0000-0123abcd", {}};
    // "p2" exists only as a tombstone, so a binding to it is refused because it is deleted, not
    // because its id is missing.
    doc.catalog.projects["p2"].deleted = Tombstone{"0000000000002-0000-0123abcd", {}};
    ThreadEntry t;
    t.project_id = "p1";
    t.owner = threads::Owner::owned(kEngine);
    t.record = json::Object{{"id", "t1"}};
    t.updated_at = 1;
    doc.threads.emplace("t1", std::move(t));
    doc.catalog.order.threads["t1"] = "a0";
    // An order entry with no thread behind it; the delete test removes it.
    doc.catalog.order.threads["gone"] = "b0";
  }

  // Renders the whole document, so a before and after comparison catches a change in any member
  // that is written out. The clock is not part of the text and needs its own check.
  std::string render() const { return boost::json::serialize(doc_to_value(doc)); }
};

// Puts both results into one comparable text: success is "applied", and a refusal of the second
// operation reads like "emptyId@1".
std::string outcome(const std::expected<AppliedCopy, BatchRefusal>& r) {
  if (r) return "applied";
  return std::string(r.error().first) + "@" + std::to_string(r.error().second);
}

TEST(ApplyBatch, GivesTheFirstRefusalWithItsIndex) {
  struct Row {
    std::string batch;
    std::string_view want;
  };
  // An operation that is accepted on its own. Put first in a batch, it moves the expected index to
  // 1 and gives the copy a real change and a clock tick that must not reach the inputs.
  const std::string set = R"({"op":"catalogSet","kind":"projects","id":"p1","field":"f","value":1})";
  const std::vector<Row> rows = {
      {"[]", "applied"},
      {R"([5])", "malformed@0"},
      {"[" + set + R"(,{"op":"catalogset"}])", "unknownOp@1"},
      {"[" + set + R"(,{"op":"catalogSet","kind":"tasks","id":"x"}])", "malformed@1"},
      // catalog refusals
      {R"([{"op":"catalogSet","kind":"Projects","id":"p1","field":"f"}])", "unknownKind@0"},
      {"[" + set + R"(,{"op":"catalogSet","kind":"tasks","id":"","field":""}])", "emptyField@1"},
      {"[" + set + R"(,{"op":"catalogSet","kind":"hosts","field":"f"}])", "emptyId@1"},
      {R"([{"op":"catalogDelete","kind":"workspace","id":""}])", "notDeletable@0"},
      {R"([{"op":"catalogDelete","kind":"threads","id":"t1"}])", "unknownKind@0"},
      {R"([{"op":"bindingSet","projectId":"p1","engineId":"0123ABCD-0000-4000-8000-00000000BEEF"}])", "badEngineId@0"},
      {R"([{"op":"bindingSet","projectId":"p2","engineId":"0123abcd-0000-4000-8000-00000000beef"}])",
       "unknownProject@0"},
      {R"([{"op":"orderSet","list":"settings","id":"x","key":"a"}])", "unknownList@0"},
      {R"([{"op":"orderSet","list":"threads","id":"t1","key":""}])", "emptyKey@0"},
      // thread refusals
      {R"([{"op":"threadUpsert","record":[],"projectId":"p1"}])", "malformed@0"},
      {R"([{"op":"threadUpsert","record":{"id":""},"projectId":"p1"}])", "missingId@0"},
      {R"([{"op":"threadUpsert","record":{"id":"t2"},"projectId":""}])", "emptyProjectId@0"},
      {R"([{"op":"threadUpsert","record":{"id":"t2","order":"a"},"projectId":"p1"}])", "orderInRecord@0"},
      {R"([{"op":"threadUpsert","record":{"id":"t1"},"projectId":"p2"}])", "duplicateThreadId@0"},
      {R"([{"op":"threadPatch","id":"t1","fields":{"id":"t2"}}])", "idChange@0"},
      {R"([{"op":"threadPatch","id":"t9"}])", "unknownThread@0"},
      {R"([{"op":"ownerSet","id":"t1","owner":{"state":""}}])", "badOwner@0"},
      {R"([{"op":"threadDelete","id":"t9"},{"op":"ownerSet","id":"t9","owner":{"state":"x"}}])", "unknownThread@1"},
      // later operations are not looked at
      {"[" + set + R"(,{"op":"orderSet","list":"nope","id":"x"},7])", "unknownList@1"},
      // a project deleted earlier in the batch takes no binding
      {R"([{"op":"catalogDelete","kind":"projects","id":"p1"},
           {"op":"bindingSet","projectId":"p1","engineId":"0123abcd-0000-4000-8000-00000000beef"}])",
       "unknownProject@1"},
      // a thread upserted earlier in the batch can be patched and owned
      {R"([{"op":"threadUpsert","record":{"id":"t2"},"projectId":"p1"},{"op":"threadPatch","id":"t2"},
           {"op":"ownerSet","id":"t2","owner":{"state":"owned"}}])",
       "applied"},
  };
  for (const Row& row : rows) {
    // Each row gets its own fixture, so rows cannot influence one another.
    Fixture f;
    const std::string before = f.render();
    const auto result = apply_to_copy(f.doc, f.clock, ops(row.batch), kNow);
    EXPECT_EQ(outcome(result), row.want) << row.batch;
    // Checked for accepted rows too: success must leave the held document alone just as a refusal
    // does.
    EXPECT_EQ(f.render(), before) << row.batch;
    // Even where the leading catalogSet ticked, it was the copy's clock that moved.
    EXPECT_FALSE(f.clock.last.has_value()) << row.batch;
  }
}

TEST(ApplyBatch, RaisesTheRevisionOnlyOnTheCopyAndRefusesNewerSchemas) {
  Fixture f;
  // An empty batch still counts as a change: revision 4 becomes 5 on the copy while the held
  // document stays at 4.
  auto empty = apply_to_copy(f.doc, f.clock, {}, kNow);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->doc.revision, 5u);
  EXPECT_EQ(f.doc.revision, 4u);

  // The check only refuses versions above 1, so 0 passes and 2 does not.
  f.doc.schema_version = 0;
  EXPECT_EQ(outcome(apply_to_copy(f.doc, f.clock, {}, kNow)), "applied");
  f.doc.schema_version = 2;
  EXPECT_EQ(outcome(apply_to_copy(f.doc, f.clock, {}, kNow)), "newerSchema@0");
  // The delete would succeed on a readable schema, so this shows that the version is checked
  // before the batch is run.
  EXPECT_EQ(outcome(apply_to_copy(f.doc, f.clock, ops(R"([{"op":"threadDelete","id":"t1"}])"), kNow)), "newerSchema@0");
}

TEST(ApplyBatch, StampsOneMillisecondApartByCounterAndStampsThreadsWithTheBatchTime) {
  Fixture f;
  // Three catalog writes take counters 0, 1 and 2 within the same millisecond. The two thread
  // operations that follow use the batch time but no counter.
  auto result = apply_to_copy(f.doc, f.clock, ops(R"([
      {"op":"catalogSet","kind":"projects","id":"p3","field":"name","value":"first"},
      {"op":"catalogSet","kind":"projects","id":"p3","field":"name","value":"second"},
      {"op":"catalogSet","kind":"workspace","field":"w","value":true},
      {"op":"threadUpsert","record":{"id":"t2"},"projectId":"p3"},
      {"op":"threadPatch","id":"t1","fields":{"title":"x"}}])"),
                              kNow);
  ASSERT_TRUE(result.has_value());
  const StoreDoc& doc = result->doc;
  const Stamped& name = doc.catalog.projects.at("p3").fields.at("name");
  // The second set of the same field wins, because operations run in batch order.
  EXPECT_EQ(name.value, json::Value("second"));
  EXPECT_EQ(name.hlc, "1700000000000-0001-0123abcd");  // the first set took counter 0
  // Workspace fields are kept as raw JSON among the catalog's extra members, so their stamp is
  // read as a JSON string and not from a Stamped.
  EXPECT_EQ(doc.catalog.extra.at("workspaceExtra").at("hlc"), json::Value("1700000000000-0002-0123abcd"));
  // Still counter 2 after five operations, since the thread edits did not tick.
  EXPECT_EQ(result->clock.last, (hlc::Stamp{kNow, 2}));

  EXPECT_EQ(doc.threads.at("t2").updated_at, kNow);
  // The operation names no owner; the new thread gets the document's own engine.
  EXPECT_EQ(doc.threads.at("t2").owner.engine_id, std::optional<std::string>(kEngine));
  // The fixture set this to 1, so the patch must have written the batch time.
  EXPECT_EQ(doc.threads.at("t1").updated_at, kNow);
}

TEST(ApplyOps, DeletesAThreadAndItsOrderEntryEvenWhenOnlyOneExists) {
  Fixture f;
  // "gone" has only an order entry, "t1" has a thread and an order entry, and "never" has neither.
  // None of the three deletes is refused.
  ASSERT_EQ(apply_ops(f.doc, f.clock, ops(R"([{"op":"threadDelete","id":"gone"},{"op":"threadDelete","id":"t1"},
                                              {"op":"threadDelete","id":"never"}])"),
                      kNow),
            std::nullopt);
  EXPECT_TRUE(f.doc.threads.empty());
  EXPECT_TRUE(f.doc.catalog.order.threads.empty());
  EXPECT_FALSE(f.clock.last.has_value());  // thread edits take no stamp
}

}  // namespace
}  // namespace store::apply_test
