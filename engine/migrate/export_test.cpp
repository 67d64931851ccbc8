/*
 * Checks the export in two ways. Small documents written out in place are exported and compared
 * with the expected workspace and list of losses, and the sorting functions are called directly
 * with ids picked to hit each rule. The fixture tests then use files on disk: the workspace
 * fixture must survive its codec unchanged, migrating it must give the golden store file, and a
 * migrated and exported workspace must load back equal to the one it came from. An environment
 * variable makes two of these tests rewrite their files before comparing.
 */
#include "engine/migrate/export.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/migrate/testdata/store_docs.hpp"
#include "engine/store_core/codec.hpp"
#include "testing/files.hpp"

namespace store::exporting {
namespace export_tests {
namespace {

using test_docs::compact_json;
using test_docs::compact_text;
using test_docs::doc_of;

struct ExportCase {
  std::string_view what;
  std::string_view doc;   // parts of the "store" object
  std::string_view want;  // the exported workspace
  // Compared in order and as a whole, so an unexpected loss fails a case as much as a missing one.
  std::vector<std::string> lost;
};

TEST(ExportV1, BuildsTheVersion1FormAndNamesWhatItCannotPlace) {
  // In the row on tasks, t1, t2 and t3 share index 0, so keys put t3 before t2 and keyless t1
  // last; t4 and t5 have no index and follow. t1 goes to "p" by its v1Project despite its
  // projectId, t2 goes to "q" by its projectId, and t3 goes to the top level because its v1Project
  // is null. In the row on thread order, "neg" and "frac" count as having no index and are placed
  // by their keys "5" and "6", after "none" with "0V".
  const ExportCase cases[] = {
      {"an empty document", "{}", R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[],"browserProfiles":[]})",
       {}},
      {"project members in their fixed order; gitIdentity never, extra's members last unless present",
       R"({"catalog":{"projects":{"p":{
            "fields":{"zz":1,"name":"P","gitIdentity":{"originUrl":"u"},"createdAt":5,
                      "extra":{"id":"other","flavor":"x","createdAt":0}},
            "bindings":{"@E":{"identity":{"dev":1},"path":"/p"},"@O":{"path":"/elsewhere"}}}}}})",
       R"({"schemaVersion":1,"projects":[{"id":"p","name":"P","path":"/p","agents":[],"createdAt":5,"zz":1,
            "tasks":[],"identity":{"dev":1},"flavor":"x"}],"tasks":[],"hosts":[],"browserProfiles":[]})",
       {}},
      {"a tombstoned project is neither exported nor lost; a null path still exports",
       R"({"catalog":{"projects":{
            "gone":{"bindings":{"@E":{"path":"/g"}},"deleted":{"hlc":"h"}},
            "nul":{"bindings":{"@E":{"path":null}}}}},
          "threads":{"t":{"projectId":"gone"}}})",
       R"({"schemaVersion":1,"projects":[{"id":"nul","path":null,"agents":[],"tasks":[]}],"tasks":[],"hosts":[],
           "browserProfiles":[]})",
       {"thread:t"}},
      {"a project bound only elsewhere, or without a path, is lost with its threads; its tasks go top-level",
       R"({"catalog":{"projects":{
            "b":{"bindings":{"@E":{"identity":1}}},
            "a":{"bindings":{"@O":{"path":"/a"}}},
            "c":{"bindings":{"@E":"/c"}}},
          "tasks":{"t1":{"fields":{"title":"x"},"v1Project":"a"}}},
          "threads":{"x2":{"projectId":"a"},"x1":{"projectId":"b"},"x3":{"projectId":"nowhere"}}})",
       R"({"schemaVersion":1,"projects":[],"tasks":[{"id":"t1","title":"x"}],"hosts":[],"browserProfiles":[]})",
       {"project:a", "project:b", "project:c", "thread:x1", "thread:x2", "thread:x3"}},
      {"agents: the record, then id, the owner's host and the version-1 order where the record lacks them",
       R"({"catalog":{"projects":{"p":{"bindings":{"@E":{"path":"/p"}}}}},
          "threads":{
            "a":{"projectId":"p","record":{"title":"no id"},"v1Index":0,"v1Order":2.5},
            "b":{"projectId":"p","record":{"id":"own","hostId":7,"n":1},"v1Index":1,
                 "owner":{"state":"pendingHandoff","engineId":null,"hostId":"h1"}},
            "c":{"projectId":"p","record":{"id":"c"},"v1Index":2,
                 "owner":{"state":"owned","engineId":"@O","hostId":"h2"}},
            "d":{"projectId":"p","record":{"id":"d","hostId":"mine"},"v1Index":3,
                 "owner":{"state":"remote","engineId":null,"hostId":"h3"}}}})",
       R"({"schemaVersion":1,"projects":[{"id":"p","path":"/p","agents":[
            {"title":"no id","id":"a","order":2.5},
            {"id":"own","hostId":"h1","n":1},
            {"id":"c"},
            {"id":"d","hostId":"mine"}],"tasks":[]}],"tasks":[],"hosts":[],"browserProfiles":[]})",
       {}},
      {"threads by v1Index first (unusable ones as none), then key, then id",
       R"({"catalog":{"projects":{"p":{"bindings":{"@E":{"path":"/p"}}}},
                      "order":{"threads":{"i2":"1","i0":"9","none":"0V","neg":"5","frac":"6","big":"7"}}},
          "threads":{"i2":{"projectId":"p","v1Index":2},"i0":{"projectId":"p","v1Index":0},
                     "none":{"projectId":"p"},"neg":{"projectId":"p","v1Index":-1},
                     "frac":{"projectId":"p","v1Index":1.5},"big":{"projectId":"p","v1Index":18446744073709551615},
                     "nokey":{"projectId":"p"}}})",
       R"({"schemaVersion":1,"projects":[{"id":"p","path":"/p","agents":[{"id":"i0"},{"id":"i2"},{"id":"big"},
            {"id":"none"},{"id":"neg"},{"id":"frac"},{"id":"nokey"}],"tasks":[]}],
           "tasks":[],"hosts":[],"browserProfiles":[]})",
       {}},
      {"tasks: v1Project decides over projectId; equal v1Index by key then id; tombstones left out",
       R"({"catalog":{"projects":{"p":{"bindings":{"@E":{"path":"/p"}}},"q":{"bindings":{"@E":{"path":"/q"}}}},
          "tasks":{
            "t1":{"fields":{"projectId":"q"},"v1Project":"p","v1Index":0},
            "t2":{"fields":{"projectId":"q"},"v1Index":0},
            "t3":{"fields":{"projectId":"q"},"v1Project":null,"v1Index":0},
            "t4":{"fields":{"projectId":5}},
            "t5":{"fields":{"x":null},"v1Project":7},
            "t6":{"fields":{"projectId":"p"},"deleted":{"hlc":"h"}}},
          "order":{"projects":{"p":"1","q":"2"},"tasks":{"t3":"1","t2":"2"}}}})",
       R"({"schemaVersion":1,"projects":[
            {"id":"p","path":"/p","agents":[],"tasks":[{"id":"t1","projectId":"q"}]},
            {"id":"q","path":"/q","agents":[],"tasks":[{"id":"t2","projectId":"q"}]}],
           "tasks":[{"id":"t3","projectId":"q"},{"id":"t4","projectId":5},{"id":"t5","x":null}],
           "hosts":[],"browserProfiles":[]})",
       {}},
      {"projects, hosts and profiles: keyed by key, then the keyless by id; settings by name; workspace extras",
       R"({"catalog":{
            "projects":{"z":{"bindings":{"@E":{"path":"/z"}}},"m":{"bindings":{"@E":{"path":"/m"}}},
                        "a":{"bindings":{"@E":{"path":"/a"}}},"k":{"bindings":{"@E":{"path":"/k"}}}},
            "hosts":{"h2":{"fields":{"alias":"b"}},"h1":{"fields":{"alias":"a"}},"h3":{"deleted":{"hlc":"h"}}},
            "browserProfiles":{"b2":{},"b1":{}},
            "settings":{"fields":{"theme":"dark","model":"m"}},
            "order":{"projects":{"z":"1","m":"1","k":"2"},"hosts":{"h2":"V"},"browserProfiles":{"b2":"V"}},
            "workspaceExtra":{"value":{"defaults":{"x":1},"gone":null,"hosts":"not again"},"hlc":"h"}}})",
       R"({"schemaVersion":1,"projects":[
            {"id":"m","path":"/m","agents":[],"tasks":[]},{"id":"z","path":"/z","agents":[],"tasks":[]},
            {"id":"k","path":"/k","agents":[],"tasks":[]},{"id":"a","path":"/a","agents":[],"tasks":[]}],
           "tasks":[],"hosts":[{"id":"h2","alias":"b"},{"id":"h1","alias":"a"}],
           "settings":{"model":"m","theme":"dark"},"browserProfiles":[{"id":"b2"},{"id":"b1"}],
           "defaults":{"x":1}})",
       {}},
  };
  for (const ExportCase& c : cases) {
    const Exported got = export_v1(doc_of(c.doc));
    // The expected text is wrapped over several lines for reading; compact_json brings it to the
    // form that compact_text gives.
    EXPECT_EQ(compact_text(got.workspace), compact_json(c.want)) << c.what;
    // Projects come before threads, each group sorted: the row with three unplaced projects
    // expects a, b, c and then x1, x2, x3, although the document lists them otherwise.
    EXPECT_EQ(got.lost, c.lost) << c.what;
  }
}

TEST(ExportOrders, SortRulesOfThePlainAndTheVersion1Lists) {
  // k1 and k3 share the key "A", so their ids decide between them; k2 follows with "B". The ids
  // "a" and "z" have no key and come last, although "a" is the smallest id.
  const Map<std::string> order = {{"k1", "A"}, {"k2", "B"}, {"k3", "A"}};
  EXPECT_EQ(ordered({"z", "k2", "a", "k3", "k1"}, order),
            (std::vector<std::string_view>{"k1", "k3", "k2", "a", "z"}));

  // One value for each way of being unusable: negative, fractional, and a string that merely looks
  // like a number.
  const json::Value two(2), zero(0), minus(-1), half(1.5), text("1");
  // Stores pointers to the values above, which therefore have to be declared first and stay in
  // scope.
  const std::map<std::string_view, const json::Value*> index = {
      {"two", &two}, {"zero", &zero}, {"minus", &minus}, {"half", &half}, {"text", &text}, {"k2", &zero}};
  // "k1" is not in the table and gets null, the case of an item without an index.
  const V1IndexOf lookup = [&](std::string_view id) -> const json::Value* {
    const auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
  };
  // k2 and zero both have index 0, and k2 goes first because it has a key. two follows with index
  // 2. Among the rest k1 leads by its key, then half, minus and text by id: an unusable index is
  // neither an error nor a reason to drop the item.
  EXPECT_EQ(in_v1_order({"text", "two", "k1", "half", "zero", "minus", "k2"}, order, lookup),
            (std::vector<std::string_view>{"k2", "zero", "two", "k1", "half", "minus", "text"}));
}

// ---- Fixtures written by the application's workspace codec -------------------

constexpr std::string_view kGoldenEngine = "5a0c3f1e-9d2b-4c7a-8e6f-0b1d2c3e4f5a";
// Passed in where the migration needs the current time, so that the golden file comes out the same
// on each run.
constexpr std::uint64_t kGoldenNow = 1'750'000'000'000;

std::filesystem::path testdata(std::string_view name) { return std::filesystem::path(VANTORY_MIGRATE_TESTDATA) / name; }

// VANTORY_UPDATE_GOLDEN=1 rewrites the checked-in files from what the code gives.
bool updating_golden() {
  // Null when the variable is not set; this has to be tested first, as a string_view must not be
  // built from a null pointer. A value other than exactly "1" leaves the files alone.
  const char* v = std::getenv("VANTORY_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// Gets the digest from the system's sha256sum command, so the expected value does not come from
// the code under test. Returns an empty text when the command cannot be started, and a shorter one
// than 64 characters when it prints less; the caller checks the length.
std::string sha256sum_of(const std::filesystem::path& file) {
  // The quotes keep a path with spaces together as one argument of the shell command.
  const std::string command = "sha256sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[128] = {};
  // Reads at most 127 bytes. The digest comes first in the output, so it does not matter if a long
  // file name after it is cut off.
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  // Keeps the 64 hex digits of the 32-byte digest and drops the file name that follows them.
  return std::string(buffer, std::min<std::size_t>(n, 64));
}

// Decoding and encoding must give the file back byte for byte. A fixture edited by hand into
// another layout fails here, before it can confuse the tests that build on it.
TEST(MigrateFixture, TheWorkspaceFixtureIsWrittenByTheCodec) {
  const std::string text = testing_support::slurp(testdata("workspace.v1.json"));
  auto decoded = workspace_codec::decode(text);
  // Fatal, since the decoded value is dereferenced next; the error is read for the message only
  // when decoding failed.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  auto encoded = workspace_codec::encode(*decoded);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  if (updating_golden()) testing_support::spill(testdata("workspace.v1.json"), *encoded);
  // Compares with the text read before any rewriting, so a run that changes the file still fails
  // and the next one passes.
  EXPECT_EQ(*encoded, text);
}

TEST(MigrateFixture, FixedEngineAndTimeGiveTheGoldenStoreFile) {
  const std::string text = testing_support::slurp(testdata("workspace.v1.json"));
  // Keyed by project path. The second entry has no root commit, so the golden file covers an
  // identity that is known only in part.
  const migrate::GitIdentities identities = {
      {"/home/u/src/web", {.origin_url = "git@example.com:u/web.git", .root_commit = "a1b2c3"}},
      {"/home/u/src/other", {.origin_url = "git@example.com:u/other.git", .root_commit = std::nullopt}}};
  const auto doc = migrate::migrate_v1(text, identities, kGoldenEngine, kGoldenNow, false);
  ASSERT_TRUE(doc.has_value()) << migrate::reason_word(doc.error());
  // The clock has to see the stamps of the document before it is handed to the encoder together
  // with it, or the bytes would be made with a clock that knows nothing of them.
  hlc::Clock clock{std::nullopt, hlc::node_of(kGoldenEngine)};
  for (std::string_view stamp : doc->catalog.stamps()) {
    // A stamp that cannot be parsed is passed over and leaves the clock as it was.
    if (auto parsed = hlc::parse_stamp(stamp)) hlc::observe(clock, *parsed);
  }
  const std::string bytes = encode_store_bytes(*doc, clock);
  // Written before the comparison reads the file, so in an updating run the comparison sees the
  // new bytes, unlike in the fixture test above.
  if (updating_golden()) testing_support::spill(testdata("golden.store.json"), bytes);
  EXPECT_EQ(bytes, testing_support::slurp(testdata("golden.store.json")));

  // The digest is taken of the file on disk, the same bytes that were read as the input. It shows
  // that the migration records the sum of the source as it was, not of a form encoded again.
  const std::string sum = sha256sum_of(testdata("workspace.v1.json"));
  // Stops here when the command is missing or failed, so that the comparison below does not blame
  // the migration.
  ASSERT_EQ(sum.size(), 64u);
  EXPECT_EQ(doc->migrated_from.at("sha256"), sum.c_str());
}

// Records as the codec reads them, with "available" as the export leaves it
// (absent, so the reader's default): the one member the migration drops.
json::Value records_without_available(workspace::Workspace ws) {
  // Set to one value on both sides of the comparison, so that a difference in this member alone
  // does not count. The workspace is taken by value, and the callers move theirs in.
  for (workspace::Project& p : ws.projects) p.available = true;
  auto value = ws.to_value();
  // Reports a failure without leaving the function, since the fatal form cannot be used where a
  // value is returned. The null value below then stands for the missing result.
  EXPECT_TRUE(value.has_value());
  return value ? std::move(*value) : json::Value();
}

// Follows each file through the whole chain: decode, encode, migrate, export, decode again. The
// result is judged twice, once as JSON and once as records of the codec, because the next reader
// of an exported file is that codec.
TEST(MigrateRoundTrip, CodecWrittenFilesMigrateExportAndLoadBackEqual) {
  const std::filesystem::path sources[] = {
      testdata("workspace.v1.json"),
      testdata("../../../agents-plugin/workspace_store/workspace_codec/testdata/own_build.json"),
  };
  for (const auto& source : sources) {
    auto original = workspace_codec::decode(testing_support::slurp(source));
    ASSERT_TRUE(original.has_value()) << source << ": " << original.error().to_string();
    // Encoded afresh, so that the migration starts from what the codec writes today and not from
    // the layout of the file on disk.
    const auto text = workspace_codec::encode(*original);
    ASSERT_TRUE(text.has_value()) << source;

    const auto doc = migrate::migrate_v1(*text, {}, kGoldenEngine, kGoldenNow, true);
    ASSERT_TRUE(doc.has_value()) << source << ": " << migrate::reason_word(doc.error());
    const Exported exported = export_v1(*doc);
    // A complete export is part of the promise: a project or thread that had to be left out would
    // be named here.
    EXPECT_TRUE(exported.lost.empty()) << source;
    EXPECT_TRUE(migrate::workspaces_equivalent(test_docs::parse_json(*text), exported.workspace))
        << source << "\n" << *text << "\n" << compact_text(exported.workspace);

    // Goes through text rather than handing over the object, so the export must also be acceptable
    // to the decoder.
    auto back = workspace_codec::decode(compact_text(exported.workspace));
    ASSERT_TRUE(back.has_value()) << source << ": " << back.error().to_string();
    // The last use of both workspaces, so they can be moved from; the encoded text above is a
    // string of its own.
    EXPECT_EQ(records_without_available(std::move(*back)), records_without_available(std::move(*original)))
        << source;
  }
}

}  // namespace
}  // namespace export_tests
}  // namespace store::exporting
