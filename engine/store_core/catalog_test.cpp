// The catalog's edits: refusals in their order and without side effects,
// stamped writes, tombstones, the workspace fields and the stamp list.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store_core/codec.hpp"
#include "engine/store_core/doc.hpp"
#include "engine/store_core/hlc.hpp"

namespace store::catalog {
namespace {

constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Uses the same node text as the fixture's clock, so the result can be compared directly with what
// a tick of that clock wrote.
std::string stamp(std::uint64_t ms, std::uint16_t counter) { return hlc::stamp_text({ms, counter}, "abcdef01"); }

// Leaves the extra members empty; tests that need some add them afterwards.
Stamped stamped(json::Value value, std::string hlc) { return Stamped{std::move(value), std::move(hlc), {}}; }

// A live project "p1" with a binding, a deleted project "p2" with two fields,
// a task "t1", a setting, workspace fields and an order entry. The clock last
// issued (kNow, 0), so the next tick at kNow gives counter 1.
struct Fixture {
  Catalog catalog;
  // Starts from an issued stamp rather than from none, so an unwanted tick shows up as a counter
  // other than 0.
  hlc::Clock clock{hlc::Stamp{kNow, 0}, "abcdef01"};

  Fixture() {
    // The fixture's stamps all lie 4 to 9 milliseconds before kNow, so an old stamp cannot be
    // mistaken for one written by the edit under test.
    catalog.projects["p1"].fields["name"] = stamped("one", stamp(kNow - 9, 0));
    catalog.projects["p1"].bindings[std::string(kEngine)] = stamped(json::Object{{"path", "/a"}}, stamp(kNow - 8, 0));
    ProjectEntry& p2 = catalog.projects["p2"];
    p2.fields["name"] = stamped("two", stamp(kNow - 7, 0));
    // An extra member inside the stamped value, there to show whether a later set replaces the
    // value whole or merges into it.
    p2.fields["name"].extra.emplace("note", "dropped when replaced");
    p2.fields["color"] = stamped("red", stamp(kNow - 7, 1));
    // Deleted but with its fields still present, which is the state that remove leaves behind.
    p2.deleted = Tombstone{stamp(kNow - 6, 0), {}};
    catalog.tasks["t1"].fields["title"] = stamped("task", stamp(kNow - 5, 0));
    catalog.settings.fields["theme"] = stamped("dark", stamp(kNow - 4, 0));
    catalog.order.threads["th1"] = "a0";
  }

  // Wraps the catalog in an otherwise empty document, because doc_to_value works on whole
  // documents. The clock is not rendered.
  std::string render() const {
    StoreDoc doc = StoreDoc::empty(kEngine);
    doc.catalog = catalog;
    return boost::json::serialize(doc_to_value(doc));
  }
};

struct RefusalRow {
  std::string_view name;
  // Runs one edit on a fresh catalog and clock. Edits of the order lists ignore the clock
  // argument.
  std::function<std::optional<Refusal>(Catalog&, hlc::Clock&)> edit;
  std::string_view want;
};

TEST(CatalogEdits, RefuseInTheirOrderAndChangeNeitherCatalogNorClock) {
  // The same id as kEngine apart from letter case, so the refusal can only come from the case. The
  // row that uses it also names a missing project, which pins the order of the two checks.
  const std::string upper = "0123ABCD-0000-4000-8000-00000000BEEF";
  const std::vector<RefusalRow> rows = {
      {"set kind in another case", [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "Projects", "p1", "f", 1); },
       "unknownKind"},
      {"set kind threads", [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "threads", "x", "f", 1); },
       "unknownKind"},
      {"set empty field before empty id",
       [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "projects", "", "", 1); }, "emptyField"},
      {"set empty field for settings", [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "settings", "", "", 1); },
       "emptyField"},
      {"set task without id", [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "tasks", "", "f", 1); }, "emptyId"},
      {"set browser profile without id",
       [](Catalog& c, hlc::Clock& k) { return c.set(k, kNow, "browserProfiles", "", "f", 1); }, "emptyId"},
      {"delete settings, even without id", [](Catalog& c, hlc::Clock& k) { return c.remove(k, kNow, "settings", ""); },
       "notDeletable"},
      {"delete workspace", [](Catalog& c, hlc::Clock& k) { return c.remove(k, kNow, "workspace", "w"); },
       "notDeletable"},
      {"delete kind threads", [](Catalog& c, hlc::Clock& k) { return c.remove(k, kNow, "threads", "th1"); },
       "unknownKind"},
      {"delete kind in another case", [](Catalog& c, hlc::Clock& k) { return c.remove(k, kNow, "Tasks", "t1"); },
       "unknownKind"},
      {"delete host without id", [](Catalog& c, hlc::Clock& k) { return c.remove(k, kNow, "hosts", ""); }, "emptyId"},
      {"bind uppercase engine id, checked before the project",
       [&](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "nope", upper, 1); }, "badEngineId"},
      {"bind engine id one byte short",
       [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "p1", kEngine.substr(1), 1); }, "badEngineId"},
      {"bind engine id with a misplaced hyphen",
       [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "p1", "0123abc-d0000-4000-8000-00000000beef", 1); },
       "badEngineId"},
      {"bind engine id with a non-hex letter",
       [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "p1", "0123abcg-0000-4000-8000-00000000beef", 1); },
       "badEngineId"},
      {"bind a deleted project", [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "p2", kEngine, 1); },
       "unknownProject"},
      {"bind a missing project", [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "p9", kEngine, 1); },
       "unknownProject"},
      {"bind an empty project id", [](Catalog& c, hlc::Clock& k) { return c.bind(k, kNow, "", kEngine, 1); },
       "unknownProject"},
      {"order list settings", [](Catalog& c, hlc::Clock&) { return c.set_order("settings", "", "k"); }, "unknownList"},
      {"order list in another case", [](Catalog& c, hlc::Clock&) { return c.set_order("Threads", "th1", "k"); },
       "unknownList"},
      {"order without id", [](Catalog& c, hlc::Clock&) { return c.set_order("threads", "", ""); }, "emptyId"},
      {"order with an empty key", [](Catalog& c, hlc::Clock&) { return c.set_order("threads", "th1", ""); },
       "emptyKey"},
  };
  for (const RefusalRow& row : rows) {
    // A new fixture per row keeps an edit that wrongly succeeds from disturbing later rows.
    Fixture f;
    const std::string before = f.render();
    EXPECT_EQ(row.edit(f.catalog, f.clock), std::optional<Refusal>(row.want)) << row.name;
    // One tick at kNow would have made this counter 1.
    EXPECT_EQ(f.clock.last, (hlc::Stamp{kNow, 0})) << row.name;
    EXPECT_EQ(f.render(), before) << row.name;
  }
}

TEST(CatalogSet, StoresAFreshStampedValueAndRevivesADeletedEntryWithItsFields) {
  Fixture f;
  // "p2" is deleted and has the fields "name" and "color"; only "name" is written here.
  ASSERT_EQ(f.catalog.set(f.clock, kNow, "projects", "p2", "name", "again"), std::nullopt);
  const ProjectEntry& p2 = f.catalog.projects.at("p2");
  EXPECT_FALSE(p2.deleted.has_value());
  EXPECT_EQ(p2.fields.at("name").value, json::Value("again"));
  // The clock had already issued counter 0 for this millisecond, so the edit gets 1.
  EXPECT_EQ(p2.fields.at("name").hlc, stamp(kNow, 1));
  EXPECT_TRUE(p2.fields.at("name").extra.empty());  // replaced whole
  // The untouched field survives both the delete and the revival.
  EXPECT_EQ(p2.fields.at("color").value, json::Value("red"));

  // settings ignore the id; a null value is stored like any other
  ASSERT_EQ(f.catalog.set(f.clock, kNow + 5, "settings", "", "theme", nullptr), std::nullopt);
  // A default json::Value is null, so this checks that the field is present and holds null.
  EXPECT_EQ(f.catalog.settings.fields.at("theme").value, json::Value());
  // Time moved on by 5 milliseconds, so the counter starts again at 0.
  EXPECT_EQ(f.catalog.settings.fields.at("theme").hlc, stamp(kNow + 5, 0));

  ASSERT_EQ(f.catalog.set(f.clock, kNow + 5, "hosts", "h1", "addr", "x"), std::nullopt);
  // A different kind but the same clock: the second edit within that millisecond gets counter 1.
  EXPECT_EQ(f.catalog.hosts.at("h1").fields.at("addr").hlc, stamp(kNow + 5, 1));
}

TEST(CatalogDelete, WritesATombstoneAndKeepsFieldsAndBindings) {
  Fixture f;
  // "b9" was never set, so the delete has to create the entry that carries the tombstone.
  ASSERT_EQ(f.catalog.remove(f.clock, kNow, "browserProfiles", "b9"), std::nullopt);
  const Entry& created = f.catalog.browser_profiles.at("b9");
  EXPECT_TRUE(created.fields.empty());
  ASSERT_TRUE(created.deleted.has_value());
  EXPECT_EQ(created.deleted->hlc, stamp(kNow, 1));

  ASSERT_EQ(f.catalog.remove(f.clock, kNow, "projects", "p1"), std::nullopt);
  const ProjectEntry& p1 = f.catalog.projects.at("p1");
  // The counter goes on from the delete before it: 1 for "b9", 2 for "p1" and 3 for "p2" below.
  EXPECT_EQ(p1.deleted->hlc, stamp(kNow, 2));
  // The one field and the one binding from the fixture are still there, so a later set can bring
  // the project back with them.
  EXPECT_EQ(p1.fields.size(), 1u);
  EXPECT_EQ(p1.bindings.size(), 1u);

  // a second delete replaces the tombstone
  ASSERT_EQ(f.catalog.remove(f.clock, kNow, "projects", "p2"), std::nullopt);
  // The fixture's tombstone was stamped at kNow - 6, so this stamp shows that it was overwritten.
  EXPECT_EQ(f.catalog.projects.at("p2").deleted->hlc, stamp(kNow, 3));
}

TEST(CatalogBind, StoresTheBindingOfALiveProject) {
  Fixture f;
  // Accepted although all its digits are f: the check looks at the length, the hyphens and
  // lowercase hex, as this row and the refusal rows above show.
  const std::string other = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  ASSERT_EQ(f.catalog.bind(f.clock, kNow, "p1", other, json::Object{{"path", "/b"}}), std::nullopt);
  // Replaces the binding the fixture made. Null does not remove a binding; it is stored with a new
  // stamp.
  ASSERT_EQ(f.catalog.bind(f.clock, kNow, "p1", kEngine, nullptr), std::nullopt);
  const ProjectEntry& p1 = f.catalog.projects.at("p1");
  EXPECT_EQ(p1.bindings.at(other).value, json::Value(json::Object{{"path", "/b"}}));
  EXPECT_EQ(p1.bindings.at(other).hlc, stamp(kNow, 1));
  EXPECT_EQ(p1.bindings.at(std::string(kEngine)).value, json::Value());
  // The two binds share one clock, so the second gets counter 2 even though it has another key.
  EXPECT_EQ(p1.bindings.at(std::string(kEngine)).hlc, stamp(kNow, 2));
}

TEST(CatalogSetOrder, SetsReplacesAndRemovesWithoutTouchingTheClock) {
  Fixture f;
  // Removing an entry that does not exist is accepted, not refused.
  ASSERT_EQ(f.catalog.set_order("threads", "not-there", std::nullopt), std::nullopt);
  ASSERT_EQ(f.catalog.set_order("threads", "th1", "b5"), std::nullopt);
  // "bp" has no browser profile behind it; an order entry does not require one.
  ASSERT_EQ(f.catalog.set_order("browserProfiles", "bp", "a"), std::nullopt);
  EXPECT_EQ(f.catalog.order.threads.at("th1"), "b5");
  EXPECT_EQ(f.catalog.order.browser_profiles.at("bp"), "a");
  ASSERT_EQ(f.catalog.set_order("threads", "th1", std::nullopt), std::nullopt);
  // "th1" was the only entry, and the earlier removal of "not-there" added nothing.
  EXPECT_TRUE(f.catalog.order.threads.empty());
  // Five accepted edits later, the clock still holds the fixture's stamp.
  EXPECT_EQ(f.clock.last, (hlc::Stamp{kNow, 0}));
}

// Gives the bare word absent for a missing member. Serialized JSON text would be in quotes, so the
// two cannot be confused.
std::string workspace_extra(const Catalog& c) {
  const json::Value* w = c.extra.if_contains("workspaceExtra");
  return w == nullptr ? "absent" : boost::json::serialize(*w);
}

TEST(CatalogSetWorkspace, RewritesTheWholeObjectUnderOneStamp) {
  Fixture f;
  Catalog& c = f.catalog;
  // This member and "after" surround "workspaceExtra", so the last check can tell whether
  // rewriting it moved it.
  c.extra.emplace("before", 1);
  // Three separate edits that take counters 1, 2 and 3. The id is given only to show that it has
  // no effect.
  for (const char* field : {"a", "b", "c"})
    ASSERT_EQ(c.set(f.clock, kNow, "workspace", "ignored", field, field), std::nullopt);
  c.extra.emplace("after", 2);
  // Only the last stamp remains: the object carries one stamp for all its fields, not one for
  // each.
  EXPECT_EQ(workspace_extra(c), R"({"value":{"a":"a","b":"b","c":"c"},"hlc":")" + stamp(kNow, 3) + "\"}");

  // removing a field that is not the last moves the last one into its place
  ASSERT_EQ(c.set(f.clock, kNow, "workspace", "", "a", nullptr), std::nullopt);
  // From a, b, c the removal of "a" puts "c" in the first place, which leaves c, b rather than b,
  // c.
  EXPECT_EQ(workspace_extra(c), R"({"value":{"c":"c","b":"b"},"hlc":")" + stamp(kNow, 4) + "\"}");
  // removing a missing field still stamps; replacing keeps the member's place
  ASSERT_EQ(c.set(f.clock, kNow, "workspace", "", "zz", nullptr), std::nullopt);
  ASSERT_EQ(c.set(f.clock, kNow, "workspace", "", "c", json::Array{1}), std::nullopt);
  // The removal of the missing "zz" took counter 5 and the replacement took 6. "c" stays first
  // because assigning to an existing member does not move it.
  EXPECT_EQ(workspace_extra(c), R"({"value":{"c":[1],"b":"b"},"hlc":")" + stamp(kNow, 6) + "\"}");
  // "workspaceExtra" keeps its place among the other keys
  EXPECT_EQ(boost::json::serialize(c.extra),
            R"({"before":1,"workspaceExtra":)" + workspace_extra(c) + R"(,"after":2})");
}

TEST(CatalogSetWorkspace, StartsOverWhenTheFormerObjectIsNotUsable) {
  struct Row {
    json::Value former;
    std::string_view want_value;
  };
  // The first three rows have no usable object under "value": the member is text, "value" is an
  // array, or "value" is missing. Each starts from no fields, so only "x" is left.
  const std::vector<Row> rows = {
      {json::Value("text"), R"({"x":1})"},
      {json::Object{{"value", json::Array{}}, {"hlc", "h"}}, R"({"x":1})"},
      {json::Object{{"hlc", "h"}}, R"({"x":1})"},
      // other members of the former object are dropped, its inner fields kept
      {json::Object{{"value", json::Object{{"k", 0}}}, {"hlc", "h"}, {"other", true}}, R"({"k":0,"x":1})"},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.catalog.extra.emplace("workspaceExtra", row.former);
    // None of these forms is refused; the edit succeeds and takes the usual stamp.
    ASSERT_EQ(f.catalog.set(f.clock, kNow, "workspace", "", "x", 1), std::nullopt);
    EXPECT_EQ(workspace_extra(f.catalog),
              R"({"value":)" + std::string(row.want_value) + R"(,"hlc":")" + stamp(kNow, 1) + "\"}")
        << boost::json::serialize(row.former);
  }
}

// Uses labels instead of real stamps, which works because stamps() hands the text on without
// parsing it.
TEST(CatalogStamps, ListsEveryStampInItsFixedOrder) {
  Catalog c;
  // Keys go in out of order, "b" before "a" and "y" before "x", so the expected list shows that
  // the order comes from the sorted maps and not from insertion.
  c.projects["b"].fields["y"] = stamped(1, "p-b-field-y");
  c.projects["b"].fields["x"] = stamped(1, "p-b-field-x");
  c.projects["b"].bindings["e2"] = stamped(1, "p-b-binding-e2");
  c.projects["b"].bindings["e1"] = stamped(1, "p-b-binding-e1");
  c.projects["b"].deleted = Tombstone{"p-b-tomb", {}};
  c.projects["a"].fields["z"] = stamped(1, "p-a-field-z");
  c.browser_profiles["q"].fields["f"] = stamped(1, "bp-q-field");
  c.hosts["h"].deleted = Tombstone{"h-h-tomb", {}};
  c.tasks["t"].fields["f"] = stamped(1, "t-t-field");
  c.tasks["t"].deleted = Tombstone{"t-t-tomb", {}};
  c.settings.fields["s"] = stamped(1, "settings-s");
  // Must not show up in the result, since an order key is not a stamp.
  c.order.threads["th"] = "not-a-stamp";
  c.extra.emplace("workspaceExtra", json::Object{{"value", json::Object{}}, {"hlc", "workspace"}});

  // Within a project come fields, bindings, then the tombstone. Tasks precede hosts, and hosts
  // precede browser profiles, although they were filled in another order.
  const std::vector<std::string_view> want = {"p-a-field-z",    "p-b-field-x", "p-b-field-y", "p-b-binding-e1",
                                              "p-b-binding-e2", "p-b-tomb",    "t-t-field",   "t-t-tomb",
                                              "h-h-tomb",       "bp-q-field",  "settings-s",  "workspace"};
  EXPECT_EQ(c.stamps(), want);

  // A number under "hlc" is skipped, so the last stamp in the list is again the one from the
  // settings.
  c.extra["workspaceExtra"] = json::Object{{"hlc", 5}};
  EXPECT_EQ(c.stamps().back(), "settings-s");
}

}  // namespace
}  // namespace store::catalog
