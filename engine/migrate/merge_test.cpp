/*
 * Checks the merge at three levels: the exact operations for small document pairs, the key and
 * field helpers on their own, and the result on disk after a store handle has applied a merge or
 * run an import job. The small cases build documents and expected operations from JSON text and
 * compare both sides as printed lines, so content and order must match. The handle tests write
 * their input files first, let the handle work, then read the store file back to see what was
 * really saved.
 */
#include "engine/migrate/merge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/migrate/migrate.hpp"
#include "engine/migrate/order_keys.hpp"
#include "engine/migrate/testdata/store_docs.hpp"
#include "engine/protocol/store_op.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_core/codec.hpp"
#include "testing/temp_dir.hpp"

namespace store::merge {
namespace merge_tests {
namespace {

using test_docs::compact_text;
using test_docs::doc_of;
using test_docs::kEngine;
using test_docs::kOther;
using test_docs::parse_json;
using test_docs::with_ids;
namespace op = protocol::store_op;

// Placeholders are replaced before parsing, so "@E" and "@O" in an expected value match the
// kEngine and kOther ids that the input documents get.
json::Value value_of(std::string_view text) { return parse_json(with_ids(text)); }
// `value` is JSON text, not a plain string: "2" means a number, while a string needs its own
// quotes inside the literal, as in R"("Two")".
json::Value set_op(std::string kind, std::string id, std::string field, std::string_view value) {
  return protocol::StoreOp::to_wire(op::CatalogSet{std::move(kind), std::move(id), std::move(field), value_of(value)});
}
json::Value bind_op(std::string project, std::string_view engine, std::string_view value) {
  return protocol::StoreOp::to_wire(op::BindingSet{std::move(project), std::string(engine), value_of(value)});
}
json::Value order_op(std::string list, std::string id, std::string key) {
  return protocol::StoreOp::to_wire(op::OrderSet{std::move(list), std::move(id), std::move(key)});
}
// The project comes first here, although ThreadUpsert itself takes the record first.
json::Value upsert_op(std::string project, std::string_view record) {
  return protocol::StoreOp::to_wire(op::ThreadUpsert{value_of(record), std::move(project)});
}
json::Value owner_op(std::string id, std::string_view value) {
  return protocol::StoreOp::to_wire(op::OwnerSet{std::move(id), value_of(value)});
}

// One line per operation keeps a failed comparison readable, and because the lines are joined in
// sequence, a wrong order fails just as a wrong value does.
std::string texts(const std::vector<json::Value>& ops) {
  std::string out;
  for (const json::Value& o : ops) out += compact_text(o) + "\n";
  return out;
}

// `want` lists every expected operation in apply order, and an empty list means the merge must
// give none. `projects` counts imported projects only, so cases about threads, tasks or settings
// leave it at 0.
struct MergeCase {
  std::string_view what;
  std::string_view current;
  std::string_view incoming;
  std::vector<json::Value> want;
  std::uint64_t projects = 0;
};

TEST(MergeStores, ImportsOnlyWhatTheCurrentStoreLacks) {
  // The key of an unimportant thread "t1" with neither "v1Order" nor "createdAt", which is why the
  // time is 0. Two cases below share it.
  const std::string owned_key = order::thread_key(false, std::nullopt, 0, "t1");
  // The task case combines several rules. t3 has no incoming key and goes first, then t2 with "1",
  // then t1 with "2"; t4 is deleted and gives nothing. Only t1 gains a "projectId" from
  // "v1Project": t2 holds the number 7 there, and t3 already has the field. In the thread case, t3
  // shows that "owned" with a null engine still needs an "ownerSet", and the "createdAt" of t4 is
  // beyond the signed range, so its key is built with 0.
  const MergeCase cases[] = {
      {"everything already known, live or deleted: nothing",
       R"({"catalog":{"projects":{"p":{},"q":{"deleted":{"hlc":"h"}}},"tasks":{"t":{"deleted":{"hlc":"h"}}},
           "hosts":{"h":{}},"browserProfiles":{"b":{}},"settings":{"fields":{"theme":"light"}}},
           "threads":{"x":{"projectId":"p"}}})",
       R"({"catalog":{"projects":{"p":{"fields":{"name":"new"}},"q":{}},"tasks":{"t":{}},"hosts":{"h":{}},
           "browserProfiles":{"b":{}},"settings":{"fields":{"theme":"dark"}}},
           "threads":{"x":{"projectId":"p","record":{"id":"x","title":"new"}}}})",
       {},
       0},
      {"a project deleted here blocks itself and its incoming threads; an unknown project does not",
       R"({"catalog":{"projects":{"gone":{"deleted":{"hlc":"h"}}}}})",
       R"({"catalog":{"projects":{"gone":{}}},
           "threads":{"a":{"projectId":"gone"},"b":{"projectId":"elsewhere"}}})",
       {upsert_op("elsewhere", R"({"id":"b"})"), order_op("threads", "b", order::thread_key(false, std::nullopt, 0, "b"))},
       0},
      {"an incoming deleted project is not imported, its threads are",
       "{}",
       R"({"catalog":{"projects":{"p":{"deleted":{"hlc":"h"}}}},"threads":{"t1":{"projectId":"p"}}})",
       {upsert_op("p", R"({"id":"t1"})"), order_op("threads", "t1", owned_key)},
       0},
      {"new keyless projects in id order, after the current last key, with fields and bindings",
       R"({"catalog":{"projects":{"old":{}},"order":{"projects":{"old":"k"}}}})",
       R"({"catalog":{"projects":{"p2":{"fields":{"name":"Two","createdAt":2}},
                                  "p1":{"bindings":{"@O":{"path":"/o"},"@E":{"path":"/e"}}}}}})",
       {bind_op("p1", kEngine, R"({"path":"/e"})"), bind_op("p1", kOther, R"({"path":"/o"})"), order_op("projects", "p1", "s"),
        set_op("projects", "p2", "createdAt", "2"), set_op("projects", "p2", "name", R"("Two")"),
        order_op("projects", "p2", "w")},
       2},
      {"a keyless incoming project comes before a keyed one, whatever the ids",
       "{}",
       R"({"catalog":{"projects":{"a":{},"z":{}},"order":{"projects":{"a":"1"}}}})",
       {order_op("projects", "z", "V"), order_op("projects", "a", "k")},
       2},
      {"the owner is set unless the thread is owned by this engine; the key from importance, v1Order, createdAt",
       "{}",
       R"({"threads":{
           "t1":{"projectId":"p"},
           "t2":{"projectId":"p","record":{"id":"t2","important":true,"createdAt":9},"v1Order":4,
                 "owner":{"state":"owned","engineId":"@O","hostId":null}},
           "t3":{"projectId":"p","record":{"id":"t3","important":"yes","createdAt":9},"v1Order":1.5,
                 "owner":{"state":"owned","engineId":null,"hostId":null,"note":1}},
           "t4":{"projectId":"p","record":{"id":"t4","createdAt":18446744073709551615},"v1Order":-2,
                 "owner":{"state":"pendingHandoff","engineId":"@E","hostId":"h"}}}})",
       {upsert_op("p", R"({"id":"t1"})"), order_op("threads", "t1", owned_key),
        upsert_op("p", R"({"id":"t2","important":true,"createdAt":9})"),
        owner_op("t2", R"({"state":"owned","engineId":"@O","hostId":null})"),
        order_op("threads", "t2", order::thread_key(true, 4, 9, "t2")),
        upsert_op("p", R"({"id":"t3","important":"yes","createdAt":9})"),
        owner_op("t3", R"({"state":"owned","engineId":null,"hostId":null,"note":1})"),
        order_op("threads", "t3", order::thread_key(false, std::nullopt, 9, "t3")),
        upsert_op("p", R"({"id":"t4","createdAt":18446744073709551615})"),
        owner_op("t4", R"({"state":"pendingHandoff","engineId":"@E","hostId":"h"})"),
        order_op("threads", "t4", order::thread_key(false, -2, 0, "t4"))},
       0},
      {"tasks take a string v1Project as their projectId, among their fields by name; hosts and profiles append",
       R"({"catalog":{"hosts":{"h0":{}},"order":{"hosts":{"h0":"V"},"tasks":{"zz":"x0"}}}})",
       R"({"catalog":{
           "tasks":{"t1":{"fields":{"title":"a","order":1},"v1Project":"p"},
                    "t2":{"fields":{"title":"b"},"v1Project":7},
                    "t3":{"fields":{"projectId":"own"},"v1Project":"p"},
                    "t4":{"fields":{"title":"gone"},"deleted":{"hlc":"h"}}},
           "hosts":{"h1":{"fields":{"alias":"x"}}},"browserProfiles":{"b1":{}},
           "order":{"tasks":{"t1":"2","t2":"1"}}}})",
       // The current task list's greatest key is not a valid key: no task gets a key.
       {set_op("tasks", "t3", "projectId", R"("own")"),
        set_op("tasks", "t2", "title", R"("b")"),
        set_op("tasks", "t1", "order", "1"), set_op("tasks", "t1", "projectId", R"("p")"), set_op("tasks", "t1", "title", R"("a")"),
        set_op("hosts", "h1", "alias", R"("x")"), order_op("hosts", "h1", "k"),
        order_op("browserProfiles", "b1", "V")},
       0},
      {"settings fields the current store lacks",
       R"({"catalog":{"settings":{"fields":{"theme":"light"}}}})",
       R"({"catalog":{"settings":{"fields":{"theme":"dark","model":"m"}}}})",
       {set_op("settings", "", "model", R"("m")")},
       0},
  };
  // The checks do not stop the loop, so one run reports every failing case; `what` tells which row
  // a message belongs to.
  for (const MergeCase& c : cases) {
    const MergeResult got = merge_stores(doc_of(c.current), doc_of(c.incoming));
    EXPECT_EQ(texts(got.ops), texts(c.want)) << c.what;
    EXPECT_EQ(got.projects, c.projects) << c.what;
  }
}

TEST(MergeStores, NextOrderKeyAndFieldOps) {
  // With no key to follow, the first key is "V", the same one that the first project, or the first
  // browser profile, gets in an empty list above.
  EXPECT_EQ(next_order_key({}), "V");
  // The keys are deliberately out of step with the ids, and the greatest one, "zV", decides the
  // result.
  EXPECT_EQ(next_order_key({{"a", "k"}, {"b", "1"}, {"c", "zV"}}), "zk");
  // "x0" is the greatest key but not a valid one. The result is none; there is no fallback to the
  // valid but smaller "k", since a key made from that could sort before "x0".
  EXPECT_EQ(next_order_key({{"a", "k"}, {"b", "x0"}}), std::nullopt);
  // The fields are given as b, a and must come out as a, b. The null value must still produce an
  // operation, and neither stamp may show up in the text.
  const Map<Stamped> fields = {{"b", Stamped{json::Value(1), "stamp-b", {}}}, {"a", Stamped{json::Value(), "s", {}}}};
  const auto ops = field_ops("hosts", "h", fields);
  EXPECT_EQ(texts(ops), texts({set_op("hosts", "h", "a", "null"), set_op("hosts", "h", "b", "1")}));
}

// A migrated workspace merged into a live store: the store accepts the
// operations as one batch, keeps what it had and gains the rest.
TEST(MergeStores, TheStoreAppliesTheMergeAsOneBatch) {
  testing_support::TempDir dir;
  // The current side holds one of each obstacle: a live project and a thread whose ids the
  // workspace reuses, a deleted project, and a "theme" that the workspace sets differently. Its
  // revision 4 is what the batch is applied against later.
  const StoreDoc current = doc_of(R"({"revision":4,"catalog":{
      "projects":{"p-web":{"fields":{"name":"Mine"},"bindings":{"@E":{"path":"/mine"}}},
                  "gone":{"deleted":{"hlc":"h"}}},
      "settings":{"fields":{"theme":"light"}},"order":{"projects":{"p-web":"V"}}},
      "threads":{"a1":{"projectId":"p-web","record":{"id":"a1","title":"kept"}}}})");
  // The document is saved as store/store.json below the directory that the handle gets, so this
  // has to happen before the handle is used.
  std::filesystem::create_directories(dir.path() / "store");
  ASSERT_TRUE(encode_store_file(dir.path() / "store", dir.path() / "store" / "store.json", current, hlc::Clock{}));

  // Beside the clashing ids p-web and a1, the workspace brings a new thread a9 inside the known
  // project, a thread c1 inside the deleted one, one thread with a host and one without, and one
  // task inside a project next to a loose one.
  const std::string_view workspace = R"({"projects":[
      {"id":"p-web","name":"Theirs","path":"/theirs","agents":[{"id":"a1","title":"theirs"},{"id":"a9"}]},
      {"id":"p-new","name":"New","path":"/new","agents":[{"id":"b1","hostId":"h1","createdAt":1},{"id":"b2","order":1}],
       "tasks":[{"id":"t1","title":"do"}]},
      {"id":"gone","agents":[{"id":"c1"}]}],
    "tasks":[{"id":"t0","title":"loose"}],"hosts":[{"id":"h1","alias":"box"}],"settings":{"theme":"dark","model":"m"}})";
  const auto incoming = migrate::migrate_v1(workspace, {}, kEngine, 1'700'000'000'000, true);
  ASSERT_TRUE(incoming.has_value());
  const MergeResult merged = merge_stores(current, *incoming);
  // Only p-new counts: p-web is already known, and "gone" is known as deleted.
  EXPECT_EQ(merged.projects, 1u);

  Handle handle(dir.path(), std::string(kEngine));
  // The first argument matches the revision just written. Going from 4 to exactly 5 shows that the
  // whole list was taken as one batch; on failure the operations are printed.
  const ApplyOutcome outcome = handle.apply(std::uint64_t{4}, merged.ops);
  ASSERT_EQ(outcome, ApplyOutcome(Applied{5})) << texts(merged.ops);

  // The checks read the file again instead of asking the handle, so they cover what was actually
  // saved.
  auto after = read_store_file(dir.path() / "store" / "store.json");
  ASSERT_TRUE(after.has_value());
  const StoreDoc& doc = after->doc;
  EXPECT_EQ(doc.revision, 5u);
  EXPECT_EQ(doc.catalog.projects.at("p-web").fields.at("name").value, "Mine");
  EXPECT_EQ(doc.catalog.projects.at("p-new").fields.at("name").value, "New");
  EXPECT_EQ(doc.catalog.projects.at("p-new").bindings.at(std::string(kEngine)).value, value_of(R"({"path":"/new"})"));
  // p-new is placed behind the current last key "V", so its key must compare greater.
  EXPECT_GT(doc.catalog.order.projects.at("p-new"), doc.catalog.order.projects.at("p-web"));
  EXPECT_TRUE(doc.catalog.projects.at("gone").deleted.has_value());
  EXPECT_EQ(doc.threads.at("a1").record, value_of(R"({"id":"a1","title":"kept"})").get_object());
  // A project that is already known does not keep out its new threads: a9 joins p-web, while a1
  // above keeps its own record.
  EXPECT_EQ(doc.threads.at("a9").project_id, "p-web");
  // c1 is left out because its project is deleted in the current store.
  EXPECT_FALSE(doc.threads.contains("c1"));
  // b1 names a host in the workspace, so its owner is not simply this engine, and the state and
  // host id must survive the merge. b2 has no host and ends up with this engine as owner.
  EXPECT_EQ(doc.threads.at("b1").owner.state, "pendingHandoff");
  EXPECT_EQ(doc.threads.at("b1").owner.host_id, std::optional<std::string>("h1"));
  EXPECT_EQ(doc.threads.at("b2").owner.engine_id, std::optional<std::string>(kEngine));
  // Equal positions: the one with its own position ("order") before the one that fell back to "createdAt".
  EXPECT_LT(doc.catalog.order.threads.at("b2"), doc.catalog.order.threads.at("b1"));
  // A task nested in a project ends up with that project's id, while the loose t0 must not be
  // given one.
  EXPECT_EQ(doc.catalog.tasks.at("t1").fields.at("projectId").value, "p-new");
  EXPECT_FALSE(doc.catalog.tasks.at("t0").fields.contains("projectId"));
  EXPECT_EQ(doc.catalog.hosts.at("h1").fields.at("alias").value, "box");
  EXPECT_EQ(doc.catalog.settings.fields.at("theme").value, "light");
  EXPECT_EQ(doc.catalog.settings.fields.at("model").value, "m");
  // The batch's stamps are the store's own, not the migration's.
  EXPECT_NE(doc.catalog.settings.fields.at("model").hlc, incoming->catalog.settings.fields.at("model").hlc);

  // Merging the same workspace again finds nothing new.
  EXPECT_TRUE(merge_stores(doc, *incoming).ops.empty());
}

// The import job of the store handle records each project's identity by its
// exact path, as the cut-over does.
TEST(StoreImport, RecordsTheGitIdentityOfEachProjectsPath) {
  testing_support::TempDir dir;
  const std::filesystem::path source = dir.path() / "agents.json";
  {
    // The inner block closes the file before the import starts, so the buffered text has reached
    // it by the time the handle reads it.
    std::FILE* f = std::fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string_view text =
        R"({"projects":[{"id":"p1","path":"/src/one","agents":[]},{"id":"/src/two","path":"/x","agents":[]}]})";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  Handle handle(dir.path() / "engine", std::string(kEngine));
  MigrateRequest request;
  request.source = source;
  request.mode = "import";
  // The identities are looked up by path. The second project is a decoy: "/src/two" is its id,
  // while its path is "/x", so a lookup by id would wrongly find an entry.
  request.git_identities = {{"/src/one", {.origin_url = "git@h:one", .root_commit = "c1"}},
                            {"/src/two", {.origin_url = "git@h:two", .root_commit = std::nullopt}}};
  const MigrateOutcome outcome = handle.migrate(request);
  // This has to hold before the store file is read; otherwise a failed import would show up only
  // as a missing or incomplete file.
  ASSERT_TRUE(std::holds_alternative<Migrated>(outcome));
  auto stored = read_store_file(dir.path() / "engine" / "store" / "store.json");
  ASSERT_TRUE(stored.has_value());
  const auto& projects = stored->doc.catalog.projects;
  EXPECT_EQ(projects.at("p1").fields.at("gitIdentity").value,
            value_of(R"({"originUrl":"git@h:one","rootCommit":"c1"})"));
  // No identity was supplied for the path "/x", so the field must be absent altogether, not
  // present with a null value.
  EXPECT_FALSE(projects.at("/src/two").fields.contains("gitIdentity"));
}

}  // namespace
}  // namespace merge_tests
}  // namespace store::merge
