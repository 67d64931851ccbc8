// The diff of a workspace against an engine store document, and the view of a
// document as a workspace: edge cases on small fixtures, then random edits
// whose operations, applied by the engine's own routine, give the edit back.
#include "agents-plugin/workspace_store/app_store/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <boost/json/serialize.hpp>

#include "agents-plugin/workspace_store/app_store/engine_view.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/migrate/order_keys.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/hlc.hpp"

namespace diff_test {

namespace {

using store::StoreDoc;
using store::engine_backend::diff_ops;
using store::engine_backend::view_of;
using store::engine_backend::WireOps;

// This id is handed to the import, and dt_apply derives its clock node from the engine id the
// document then carries.
constexpr const char* kDiffEngine = "0123abcd-0000-4000-8000-000000000001";

// The label is built from a.id because the parameter has been moved from by then. An empty order
// means the agent has no order of its own.
workspace::Agent dt_agent(std::string id, std::int64_t created, std::optional<std::int64_t> order = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = "label " + a.id;
  a.created_at = created;
  a.order = order;
  return a;
}

// Ids, creation times and orders rise together: dt_project("p0", 2) gives p0-a0 (created 1000,
// order 0) and p0-a1 (created 1001, order 1). The path names no real directory.
workspace::Project dt_project(std::string id, int agents) {
  workspace::Project p;
  p.id = id;
  p.name = "project " + id;
  p.path = "/nonexistent/" + id;
  p.created_at = 100;
  for (int i = 0; i < agents; ++i) p.agents.push_back(dt_agent(id + "-a" + std::to_string(i), 1000 + i, i));
  return p;
}

// Goes through the encoded text, as a first import does. A refused import is recorded as a test
// failure and gives an empty document, so the caller still runs on.
StoreDoc dt_import(const workspace::Workspace& ws) {
  auto text = workspace_codec::encode(ws);
  EXPECT_TRUE(text);
  auto doc = store::migrate::migrate_v1(*text, {}, kDiffEngine, 1'700'000'000'000, false);
  EXPECT_TRUE(doc) << (doc ? "" : std::string(store::migrate::reason_word(doc.error())));
  return doc ? *doc : StoreDoc{};
}

// Declared ahead because dt_saved calls it before its definition below.
void dt_apply(StoreDoc& doc, const WireOps& ops);

// An imported document after its first save: the import's display keys of
// the threads replaced by thread keys.
StoreDoc dt_saved(const workspace::Workspace& ws) {
  StoreDoc doc = dt_import(ws);
  // Without this step, the first diff of a test would carry these key replacements on top of the
  // edit it wants to see.
  auto ops = diff_ops(doc, ws);
  EXPECT_TRUE(ops);
  if (ops) dt_apply(doc, *ops);
  return doc;
}

// Changes the document in place and returns nothing, because a gtest ASSERT can only leave a void
// function. A refusal is a pair of the reason word and the index of the operation that caused it.
void dt_apply(StoreDoc& doc, const WireOps& ops) {
  store::hlc::Clock clock{std::nullopt, store::hlc::node_of(doc.engine_id)};
  // The wall time is later than the one dt_import passes, so saves come after the import on the
  // clock.
  const auto refused = store::apply_ops(doc, clock, ops, 1'800'000'000'000);
  ASSERT_FALSE(refused) << refused->first << " at " << refused->second << ": "
                        << boost::json::serialize(ops[refused->second]);
}

// Takes a copy and sets the availability flag alike everywhere, so that two workspaces cannot
// differ by it. A failed encoding gives its error text, which shows up in the failed comparison.
std::string dt_text(workspace::Workspace ws) {
  for (auto& p : ws.projects) p.available = true;
  auto text = workspace_codec::encode(ws);
  return text ? *text : "encode failed: " + text.error();
}

// Keeps the order of the operations, since the tests check the sequence and not just the set.
std::vector<std::string> dt_ops_of(const WireOps& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.emplace_back(o.at("op").as_string());
  return out;
}

// p0 has two agents and p1 to p4 have none, so the cases on threads work on p0.
workspace::Workspace dt_five() {
  workspace::Workspace ws;
  ws.schema_version = 1;
  for (int i = 0; i < 5; ++i) ws.projects.push_back(dt_project("p" + std::to_string(i), i == 0 ? 2 : 0));
  return ws;
}

// Each block edits its own copy of the workspace and applies nothing to the shared base, so the
// blocks do not depend on each other.
TEST(WorkspaceDiff, EdgeCases) {
  const workspace::Workspace ws = dt_five();
  const StoreDoc base = dt_saved(ws);

  {
    // The other cases rest on this one: as the unedited workspace gives no operations, whatever
    // they get comes from their edit.
    auto ops = diff_ops(base, ws);
    ASSERT_TRUE(ops) << ops.error();
    EXPECT_TRUE(ops->empty()) << boost::json::serialize(json::Array(ops->begin(), ops->end()));
  }
  {
    auto edited = ws;
    edited.projects[2].name = "renamed";
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ(boost::json::serialize((*ops)[0]),
              R"({"op":"catalogSet","kind":"projects","id":"p2","field":"name","value":"renamed"})");
  }
  {
    // Last of five to the front: one key, before the first existing one.
    auto edited = ws;
    // The order becomes p4, p0, p1, p2, p3. The run p0 to p3 still ascends and keeps its four
    // keys, so p4 alone needs a new one.
    std::rotate(edited.projects.begin(), edited.projects.end() - 1, edited.projects.end());
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(dt_ops_of(*ops), std::vector<std::string>{"orderSet"});
    const std::string key(ops->at(0).at("key").as_string());
    EXPECT_EQ(ops->at(0).at("id").as_string(), "p4");
    // Keys are compared as plain strings, so a smaller string stands earlier in the list.
    EXPECT_LT(key, base.catalog.order.projects.at("p0"));
  }
  {
    auto edited = ws;
    edited.projects.push_back(dt_project("p9", 0));
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    const auto names = dt_ops_of(*ops);
    // The field operations of the new project are not counted here; what matters is one binding,
    // one order key, and the order key coming last.
    EXPECT_EQ(std::count(names.begin(), names.end(), "bindingSet"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "orderSet"), 1);
    EXPECT_EQ(names.back(), "orderSet");
    EXPECT_EQ(ops->back().at("id").as_string(), "p9");
  }
  {
    // Removing a project with two agents.
    auto edited = ws;
    // p0 takes both its agents with it, hence one threadDelete for each. Their order keys get no
    // operation of their own.
    edited.projects.erase(edited.projects.begin());
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    EXPECT_EQ(dt_ops_of(*ops), (std::vector<std::string>{"catalogDelete", "orderSet", "threadDelete", "threadDelete"}));
    // A null key takes the project out of the order list instead of placing it.
    EXPECT_TRUE(ops->at(1).at("key").is_null());
  }
  {
    // Moving a thread to another project.
    auto edited = ws;
    // The agent is copied before pop_back destroys the source. The id stays the same, so the
    // delete has to come before the upsert; the other way round it would remove the thread just
    // written.
    edited.projects[3].agents.push_back(edited.projects[0].agents[1]);
    edited.projects[0].agents.pop_back();
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    EXPECT_EQ(dt_ops_of(*ops), (std::vector<std::string>{"threadDelete", "threadUpsert", "orderSet"}));
  }
  {
    // A field removed from a record: the whole record, not a patch; a field
    // changed: a patch of that field alone.
    auto edited = ws;
    edited.projects[0].agents[0].extra.emplace("note", "x");
    StoreDoc with_note = dt_saved(edited);
    // The stored record has the note and the workspace does not.
    auto ops = diff_ops(with_note, ws);
    ASSERT_TRUE(ops);
    EXPECT_EQ(dt_ops_of(*ops), std::vector<std::string>{"threadUpsert"});
    // The edited workspace still has the note, so the label is now its one difference from the
    // stored record.
    edited.projects[0].agents[0].label = "new label";
    ops = diff_ops(with_note, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(dt_ops_of(*ops), std::vector<std::string>{"threadPatch"});
    EXPECT_EQ(boost::json::serialize(ops->at(0).at("fields")), R"({"label":"new label"})");
  }
  {
    auto edited = ws;
    // A top-level key kept in extra travels as a catalogSet of kind "workspace".
    edited.extra.emplace("futureKey", json::Value(7));
    auto ops = diff_ops(base, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ(boost::json::serialize(ops->at(0)),
              R"({"op":"catalogSet","kind":"workspace","id":"","field":"futureKey","value":7})");
    StoreDoc with_extra = dt_saved(edited);
    ops = diff_ops(with_extra, ws);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    // A null value stands for the removal of the key.
    EXPECT_TRUE(ops->at(0).at("value").is_null());
  }
  {
    // A stored record whose members stand in another order is the same
    // record; a changed member in it is patched alone.
    StoreDoc reordered = base;
    const std::string id = ws.projects[0].agents[0].id;
    // This is a reference into the copied document, so assigning to it below changes what diff_ops
    // reads.
    json::Object& record = reordered.threads.at(id).record;
    json::Object reversed;
    // The iterator starts at the end and steps back before each read, so the last member goes in
    // first. Objects keep insertion order, which makes the copy the exact reverse.
    for (auto it = record.end(); it != record.begin();) {
      --it;
      reversed.emplace(it->key(), it->value());
    }
    // These two checks keep the case from passing for nothing: the record must have several
    // members and must really begin with another key.
    ASSERT_GT(reversed.size(), 2u);
    ASSERT_NE(reversed.begin()->key(), record.begin()->key());
    record = std::move(reversed);
    auto ops = diff_ops(reordered, ws);
    ASSERT_TRUE(ops);
    EXPECT_TRUE(ops->empty()) << boost::json::serialize(json::Array(ops->begin(), ops->end()));
    auto edited = ws;
    edited.projects[0].agents[0].label = "new label";
    ops = diff_ops(reordered, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(dt_ops_of(*ops), std::vector<std::string>{"threadPatch"});
    EXPECT_EQ(boost::json::serialize(ops->at(0).at("fields")), R"({"label":"new label"})");
  }
  {
    // Objects inside a record, and objects in its arrays, are the same with
    // their members in another order; a value changed deep inside patches
    // that member of the record alone.
    auto edited = ws;
    // Both extra and record below are references, so later changes through them reach the
    // workspace and the stored document directly.
    workspace::Extra& extra = edited.projects[0].agents[0].extra;
    extra.emplace("panel", json::Value(json::Object{{"width", 3}, {"side", "left"}}));
    extra.emplace("tabs", json::Value(json::Array{json::Object{{"url", "a"}, {"pinned", true}}, json::Object{{"url", "b"}}}));
    StoreDoc stored = dt_saved(edited);
    json::Object& record = stored.threads.at(ws.projects[0].agents[0].id).record;
    // The members swap places but the array elements do not, since the order of an array is part
    // of its value.
    record["panel"] = json::Object{{"side", "left"}, {"width", 3}};
    record["tabs"] = json::Array{json::Object{{"pinned", true}, {"url", "a"}}, json::Object{{"url", "b"}}};
    auto ops = diff_ops(stored, edited);
    ASSERT_TRUE(ops);
    EXPECT_TRUE(ops->empty()) << boost::json::serialize(json::Array(ops->begin(), ops->end()));
    // One flag deep in the first tab changes from true to false. The patch then carries the whole
    // tabs array as the workspace holds it, and leaves out panel, which is still equal.
    extra["tabs"].as_array()[0].as_object()["pinned"] = false;
    ops = diff_ops(stored, edited);
    ASSERT_TRUE(ops);
    ASSERT_EQ(dt_ops_of(*ops), std::vector<std::string>{"threadPatch"});
    EXPECT_EQ(boost::json::serialize(ops->at(0).at("fields")), R"({"tabs":[{"url":"a","pinned":false},{"url":"b"}]})");
    // The flag now agrees with the workspace, which leaves the length, one element against two, as
    // the difference.
    record["tabs"] = json::Array{json::Object{{"pinned", false}, {"url", "a"}}};
    ops = diff_ops(stored, edited);
    ASSERT_TRUE(ops);
    EXPECT_EQ(dt_ops_of(*ops), std::vector<std::string>{"threadPatch"}) << "an array of another length differs";
  }
}

TEST(WorkspaceDiff, KeepsGitIdentityAndHandOffState) {
  workspace::Workspace ws = dt_five();
  // The agent is assigned to a host, so the stored thread has an owner whose state the test can
  // change.
  ws.projects[1].agents.push_back(dt_agent("remote", 5, 1));
  ws.projects[1].agents.back().host_id = "h1";
  StoreDoc base = dt_saved(ws);
  // Set in the stored document alone. A field the workspace lacks would normally count as removed,
  // as futureKey does above; this one must be left alone.
  base.catalog.projects.at("p1").fields["gitIdentity"].value = json::Object{{"originUrl", "x"}};
  // The host took the thread over: the local copy is cached.
  auto& owner = base.threads.at("remote").owner;
  // The owner's host stays h1, as in the workspace, so the changed state and engine id must not
  // bring about an ownerSet.
  owner.state = "cached";
  owner.engine_id = "host-engine";
  auto ops = diff_ops(base, ws);
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->empty()) << boost::json::serialize(json::Array(ops->begin(), ops->end()));
  // Moved to another host: its owner is rewritten.
  ws.projects[1].agents.back().host_id = "h2";
  ops = diff_ops(base, ws);
  ASSERT_TRUE(ops);
  // The test looks for ownerSet among the names and does not fix the whole list, as the changed
  // host may bring other operations too.
  const auto names = dt_ops_of(*ops);
  EXPECT_NE(std::find(names.begin(), names.end(), "ownerSet"), names.end());
}

// Works on the plain import, without a first save, and then sets the thread keys by hand.
TEST(EngineView, OrderKeysAndTasks) {
  workspace::Workspace ws = dt_five();
  // The task points to a project that does not exist and must still come through the view.
  workspace::Task lone;
  lone.id = "t-lone";
  lone.title = "no such project";
  lone.project_id = "gone";
  ws.tasks.push_back(lone);
  StoreDoc doc = dt_import(ws);
  auto& threads = doc.catalog.order.threads;
  // a1 keyed with an order-less thread key, a0 keyless: a1 first, a0 keeps its order.
  threads.erase("p0-a0");
  threads["p0-a1"] = "2" + std::string(11, '0') + "2V";
  auto view = view_of(doc);
  ASSERT_TRUE(view) << view.error();
  const auto& agents = view->workspace.projects[0].agents;
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id, "p0-a1");
  // The agent was built with order 1; a key that decodes to no order wins over it.
  EXPECT_FALSE(agents[0].order);
  EXPECT_EQ(agents[1].id, "p0-a0");
  EXPECT_EQ(agents[1].order, 0);
  // A key that does not decode leaves the exported order alone.
  threads["p0-a1"] = "1" + std::string(11, 'z') + "1V";
  view = view_of(doc);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->workspace.projects[0].agents[0].order, 1);
  ASSERT_EQ(view->workspace.tasks.size(), 1u);
  EXPECT_EQ(view->workspace.tasks[0].id, "t-lone");
  EXPECT_FALSE(view->workspace.projects[0].available);
  // An error in place of a document is passed through unchanged.
  EXPECT_EQ(view_of(std::unexpected(std::string("timedOut"))).error(), "timedOut");
}

// --- Random edits -------------------------------------------------------------

struct DtGen {
  std::mt19937_64 rng;
  // One counter serves ids, names and some values, so no id comes up twice and a rename is a real
  // change.
  int next_id = 0;
  // Gives 0 to n - 1, so n must be positive. For instance, pick(20) - 5 lies between -5 and 14.
  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  bool coin() { return (rng() & 1) != 0; }

  workspace::Agent agent() {
    // With only fifty creation times and twenty orders, agents often share one or both, which
    // makes the thread keys fall back on their other parts.
    workspace::Agent a = dt_agent("t" + std::to_string(next_id++), 1000 + pick(50));
    if (coin()) a.order = pick(20) - 5;
    a.important = pick(4) == 0;
    if (pick(5) == 0) a.host_id = "h" + std::to_string(pick(3));
    a.model = coin() ? "opus" : "sonnet";
    return a;
  }
  workspace::Workspace workspace() {
    workspace::Workspace ws;
    ws.schema_version = 1;
    // There is at least one project, because edit picks from the list without checking whether it
    // is empty.
    const int projects = 1 + pick(5);
    for (int p = 0; p < projects; ++p) {
      workspace::Project pr = dt_project("p" + std::to_string(next_id++), 0);
      const int agents = pick(6);
      for (int a = 0; a < agents; ++a) pr.agents.push_back(agent());
      ws.projects.push_back(std::move(pr));
    }
    for (int h = pick(3); h > 0; --h) {
      workspace::Host host;
      host.id = "host" + std::to_string(next_id++);
      host.alias = "alias";
      ws.hosts.push_back(host);
    }
    if (coin()) ws.extra.emplace("k" + std::to_string(pick(3)), json::Value(pick(9)));
    return ws;
  }
  void edit(workspace::Workspace& ws) {
    // Collects the pointers anew at each call, since edits move agents around in memory. Gives
    // null when no project has an agent.
    auto any_agent = [&]() -> workspace::Agent* {
      std::vector<workspace::Agent*> all;
      for (auto& p : ws.projects)
        for (auto& a : p.agents) all.push_back(&a);
      return all.empty() ? nullptr : all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
    };
    switch (pick(11)) {
      case 0:
        if (auto* a = any_agent()) a->label = "renamed " + std::to_string(next_id++);
        break;
      case 1:
        ws.projects[static_cast<std::size_t>(pick(static_cast<int>(ws.projects.size())))].name = "n" + std::to_string(next_id++);
        break;
      case 2: {
        auto& from = ws.projects[static_cast<std::size_t>(pick(static_cast<int>(ws.projects.size())))];
        auto& to = ws.projects[static_cast<std::size_t>(pick(static_cast<int>(ws.projects.size())))];
        // Moving within one project is skipped, so some edits change nothing, and the diff must
        // cope with that too.
        if (!from.agents.empty() && &from != &to) {
          to.agents.push_back(from.agents.back());
          from.agents.pop_back();
        }
        break;
      }
      case 3:
        std::shuffle(ws.projects.begin(), ws.projects.end(), rng);
        break;
      case 4:
        // The last project is never erased; the other cases would otherwise call pick(0).
        if (ws.projects.size() > 1) ws.projects.erase(ws.projects.begin() + pick(static_cast<int>(ws.projects.size())));
        break;
      case 5: {
        auto& p = ws.projects[static_cast<std::size_t>(pick(static_cast<int>(ws.projects.size())))];
        if (!p.agents.empty()) p.agents.erase(p.agents.begin() + pick(static_cast<int>(p.agents.size())));
        break;
      }
      case 6:
        ws.projects[static_cast<std::size_t>(pick(static_cast<int>(ws.projects.size())))].agents.push_back(agent());
        break;
      case 7:
        if (auto* a = any_agent()) a->order = coin() ? std::optional<std::int64_t>(pick(30)) : std::nullopt;
        break;
      case 8:
        if (auto* a = any_agent()) a->important = !a->important;
        break;
      case 9:
        // An overwritten key gets a fresh number from the counter, so it differs from what was
        // stored.
        if (coin() && !ws.extra.empty())
          ws.extra.erase(ws.extra.begin());
        else
          ws.extra.insert_or_assign("k" + std::to_string(pick(3)), json::Value(next_id++));
        break;
      case 10:
        if (!ws.hosts.empty() && coin())
          ws.hosts.erase(ws.hosts.begin());
        else if (!ws.hosts.empty())
          std::reverse(ws.hosts.begin(), ws.hosts.end());
        // Added whether or not there are hosts, so this edit always changes something.
        ws.projects.push_back(dt_project("p" + std::to_string(next_id++), 0));
        break;
    }
  }
};

// Agents in the order the engine keeps them: by thread key.
void dt_key_order(workspace::Workspace& ws) {
  // The view returns agents by thread key, so the expected workspace must be sorted the same way
  // or a correct diff would fail the text comparison.
  for (auto& p : ws.projects)
    std::stable_sort(p.agents.begin(), p.agents.end(), [](const workspace::Agent& a, const workspace::Agent& b) {
      return store::order::thread_key(a.important, a.order, a.created_at, a.id) <
             store::order::thread_key(b.important, b.order, b.created_at, b.id);
    });
}

TEST(WorkspaceDiff, RandomEditsRoundTrip) {
  // The seed is fixed, so the random sequence starts the same way in every run.
  DtGen gen{std::mt19937_64(20261216), 0};
  for (int round = 0; round < 80; ++round) {
    workspace::Workspace ws = gen.workspace();
    dt_key_order(ws);
    // The plain import is used on purpose of coverage: the first save must also replace the
    // import's display keys.
    StoreDoc base = dt_import(ws);
    // Several saves in a row, each against the document the last one left.
    for (int save = 0; save < 3; ++save) {
      for (int e = 1 + gen.pick(4); e > 0; --e) gen.edit(ws);
      // Edits can change order and importance, both of which go into the thread key, so the agents
      // are sorted again before each save.
      dt_key_order(ws);
      auto ops = diff_ops(base, ws);
      ASSERT_TRUE(ops) << ops.error();
      dt_apply(base, *ops);
      auto view = view_of(base);
      ASSERT_TRUE(view) << view.error();
      ASSERT_EQ(dt_text(view->workspace), dt_text(ws)) << "round " << round << " save " << save;
      // The second diff must find nothing left. This catches a difference that the view does not
      // show but that would be written again at every save.
      auto again = diff_ops(base, ws);
      ASSERT_TRUE(again);
      ASSERT_TRUE(again->empty()) << "round " << round << ": "
                                  << boost::json::serialize(json::Array(again->begin(), again->end()));
    }
  }
}

}  // namespace

}  // namespace diff_test
