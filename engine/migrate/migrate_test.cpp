/*
 * Tests the migration of a version 1 workspace JSON text into a store document, from refused input
 * to the log line written for a run. Whole-migration cases feed literal text to migrate_v1 with a
 * fixed engine id and time, so stamps, digest and encoded bytes are predictable enough to compare
 * exactly. Expected documents are written with short placeholders, which expand fills in and
 * compacts before the byte comparison. Display keys, identity lookup, workspace comparison and
 * recorded counts are also called directly, mostly through tables whose failure messages print the
 * offending input.
 */
#include "engine/migrate/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/store_core/codec.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace store::migrate {
namespace {

// The first eight characters, "0123abcd", end each expected stamp and are spelled out again in
// expand and in the stamp rollover test. Changing this id means changing those literals too.
constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
// Milliseconds. The same number is written out in expand, in the "at" and "updatedAt" members of
// the expected documents and in the rollover test, so these have to change together.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Passes no git identities, so a document from here has no "gitIdentity" fields. The flag only
// picks the recorded mode: true gives "import", false gives "cutover".
std::expected<StoreDoc, MigrateError> run(std::string_view text, bool imported = true) {
  return migrate_v1(text, {}, kEngine, kNow, imported);
}

// Text that does not parse marks the test as failed and yields a null value, and the caller
// carries on. EXPECT is used because the ASSERT macros return without a value and so cannot stand
// in a function that returns one.
json::Value parse(std::string_view text) {
  json::Arena arena;
  auto b = json::read_document(text, arena);
  EXPECT_TRUE(b.has_value()) << text;
  if (!b) return nullptr;
  // The arena ends with this function, so the result has to be a value converted out of the
  // document, not the document read into the arena.
  return *json::to_value(*b);
}

// Writes a JSON text compactly, members in their written order.
std::string compact(std::string_view text) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.value(parse(text));
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one matches at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "~000a" stands for the migration stamp with counter 0x000a; "@eid" for the engine id.
std::string expand(std::string text, std::string_view sha) {
  // A mark is five characters long, the tilde and four hex digits: "~000a" becomes
  // "1700000000000-000a-0123abcd". The inserted text holds no tilde, so searching again from the
  // same position finds the next mark.
  for (std::size_t at = text.find('~'); at != std::string::npos; at = text.find('~', at)) {
    text.replace(at, 5, "1700000000000-" + text.substr(at + 1, 4) + "-0123abcd");
  }
  replace_all(text, "@eid", kEngine);
  replace_all(text, "@sha", sha);
  // Compacting drops the line breaks and indentation of the raw literals but keeps the member
  // order. Expected documents must therefore list their members in the order the encoder writes
  // them.
  return compact(text);
}

// Builds the expected error for a refused text. The code says which check failed, while
// reason_word gives "unparseable" for this kind of error.
MigrateError unparseable(std::string_view code) { return MigrateError{MigrateError::Unparseable{code}}; }

// ---- Refusals -----------------------------------------------------------------

TEST(MigrateV1, RefusesMalformedFilesWithTheFirstFailingCheck) {
  struct Case {
    std::string_view text;
    MigrateError want;
  };
  // The rows also fix the order of the checks. A "schemaVersion" of 2 without "projects" is
  // reported as already migrated, not as noProjects, so the version is judged first. 1.0 and 1e0
  // are refused although they equal 1, because the version must be written as an integer. In the
  // row with an empty host id and "tasks" as an object, the top-level tasks are reported although
  // "hosts" is written first. Task ids share one space: a project's "t" collides with a top-level
  // "t".
  const Case cases[] = {
      {"", unparseable("notJson")},
      {"   ", unparseable("notJson")},
      {R"({"projects":[]} x)", unparseable("notJson")},
      {R"({"projects":[],})", unparseable("notJson")},
      {"[]", unparseable("notAnObject")},
      {"\"text\"", unparseable("notAnObject")},
      {"{}", unparseable("noProjects")},
      {R"({"schemaVersion":1.0,"projects":[]})", unparseable("badSchemaVersion")},
      {R"({"schemaVersion":1e0,"projects":[]})", unparseable("badSchemaVersion")},
      {R"({"schemaVersion":null,"projects":[]})", unparseable("badSchemaVersion")},
      {R"({"schemaVersion":"1","projects":[]})", unparseable("badSchemaVersion")},
      {R"({"schemaVersion":-1,"projects":[]})", unparseable("badSchemaVersion")},
      {R"({"schemaVersion":null})", unparseable("badSchemaVersion")},  // before the missing projects
      {R"({"schemaVersion":2})", MigrateError{MigrateError::AlreadyMigrated{2}}},
      {R"({"schemaVersion":18446744073709551615,"projects":[]})",
       MigrateError{MigrateError::AlreadyMigrated{18446744073709551615u}}},
      {R"({"projects":null})", unparseable("projectsNotAList")},
      {R"({"projects":{}})", unparseable("projectsNotAList")},
      {R"({"projects":[1]})", unparseable("entryNotAnObject")},
      {R"({"projects":[{"agents":[]}]})", unparseable("entryWithoutId")},
      {R"({"projects":[{"id":"","agents":[]}]})", unparseable("entryWithoutId")},
      {R"({"projects":[{"id":7,"agents":[]}]})", unparseable("entryWithoutId")},
      {R"({"projects":[{"id":"p"}]})", unparseable("noAgents")},
      {R"({"projects":[{"id":"p","agents":null}]})", unparseable("listNotAList")},
      {R"({"projects":[{"id":"p","agents":[[]]}]})", unparseable("entryNotAnObject")},
      {R"({"projects":[{"id":"p","agents":[{"id":""}]}]})", unparseable("entryWithoutId")},
      {R"({"projects":[{"id":"p","agents":[{"id":3}]}]})", unparseable("entryWithoutId")},
      {R"({"projects":[{"id":"p","agents":[],"tasks":[],"todos":[]}]})", unparseable("tasksAndTodos")},
      {R"({"projects":[{"id":"p","agents":[],"todos":{}}]})", unparseable("listNotAList")},
      {R"({"projects":[{"id":"p","agents":[],"tasks":[{"text":"x"}]}]})", unparseable("entryWithoutId")},
      // Projects are checked one after another; a later project's fault is not reached.
      {R"({"projects":[{"id":"p"},{"id":"q","agents":null}]})", unparseable("noAgents")},
      // Every project is checked before "settings", "settings" before the top-level lists.
      {R"({"settings":1,"projects":[{"id":"p"}]})", unparseable("noAgents")},
      {R"({"tasks":null,"settings":null,"projects":[]})", unparseable("settingsNotAnObject")},
      {R"({"projects":[],"tasks":null})", unparseable("listNotAList")},
      {R"({"projects":[],"hosts":[3]})", unparseable("entryNotAnObject")},
      {R"({"projects":[],"browserProfiles":[{}]})", unparseable("entryWithoutId")},
      {R"({"projects":[],"hosts":[{"id":""}],"tasks":{}})", unparseable("listNotAList")},
      // Duplicates: agent ids across projects, listed ascending, each once.
      {R"({"projects":[{"id":"p","agents":[{"id":"y"},{"id":"x"},{"id":"y"}]},
                       {"id":"q","agents":[{"id":"x"},{"id":"y"}]}]})",
       MigrateError{MigrateError::DuplicateThreadId{{"x", "y"}}}},
      // A repeated thread id is reported before a repeated project id.
      {R"({"projects":[{"id":"p","agents":[{"id":"a"}]},{"id":"p","agents":[{"id":"a"}]}]})",
       MigrateError{MigrateError::DuplicateThreadId{{"a"}}}},
      {R"({"projects":[{"id":"p","agents":[]},{"id":"q","agents":[]},{"id":"p","agents":[]}],
           "hosts":[{"id":"h"},{"id":"h"}]})",
       MigrateError{MigrateError::DuplicateId{"projects", {"p"}}}},
      {R"({"projects":[{"id":"p","agents":[],"todos":[{"id":"t"}]}],"tasks":[{"id":"t"}]})",
       MigrateError{MigrateError::DuplicateId{"tasks", {"t"}}}},
      {R"({"projects":[],"hosts":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":"a"}],
           "browserProfiles":[{"id":"x"},{"id":"x"}]})",
       MigrateError{MigrateError::DuplicateId{"hosts", {"a", "b"}}}},
      {R"({"projects":[],"browserProfiles":[{"id":"x"},{"id":"x"}]})",
       MigrateError{MigrateError::DuplicateId{"browserProfiles", {"x"}}}},
  };
  for (const Case& c : cases) {
    const auto result = run(c.text);
    // The assertion has to stop the test here, since reading error() from a result that holds a
    // document is undefined behaviour.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.want) << c.text << "\n  got reason " << reason_word(result.error());
  }
}

// Counterpart of the refusals: input near the limits of the checks that must still migrate. A
// missing "schemaVersion", 0 and 1 are all taken as version 1 input, and the top-level lists and
// "settings" may be missing or empty.
TEST(MigrateV1, AcceptsWhatTheChecksAllow) {
  const std::string_view accepted[] = {
      R"({"projects":[]})",
      R"({"schemaVersion":0,"projects":[]})",
      R"({"schemaVersion":1,"projects":[],"settings":{}})",
      R"({"projects":[{"id":"p","agents":[]}],"tasks":[],"hosts":[],"browserProfiles":[]})",
      // A repeated key keeps its last value.
      R"({"projects":1,"projects":[]})",
      // Ids are exact bytes: no case folding, no trimming.
      R"({"projects":[{"id":"a","agents":[{"id":"x"},{"id":"X"},{"id":"x "}]},{"id":"A","agents":[]}]})",
  };
  for (std::string_view text : accepted) EXPECT_TRUE(run(text).has_value()) << text;
}

TEST(MigrateV1, EngineIdFormIsCheckedBeforeTheText) {
  const std::string_view bad[] = {
      "0123ABCD-0000-4000-8000-00000000beef",   // upper-case hex
      "0123abcd-0000-4000-8000-00000000bee",    // 35 bytes
      "0123abcd-0000-4000-8000-00000000beef0",  // 37 bytes
      "0123abcd0-000-4000-8000-00000000beef",   // "-" moved
      "0123abcd-0000-4000-8000-00000000beeg",   // not hex
      "",
  };
  for (std::string_view id : bad) {
    // The text is broken as well, so a check of the text before the id would give "unparseable"
    // here instead of BadEngineId.
    const auto result = migrate_v1("not json", {}, id, kNow, false);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), MigrateError{MigrateError::BadEngineId{}}) << id;
  }
  EXPECT_TRUE(migrate_v1(R"({"projects":[]})", {}, "00000000-0000-4000-8000-000000000000", kNow, true));
}

// The word depends on the kind of error and not on its payload: Unparseable with the code
// "notJson" gives "unparseable". These words also appear as reason= in the log line.
TEST(MigrateV1, ReasonWords) {
  EXPECT_EQ(reason_word(unparseable("notJson")), "unparseable");
  EXPECT_EQ(reason_word(MigrateError{MigrateError::AlreadyMigrated{3}}), "alreadyMigrated");
  EXPECT_EQ(reason_word(MigrateError{MigrateError::DuplicateThreadId{{"a"}}}), "duplicateThreadId");
  EXPECT_EQ(reason_word(MigrateError{MigrateError::DuplicateId{"hosts", {"a"}}}), "duplicateId");
  EXPECT_EQ(reason_word(MigrateError{MigrateError::BadEngineId{}}), "badEngineId");
}

// ---- The built document ---------------------------------------------------------

// Two projects with agents, one without anything; local and remote agents;
// project "todos" and "tasks", top-level tasks, a host, a browser profile,
// settings and unknown members at every level.
constexpr std::string_view kWorkspace = R"json({
  "schemaVersion": 1,
  "projects": [
    {"id": "p-web", "name": "Web", "path": "/src/web", "identity": {"dev": 1, "ino": 2}, "available": true,
     "createdAt": 100, "flavor": "x",
     "agents": [
       {"id": "a1", "title": "one", "order": 2, "createdAt": 5, "extraA": 1},
       {"id": "a2", "title": "two", "hostId": "h1", "important": true},
       {"id": "a3", "order": 2.5, "title": "three"}
     ],
     "todos": [{"id": "t1", "text": "do", "order": 1, "important": true}, {"id": "t2", "createdAt": 7}],
     "managedBase": "main", "zeta": null},
    {"id": "p-cli", "path": 42, "agents": [{"id": "b1", "hostId": null, "createdAt": 10}], "tasks": []},
    {"id": "p-bare", "agents": []}
  ],
  "tasks": [{"id": "t0", "projectId": "p-cli", "order": 3}],
  "hosts": [{"id": "h1", "name": "box", "user": "me"}],
  "browserProfiles": [{"id": "bp1", "label": "Default"}],
  "settings": {"theme": "dark", "fontSize": 13},
  "defaults": {"model": "m"},
  "ui": [1]
}
)json";

// sha256 of kWorkspace's bytes.
constexpr std::string_view kWorkspaceSha = "e96e2b5bb63666b1e5f76347f6160192f3cd314e4441dff6a039bb35c5c6f478";

// Counters show the order in which stamps are handed out, which differs from the printed order
// because the maps are printed by ascending key. Projects come first in file order: p-web takes
// 0000 to 0005, its four source fields, then gitIdentity, then the binding, followed by p-cli with
// 0006 and p-bare with 0007. Project tasks follow with 0008 to 000b, then the top-level task,
// host, browser profile and settings, and workspaceExtra closes with 0013. Threads carry no
// stamps. A project's "available" is dropped, and a thread's "order" moves out of its record into
// v1Order.
constexpr std::string_view kWorkspaceStore = R"json({"format":1,"hlcHigh":null,"store":{
 "schemaVersion":1,"engineId":"@eid","revision":0,
 "migratedFrom":{"mode":"import","sha256":"@sha","at":1700000000000,
   "counts":{"projects":3,"threads":4,"localThreads":3,"remoteThreads":1,"tasks":3,"hosts":1,"browserProfiles":1}},
 "catalog":{
  "projects":{
   "p-bare":{"fields":{},"bindings":{"@eid":{"value":{},"hlc":"~0007"}},"deleted":null},
   "p-cli":{"fields":{},"bindings":{"@eid":{"value":{"path":42},"hlc":"~0006"}},"deleted":null},
   "p-web":{"fields":{
      "createdAt":{"value":100,"hlc":"~0001"},
      "extra":{"value":{"flavor":"x","zeta":null},"hlc":"~0003"},
      "gitIdentity":{"value":{"originUrl":"git@x:web","rootCommit":null},"hlc":"~0004"},
      "managedBase":{"value":"main","hlc":"~0002"},
      "name":{"value":"Web","hlc":"~0000"}},
     "bindings":{"@eid":{"value":{"path":"/src/web","identity":{"dev":1,"ino":2}},"hlc":"~0005"}},
     "deleted":null}},
  "tasks":{
   "t0":{"fields":{"order":{"value":3,"hlc":"~000d"},"projectId":{"value":"p-cli","hlc":"~000c"}},
         "deleted":null,"v1Project":null,"v1Index":0},
   "t1":{"fields":{"important":{"value":true,"hlc":"~000a"},"order":{"value":1,"hlc":"~0009"},
                   "text":{"value":"do","hlc":"~0008"}},
         "deleted":null,"v1Project":"p-web","v1Index":0},
   "t2":{"fields":{"createdAt":{"value":7,"hlc":"~000b"}},"deleted":null,"v1Project":"p-web","v1Index":1}},
  "hosts":{"h1":{"fields":{"name":{"value":"box","hlc":"~000e"},"user":{"value":"me","hlc":"~000f"}},"deleted":null}},
  "browserProfiles":{"bp1":{"fields":{"label":{"value":"Default","hlc":"~0010"}},"deleted":null}},
  "settings":{"fields":{"fontSize":{"value":13,"hlc":"~0012"},"theme":{"value":"dark","hlc":"~0011"}}},
  "order":{"projects":{"p-bare":"j","p-cli":"U","p-web":"F"},
           "threads":{"a1":"j","a2":"F","a3":"U","b1":"V"},
           "tasks":{"t0":"U","t1":"j","t2":"F"},
           "hosts":{"h1":"V"},"browserProfiles":{"bp1":"V"}},
  "workspaceExtra":{"value":{"defaults":{"model":"m"},"ui":[1]},"hlc":"~0013"}},
 "threads":{
  "a1":{"projectId":"p-web","owner":{"state":"owned","engineId":"@eid","hostId":null},
        "record":{"id":"a1","title":"one","extraA":1,"createdAt":5},
        "updatedAt":1700000000000,"v1Index":0,"v1Order":2},
  "a2":{"projectId":"p-web","owner":{"state":"pendingHandoff","engineId":null,"hostId":"h1"},
        "record":{"id":"a2","title":"two","hostId":"h1","important":true},
        "updatedAt":1700000000000,"v1Index":1},
  "a3":{"projectId":"p-web","owner":{"state":"owned","engineId":"@eid","hostId":null},
        "record":{"id":"a3","title":"three"},
        "updatedAt":1700000000000,"v1Index":2,"v1Order":2.5},
  "b1":{"projectId":"p-cli","owner":{"state":"owned","engineId":"@eid","hostId":null},
        "record":{"id":"b1","hostId":null,"createdAt":10},
        "updatedAt":1700000000000,"v1Index":0}}}})json";

TEST(MigrateV1, BuildsTheWholeStoreDocument) {
  // Only the first entry should have an effect. "/src/other" belongs to no project, and "42" is
  // there to catch a numeric path being turned into text.
  const GitIdentities by_path = {
      {"/src/web", {.origin_url = "git@x:web", .root_commit = std::nullopt}},
      {"/src/other", {.origin_url = "o", .root_commit = "r"}},
      {"42", {.origin_url = "n", .root_commit = std::nullopt}},
  };
  // The map goes in keyed by path, as the application sent it: "p-web" gets the
  // identity of "/src/web", and the numeric path 42 matches no key "42".
  const auto doc = migrate_v1(kWorkspace, by_path, kEngine, kNow, true);
  ASSERT_TRUE(doc.has_value()) << reason_word(doc.error());
  // Compares the whole encoding byte for byte. Order keys sort ascending into display order:
  // threads of p-web give a2 "F" (important), a3 "U" (2.5), a1 "j" (2), while b1 is alone in its
  // project and gets "V". Tasks of all projects and the top level share one list: t2 "F"
  // (createdAt 7), t0 "U" (order 3), t1 "j" (order 1, its important flag ignored). The digest
  // covers each byte of kWorkspace, including its final line break, so any edit there needs a new
  // kWorkspaceSha.
  EXPECT_EQ(encode_store_bytes(*doc, hlc::Clock{}), expand(std::string(kWorkspaceStore), kWorkspaceSha));
  // In the order projects, threads, local threads, remote threads, tasks, hosts, browser profiles.
  // a2 is the one remote thread, as it alone has a string "hostId".
  EXPECT_EQ(MigrateCounts::of(*doc), (MigrateCounts{3, 4, 3, 1, 3, 1, 1}));

  // The same inputs give the same document; a cut-over only changes the mode.
  const auto again = migrate_v1(kWorkspace, by_path, kEngine, kNow, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migrated_from.at("mode"), "cutover");
  std::string cutover = expand(std::string(kWorkspaceStore), kWorkspaceSha);
  // Runs after expand, so the pattern has to match the compact form, without a space behind the
  // colon.
  replace_all(cutover, R"("mode":"import")", R"("mode":"cutover")");
  EXPECT_EQ(encode_store_bytes(*again, hlc::Clock{}), cutover);
}

// Pins the smallest document. The "order" object keeps empty maps for projects, threads and tasks,
// but has no "hosts" or "browserProfiles" member, unlike the full workspace above where both lists
// have entries.
TEST(MigrateV1, EmptyWorkspaceGivesAnEmptyMigratedDocument) {
  const std::string_view text = R"({"projects":[]})";
  const auto doc = run(text, false);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(encode_store_bytes(*doc, hlc::Clock{}),
            expand(R"({"format":1,"hlcHigh":null,"store":{"schemaVersion":1,"engineId":"@eid","revision":0,
      "migratedFrom":{"mode":"cutover","sha256":"@sha","at":1700000000000,"counts":{"projects":0,"threads":0,
        "localThreads":0,"remoteThreads":0,"tasks":0,"hosts":0,"browserProfiles":0}},
      "catalog":{"projects":{},"tasks":{},"hosts":{},"browserProfiles":{},"settings":{"fields":{}},
        "order":{"projects":{},"threads":{},"tasks":{}}},"threads":{}}})",
                   "46a926de2121dfc5e3e5c1c9430c5ec5235c1f0e5a32277765aab35e6536b8b4"));
}

// The digest is taken over the text as given, not over the parsed JSON. The second case differs
// from the first by one trailing space, which parses to the same value but must give another
// digest.
TEST(MigrateV1, FingerprintIsTheSha256OfTheExactBytes) {
  struct Case {
    std::string text;
    std::string_view sha;
  };
  // Lengths around the 55/56/64-byte padding boundaries of the digest.
  const auto padded = [](std::size_t total) {
    // The opening takes 20 bytes and the closing 2, so padded(55) adds 33 times "x". The total
    // must be at least 22, as the unsigned subtraction would wrap below that.
    std::string text = R"({"projects":[],"p":")";
    text.append(total - text.size() - 2, 'x');
    return text + "\"}";
  };
  // SHA-256 appends one marker byte and an 8-byte length. 55 bytes just fill a 64-byte block (55 +
  // 1 + 8), 56 spill into a second one, and 64 leave a second block made of padding alone.
  const Case cases[] = {
      {R"({"projects":[]})", "46a926de2121dfc5e3e5c1c9430c5ec5235c1f0e5a32277765aab35e6536b8b4"},
      {R"({"projects":[]} )", "222ae67565841a73c4af20aaca906b83625ef72fa2f153d85c0e91159b2cafc5"},
      {padded(55), "32f1ffabe695461d42e9cb35729a295a693f71891375edd9c744bcab98c5350a"},
      {padded(56), "08aac0d7e344e22f98a7ffa769faa4abf81eaf3780feab9c274ddacede417e06"},
      {padded(64), "78a9a051e6b9c223c81cc7b900ba85d6df466387ed36748bf609325f5e7c8ecf"},
      {padded(200), "6972ac6d0f4f094d887c60a242bd85ad8c31eded1c022c63f00cba6df815100e"},
      // Large enough for the digest to be taken beside the parse.
      {padded(1'100'000), "fd4caee11eb156bc3060bb55bfb7ca42a755592dca3f37047c3e8a9e197ee208"},
  };
  for (const Case& c : cases) {
    const auto doc = run(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    // The digest is compared as a C string, so each sha must view a whole string literal that ends
    // in a null byte. The message prints the size because the largest text is over a million
    // bytes.
    EXPECT_EQ(doc->migrated_from.at("sha256"), c.sha.data()) << c.text.size();
  }
}

// Item ids listed in ascending key order.
std::vector<std::string> display_order(std::string_view list_json, bool importance) {
  const json::Value list = parse(list_json);
  std::vector<Item> items;
  for (const json::Value& v : list.get_array()) {
    const auto& id = v.at("id").get_string();
    // An item borrows its id and its object from the parsed list. The list must outlive the items,
    // and the loop must go by reference, since pointers into a copied element would dangle.
    items.push_back(Item{std::string_view(id.data(), id.size()), &v.get_object()});
  }
  // The keys come back in the order of the items, so keys[i] belongs to items[i].
  const auto keys = display_keys(items, importance);
  std::vector<std::size_t> pos(items.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  // Sorts positions rather than items, which keeps keys and items aligned. std::sort does not keep
  // the order of equal elements, so the tie cases below only hold if tied items were given
  // distinct keys.
  std::sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> ids;
  for (std::size_t p : pos) ids.emplace_back(items[p].id);
  return ids;
}

TEST(DisplayKeys, ListsItemsInDisplayOrder) {
  struct Case {
    std::string_view list;
    bool importance;
    std::vector<std::string> want;
  };
  // Higher numbers come first, and "createdAt" stands in for a missing or null "order" on the same
  // scale. An item created at 5 thus ties with items of order 5, and a null order with createdAt
  // 50 goes before order 1. The text "9" as an order puts its item last even though its createdAt
  // is 100.
  const Case cases[] = {
      // Importance beats the highest order; only the boolean true counts.
      {R"([{"id":"a","order":99},{"id":"b","important":true},{"id":"c","important":"true","order":1}])", true,
       {"b", "a", "c"}},
      // Without importance (tasks) the flag is ignored.
      {R"([{"id":"a","order":99},{"id":"b","important":true}])", false, {"a", "b"}},
      // Equal keys in file order, ids not compared; items without a key last, in file order.
      {R"([{"id":"n2"},{"id":"z","order":5},{"id":"n1"},{"id":"b","order":5},{"id":"m","createdAt":5}])", true,
       {"z", "b", "m", "n2", "n1"}},
      // The same for tasks.
      {R"([{"id":"t9","createdAt":7},{"id":"t1","createdAt":7},{"id":"t5","createdAt":8},{"id":"t0","createdAt":7}])",
       false, {"t5", "t9", "t1", "t0"}},
      // Importance still goes first among equal keys.
      {R"([{"id":"c","createdAt":7},{"id":"b","createdAt":7},{"id":"a","createdAt":7,"important":true}])", true,
       {"a", "c", "b"}},
      // An "order" that is not a number or null means no key, whatever "createdAt" says;
      // a null "order" falls back to "createdAt".
      {R"([{"id":"s","order":"9","createdAt":100},{"id":"n","order":null,"createdAt":50},{"id":"o","order":1}])",
       true, {"n", "o", "s"}},
      // Integers and fractions compare as numbers; negatives below zero; +0.0 above -0.0.
      {R"([{"id":"a","order":-1},{"id":"b","order":2.5},{"id":"c","order":3},{"id":"d","order":-0.0},
           {"id":"e","order":0.0},{"id":"f","order":-1e300}])",
       false, {"c", "b", "e", "d", "a", "f"}},
  };
  for (const Case& c : cases) EXPECT_EQ(display_order(c.list, c.importance), c.want) << c.list;
}

TEST(MigrateV1, ProjectTasksFromTodosOrTasksAreTheSame) {
  const auto with = [](std::string_view name) {
    return std::string(R"({"projects":[{"id":"p","agents":[],")") + std::string(name) +
           R"(":[{"id":"t","order":1}]}]})";
  };
  const auto a = run(with("todos"));
  const auto b = run(with("tasks"));
  ASSERT_TRUE(a && b);
  // Only the catalogs are compared. The two texts differ in the member name, so the recorded
  // digests, and with them the whole documents, differ.
  EXPECT_EQ(doc_to_value(*a).at("catalog"), doc_to_value(*b).at("catalog"));
  // The task lives in the workspace-wide task map, and v1Project keeps the project whose list it
  // came from.
  EXPECT_EQ(a->catalog.tasks.at("t").extra.at("v1Project"), "p");
}

// The type of "hostId" decides the owner, not its content. An empty string still makes the thread
// remote and waiting for handoff, while the number 1 leaves it owned by this engine, which gives
// one local and one remote thread in the counts.
TEST(MigrateV1, RemoteOwnerForAnyStringHostIdIncludingEmpty) {
  const auto doc = run(R"({"projects":[{"id":"p","agents":[{"id":"a","hostId":""},{"id":"b","hostId":1}]}]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->threads.at("a").owner.state, "pendingHandoff");
  // The empty host id must stay a present value. Turning it into nullopt would make it look like a
  // thread without a host.
  EXPECT_EQ(doc->threads.at("a").owner.host_id, std::optional<std::string>(""));
  EXPECT_EQ(doc->threads.at("a").owner.engine_id, std::nullopt);
  EXPECT_EQ(doc->threads.at("b").owner.state, "owned");
  EXPECT_EQ(doc->threads.at("b").owner.engine_id, std::optional<std::string>(kEngine));
  EXPECT_EQ(MigrateCounts::of(*doc), (MigrateCounts{1, 2, 1, 1, 0, 0, 0}));
}

TEST(MigrateV1, StampsMoveToTheNextMillisecondAfter65536) {
  std::string text = R"({"projects":[],"settings":{)";
  // Makes 65537 settings, k0 to k65536, one more than a four-digit hex counter can number. Each
  // takes one stamp, and the empty project list takes none, so k0 starts at 0000.
  for (int i = 0; i <= 65536; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}}";
  const auto doc = run(text);
  ASSERT_TRUE(doc.has_value());
  const auto& fields = doc->catalog.settings.fields;
  // Stamps follow the written order, not the byte order of the names, in which "k10" would come
  // before "k2". k65535 therefore gets ffff, and k65536 moves the time on by one millisecond and
  // restarts the counter at 0000.
  EXPECT_EQ(fields.at("k0").hlc, "1700000000000-0000-0123abcd");
  EXPECT_EQ(fields.at("k1").hlc, "1700000000000-0001-0123abcd");
  EXPECT_EQ(fields.at("k65535").hlc, "1700000000000-ffff-0123abcd");
  EXPECT_EQ(fields.at("k65536").hlc, "1700000000001-0000-0123abcd");
}

TEST(WorkspacesEquivalent, NormalisesWhatTheExportWritesDifferently) {
  const json::Value source = parse(R"({"projects":[{"id":"p","available":false,"agents":[],"todos":[{"id":"t"}]},
                                                  {"id":"q","agents":[]}],"x":{"b":1,"a":2}})");
  const json::Value exported = parse(R"({"schemaVersion":1,"projects":[{"tasks":[{"id":"t"}],"agents":[],"id":"p"},
      {"id":"q","agents":[],"tasks":[]}],"tasks":[],"hosts":[],"browserProfiles":[],"x":{"a":2,"b":1}})");
  // Checked both ways round, so that neither side alone is normalised.
  EXPECT_TRUE(workspaces_equivalent(source, exported));
  EXPECT_TRUE(workspaces_equivalent(exported, source));

  // Each row is equivalent to the source apart from one difference that must count: 2.0 for 2,
  // swapped projects, or a top-level "available".
  const std::string_view different[] = {
      // An integer never equals a number written with a fraction.
      R"({"schemaVersion":1,"projects":[{"tasks":[{"id":"t"}],"agents":[],"id":"p"},
          {"id":"q","agents":[],"tasks":[]}],"tasks":[],"hosts":[],"browserProfiles":[],"x":{"a":2.0,"b":1}})",
      // Array order counts; a top-level member is not dropped like a project's "available".
      R"({"projects":[{"id":"q","agents":[]},{"id":"p","agents":[],"tasks":[{"id":"t"}]}],"x":{"b":1,"a":2}})",
      R"({"projects":[{"id":"p","agents":[],"tasks":[{"id":"t"}]},{"id":"q","agents":[]}],"x":{"b":1,"a":2},
          "available":true})",
  };
  for (std::string_view text : different) EXPECT_FALSE(workspaces_equivalent(source, parse(text))) << text;
}

// ---- Identities, counts and the log line ---------------------------------------

TEST(IdentitiesByProject, RekeysByProjectIdThroughTheExactPath) {
  // The two identities have no part in common, so handing out the wrong one cannot pass unnoticed.
  const protocol::GitIdentity web{.origin_url = "u", .root_commit = std::nullopt};
  const protocol::GitIdentity other{.origin_url = std::nullopt, .root_commit = "c"};
  const GitIdentities by_path = {{"/w", web}, {"/o", other}};
  struct Case {
    std::string_view text;
    std::map<std::string, protocol::GitIdentity> want;
  };
  // This lookup is laxer than the migration: broken text or a "projects" that is no list gives an
  // empty result instead of an error, and projects without "agents" are still read. Paths match
  // byte for byte, so "/w/" does not find "/w".
  const Case cases[] = {
      {"not json", {}},
      {R"({"projects":{}})", {}},
      {R"({"projects":[{"id":"p","path":"/w"},{"id":"q","path":"/w/"},{"id":"r","path":"/o"}]})",
       {{"p", web}, {"r", other}}},
      // Ids and paths must both be strings; entries that are not objects are passed over.
      {R"({"projects":[1,{"id":"p"},{"id":2,"path":"/w"},{"id":"q","path":["/w"]},{"id":"s","path":"/o"}]})",
       {{"s", other}}},
      // A later project with the same id replaces the earlier.
      {R"({"projects":[{"id":"p","path":"/w"},{"id":"p","path":"/o"}]})", {{"p", other}}},
  };
  for (const Case& c : cases) EXPECT_EQ(identities_by_project(c.text, by_path).by_id, c.want) << c.text;
  // A project whose path has no known identity gets no entry at all, not an empty one.
  EXPECT_TRUE(identities_by_project(R"({"projects":[{"id":"p","path":"/w"}]})", {}).by_id.empty());
}

// Only project "a" may receive an identity. The others each miss for a different reason: "c" has a
// numeric path, "d" has no path though its id is a key, "e" has a trailing slash, and the project
// with id "/a" has another path.
TEST(MigrateV1, GitIdentityIsTheOneOfTheProjectsExactPath) {
  // Project ids that are also keys of the map must not be mistaken for paths.
  const std::string_view text =
      R"({"projects":[{"id":"a","path":"/a","agents":[]},{"id":"b","path":"/b","agents":[]},)"
      R"({"id":"c","path":3,"agents":[]},{"id":"d","agents":[]},{"id":"e","path":"/a/","agents":[]},)"
      R"({"id":"/a","path":"/x","agents":[]}]})";
  // "/b" does match project "b", but with neither part known there is nothing to record, so the
  // field is left out.
  const GitIdentities by_path = {
      {"/a", {.origin_url = std::nullopt, .root_commit = "abc"}},
      {"/b", {.origin_url = std::nullopt, .root_commit = std::nullopt}},
      {"3", {.origin_url = "u", .root_commit = "r"}},
      {"d", {.origin_url = "u", .root_commit = "r"}},
  };
  // The lookup must not depend on the mode, so import and cut-over are both run.
  for (const bool imported : {false, true}) {
    const auto doc = migrate_v1(text, by_path, kEngine, kNow, imported);
    ASSERT_TRUE(doc.has_value());
    const auto& projects = doc->catalog.projects;
    // Once one part is known the field is written with both members, the unknown one as null.
    EXPECT_EQ(projects.at("a").fields.at("gitIdentity").value, parse(R"({"originUrl":null,"rootCommit":"abc"})"));
    for (const char* id : {"b", "c", "d", "e", "/a"}) {
      EXPECT_FALSE(projects.at(id).fields.contains("gitIdentity")) << id;
    }
  }
}

// Counts are accepted as an object with named members or as a list of exactly seven integers in
// the order of the struct. A missing, negative, fractional or textual count gives nullopt for the
// whole set rather than a partly filled result.
TEST(MigrateCountsOf, ReadsTheRecordedCounts) {
  struct Case {
    std::string_view migrated_from;
    std::optional<MigrateCounts> want;
  };
  // Seven different values, so that two swapped members would show.
  const MigrateCounts seven{1, 2, 3, 4, 5, 6, 7};
  const Case cases[] = {
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {R"({"mode":"import"})", std::nullopt},
      {R"({"counts":{"projects":1,"threads":2,"localThreads":3,"remoteThreads":4,"tasks":5,"hosts":6,
           "browserProfiles":7}})",
       seven},
      // Any member order; unknown keys ignored.
      {R"({"counts":{"browserProfiles":7,"x":-1,"hosts":6,"tasks":5,"remoteThreads":4,"localThreads":3,
           "threads":2,"projects":1}})",
       seven},
      {R"({"counts":{"projects":1,"threads":2,"localThreads":3,"remoteThreads":4,"tasks":5,"hosts":6}})",
       std::nullopt},
      {R"({"counts":{"projects":1,"threads":2,"localThreads":3,"remoteThreads":4,"tasks":5,"hosts":6,
           "browserProfiles":-7}})",
       std::nullopt},
      {R"({"counts":{"projects":1.0,"threads":2,"localThreads":3,"remoteThreads":4,"tasks":5,"hosts":6,
           "browserProfiles":7}})",
       std::nullopt},
      {R"({"counts":[1,2,3,4,5,6,7]})", seven},
      {R"({"counts":[1,2,3,4,5,6]})", std::nullopt},
      {R"({"counts":[1,2,3,4,5,6,7,8]})", std::nullopt},
      {R"({"counts":[1,2,3,4,5,6,"7"]})", std::nullopt},
      {R"({"counts":"1234567"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The document itself stays empty, so getting 1 to 7 back proves that the counts are read from
    // migrated_from and not recounted from the contents.
    StoreDoc doc = StoreDoc::empty(kEngine);
    doc.migrated_from = parse(c.migrated_from);
    EXPECT_EQ(MigrateCounts::of(doc), c.want) << c.migrated_from;
  }
}

TEST(MigrateV1Logged, LogsOneLinePerRunAndReturnsTheResultUnchanged) {
  // Must exist before the runs below, as it collects the lines they log.
  testing_support::LogCapture log;

  const auto ok = migrate_v1_logged(kWorkspace, {}, kEngine, kNow, true, "import");
  const auto refused = migrate_v1_logged(R"({"projects":[{"id":"p"}]})", {}, kEngine, kNow, false, "cutover");
  // The last argument is the word logged as mode=, independent of the flag before it: "dryRun" is
  // logged although the flag says import.
  const auto bad_id = migrate_v1_logged(R"({"projects":[]})", {}, "x", kNow, true, "dryRun");
  // Taken before the checks, which call migrate_v1 again, so that the list holds just what the
  // three logged runs wrote.
  const auto lines = log.lines();

  ASSERT_TRUE(ok.has_value());
  // The logged variant must return the same document as the plain one, down to the encoded bytes.
  EXPECT_EQ(encode_store_bytes(*ok, hlc::Clock{}),
            encode_store_bytes(*migrate_v1(kWorkspace, {}, kEngine, kNow, true), hlc::Clock{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), unparseable("noAgents"));

  ASSERT_EQ(lines.size(), 3u);
  // MatchesRegex has to match the whole line, so extra text before or after fails. Brackets and
  // dots are escaped to stand for themselves, and the time and took_ms are matched by shape
  // because they change from run to run.
  const std::string ts = R"(\[vantory\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )";
  EXPECT_THAT(lines[0], testing::MatchesRegex(
                            ts + "INFO corrald\\.store_migrate mode=import outcome=ok reason=- projects=3 threads=4 "
                                 "took_ms=[0-9]+"));
  // A refused run is logged as a warning and has no document to count, so projects and threads are
  // written as "-". The reason is the word for the kind of error, not the code "noAgents".
  EXPECT_THAT(lines[1], testing::MatchesRegex(ts +
                                              "WARN corrald\\.store_migrate mode=cutover outcome=refused "
                                              "reason=unparseable projects=- threads=- took_ms=[0-9]+"));
  EXPECT_THAT(lines[2], testing::MatchesRegex(ts +
                                              "WARN corrald\\.store_migrate mode=dryRun outcome=refused "
                                              "reason=badEngineId projects=- threads=- took_ms=[0-9]+"));
}

}  // namespace
}  // namespace store::migrate
