// The cleanup markers as the store keeps them: each change made under the
// store's write lock and saved, then the "cleanupMarkers" setting read back
// from the bytes of agents.json in a HOME of the test's own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/clear_marker.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"

namespace cleanup {
namespace {

using store_testing::Home;
using store_testing::Instance;

// Text without added whitespace, members in their stored order, so the rows below can compare
// whole strings.
std::string compact(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.value(v);
  return out;
}

// The project and the inherited operations stay empty and each root has its flag false; the
// expected text from stored() has no members for these.
CleanupMarker marker(std::string op, std::vector<std::string> roots, Phase phase = Phase::deleting,
                     std::string host = "local") {
  CleanupMarker m{"inst", std::move(op), phase, Footprint{std::move(host), {}, std::nullopt, {}}, {}};
  for (auto& r : roots) m.footprint.roots.push_back(Root{std::move(r), false});
  return m;
}

// The saved form of marker(op, {root}) with the default phase and host, byte for byte, so the
// member order matters. Both arguments go in unescaped: use text without quotes or backslashes.
std::string stored(std::string_view op, std::string_view root) {
  return std::string(R"({"ownerInstance":"inst","operationId":")") + std::string(op) +
         R"(","phase":"deleting","footprint":{"host":"local","roots":[{"path":")" + std::string(root) + R"("}]}})";
}

// The "cleanupMarkers" setting in the file's bytes, compact; none when absent.
std::optional<std::string> markers_in_file(const Home& home) {
  const auto text = store_testing::slurp(home.primary());
  // The bracketed texts keep a missing or broken file apart from an absent setting; with nullopt
  // here, a row that expects the setting to be gone would pass without any file.
  if (!text) return "<no file>";
  const auto doc = json::parse_value(*text);
  if (!doc || !doc->is_object()) return "<unreadable>";
  const auto* settings = doc->get_object().if_contains("settings");
  if (!settings || !settings->is_object()) return std::nullopt;
  const auto* markers = settings->get_object().if_contains(kMarkersSetting);
  if (!markers) return std::nullopt;
  return compact(*markers);
}

// One change of the settings under the store's lock, saved.
void change(Instance& app, const std::function<void(Settings&)>& edit) {
  // A failed ASSERT leaves only this helper, and the test goes on with its own checks. The guard
  // is held until the helper returns, so `edit` must not take the store's lock itself.
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  auto guard = handle->lock_for_write();
  ASSERT_TRUE(guard) << guard.error().text();
  // The edit works on the guard's own workspace, and the save below writes that same record.
  edit(guard->workspace().settings.extra);
  auto saved = store::save(*guard);
  ASSERT_TRUE(saved) << saved.error().text();
}

// The workspace file with "cleanupMarkers" set to `markers` (JSON text; none: absent).
void start_with(const Home& home, std::optional<std::string_view> markers) {
  workspace::Workspace ws = store_testing::sample(1);
  if (markers) {
    // Parsed rather than pasted in, so the setting may hold any JSON value, such as the string
    // "junk" or an empty object. Text that does not parse stops the helper before the file is
    // written.
    auto v = json::parse_value(*markers);
    ASSERT_TRUE(v);
    ws.settings.extra.insert_or_assign(std::string(kMarkersSetting), std::move(*v));
  }
  store_testing::write_workspace(home, ws);
}

// Each row starts from a fresh file, makes one edit through the store and compares the setting's
// exact text, so the order of the entries is checked along with their content.
TEST(CleanupMarkersStore, WritesAndRemovalsAsSavedInAgentsJson) {
  const std::string a = stored("A", "/a"), b = stored("B", "/b"), c = stored("C", "/c");
  struct Row {
    const char* name;
    std::optional<std::string> before;  // the setting's JSON text (none: absent)
    std::function<void(Settings&)> edit;
    std::optional<std::string> after;  // none: the setting is gone
  };
  const Row rows[] = {
      {"a first marker", std::nullopt, [](Settings& s) { write_marker(s, "local:/a", marker("A", {"/a"})); },
       "{\"local:/a\":" + a + "}"},
      {"equal first roots share a key", std::nullopt,
       [](Settings& s) {
         // The key comes from the host and the first root alone: {"/a", "/x"} and {"/a"} both give
         // "local:/a". The second write therefore replaces the first, and only operation B is
         // left.
         const CleanupMarker first = marker("A", {"/a", "/x"});
         const CleanupMarker second = marker("B", {"/a"});
         EXPECT_EQ(marker_key(first.footprint), marker_key(second.footprint));
         write_marker(s, marker_key(first.footprint), first);
         write_marker(s, marker_key(second.footprint), second);
       },
       "{\"local:/a\":" + stored("B", "/a") + "}"},
      {"a string under the setting is replaced", R"("junk")",
       [](Settings& s) { write_marker(s, "local:/a", marker("A", {"/a"})); }, "{\"local:/a\":" + a + "}"},
      {"a known key keeps its place", "{\"local:/a\":" + a + ",\"local:/b\":" + b + "}",
       [](Settings& s) { write_marker(s, "local:/a", marker("C", {"/c"})); },
       "{\"local:/a\":" + c + ",\"local:/b\":" + b + "}"},
      {"removing the last marker drops the setting", "{\"local:/a\":" + a + "}",
       [](Settings& s) { remove_marker(s, "local:/a"); }, std::nullopt},
      {"removing a missing key keeps the others", "{\"local:/a\":" + a + "}",
       [](Settings& s) { remove_marker(s, "local:/z"); }, "{\"local:/a\":" + a + "}"},
      {"an empty object is dropped", "{}", [](Settings& s) { remove_marker(s, "local:/z"); }, std::nullopt},
      {"A, B, C minus A gives C, B", "{\"local:/a\":" + a + ",\"local:/b\":" + b + ",\"local:/c\":" + c + "}",
       [](Settings& s) { remove_marker(s, "local:/a"); }, "{\"local:/c\":" + c + ",\"local:/b\":" + b + "}"},
      {"a root that is not UTF-8 stores nothing", std::nullopt,
       [](Settings& s) {
         // The byte 0xFF never occurs in UTF-8. The key gets U+FFFD (EF BF BD) in its place, but
         // the marker itself is not stored, which leaves the setting as an empty object.
         const CleanupMarker bad = marker("A", {"/a/\xff"});
         EXPECT_EQ(marker_key(bad.footprint), "local:/a/\xEF\xBF\xBD");
         write_marker(s, marker_key(bad.footprint), bad);
       },
       "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A home and an instance for each row, so no row sees the file or the loaded state of another.
    // The home is declared first and so outlives the instance.
    Home home;
    Instance app;
    start_with(home, row.before);
    change(app, row.edit);
    EXPECT_EQ(markers_in_file(home), row.after);
  }
}

// An entry that cannot be read is neither returned nor dropped when another marker changes.
TEST(CleanupMarkersStore, ReadersSkipWhatTheyCannotReadAndLeaveIt) {
  Home home;
  Instance app;
  // Six entries, two of them readable. "local:/p" passes despite its unknown member "extra". The
  // others fail on an unknown phase, a missing operationId, roots that are a string, and an entry
  // that is no object. "h1:/q" carries each optional member.
  const std::string entries = std::string("{") +                                       //
                              R"("local:/p":{"ownerInstance":"i","operationId":"o1","phase":"preflight",)"
                              R"("footprint":{"host":"local","roots":[{"path":"/p"}]},"extra":1},)"
                              R"("local:/d":{"ownerInstance":"i","operationId":"o2","phase":"deleted",)"
                              R"("footprint":{"host":"local","roots":[]}},)"
                              R"("local:/m":{"ownerInstance":"i","phase":"deleting","footprint":{"host":"local","roots":[]}},)"
                              R"("local:/t":{"ownerInstance":"i","operationId":"o3","phase":"deleting","footprint":{"host":"local","roots":"/t"}},)"
                              R"("local:/s":"not a marker",)"
                              R"("h1:/q":{"ownerInstance":"i","operationId":"o4","phase":"deleting",)"
                              R"("footprint":{"host":"h1","roots":[{"path":"/q","ifEmpty":true}],"project":"p9"},)"
                              R"("inheritedOperations":["o0"]}})";
  start_with(home, entries);
  const workspace::Workspace ws = store::read_through(app.state, *app.app);
  const auto read = read_markers(ws.settings.extra);
  // The two come back in file order, with the four skipped entries between them leaving no gap.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].key, "local:/p");
  EXPECT_EQ(read[0].marker, (CleanupMarker{"i", "o1", Phase::preflight, Footprint{"local", {{"/p", false}}, {}, {}}, {}}));
  EXPECT_EQ(read[1].key, "h1:/q");
  EXPECT_EQ(read[1].marker,
            (CleanupMarker{"i", "o4", Phase::deleting, Footprint{"h1", {{"/q", true}}, "p9", {}}, {"o0"}}));
  // Only a "deleting" marker of the host counts.
  EXPECT_FALSE(has_host_marker(ws.settings.extra, "local"));
  // Operation o4 on h1 is deleting. The local host has only o1, still in preflight, as its
  // readable marker; the entry of o3 says "deleting" but cannot be read.
  EXPECT_TRUE(has_host_marker(ws.settings.extra, "h1"));
  // Host names are compared whole: "h" is a mere prefix of "h1".
  EXPECT_FALSE(has_host_marker(ws.settings.extra, "h"));

  // A change of another marker saves the unreadable entries as they were.
  change(app, [](Settings& s) { remove_marker(s, "h1:/q"); });
  const auto after = markers_in_file(home);
  ASSERT_TRUE(after);
  // Checked by fragments, since a removal may reorder the entries that stay.
  EXPECT_NE(after->find(R"("local:/s":"not a marker")"), std::string::npos) << *after;
  EXPECT_NE(after->find(R"("phase":"deleted")"), std::string::npos) << *after;
  EXPECT_EQ(after->find("h1:/q"), std::string::npos) << *after;
}

// Typed as the full result, so that an error from the lock or the save equals neither constant and
// fails the check.
const std::expected<bool, std::string> kNotThere = false;
const std::expected<bool, std::string> kCleared = true;

TEST(CleanupMarkersStore, ClearMarkerNeedsTheOperationAndSavesOnlyThen) {
  Home home;
  Instance app;
  start_with(home, "{\"local:/a\":" + stored("A", "/a") + ",\"local:/b\":" + stored("B", "/b") + "}");
  // Only the handle is kept here, not a guard: clear_marker takes the write lock itself.
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  // A save puts a new file in place of the old one, so an unchanged inode shows that nothing was
  // written, even where the bytes would have been equal.
  const ino_t before = store_testing::workspace_inode(home);

  // The key exists but belongs to operation A; in the next call the operation exists but the key
  // does not. Either mismatch leaves the marker alone.
  EXPECT_EQ(clear_marker(*handle, "local:/a", "B"), kNotThere);
  EXPECT_EQ(clear_marker(*handle, "local:/z", "A"), kNotThere);
  EXPECT_EQ(store_testing::workspace_inode(home), before);  // nothing saved

  EXPECT_EQ(clear_marker(*handle, "local:/a", "A"), kCleared);
  EXPECT_NE(store_testing::workspace_inode(home), before);
  EXPECT_EQ(markers_in_file(home), "{\"local:/b\":" + stored("B", "/b") + "}");
  EXPECT_EQ(clear_marker(*handle, "local:/b", "B"), kCleared);
  // With the last marker gone the setting itself disappears, rather than staying as an empty
  // object.
  EXPECT_EQ(markers_in_file(home), std::nullopt);
}

}  // namespace
}  // namespace cleanup
