// The pure helpers of the markers: the key, the encoded form, the fence file,
// the first name under a folder and the scratch siblings. The markers kept in
// agents.json are tested through the store (workspace_store/cleanup_admission/).
#include "agents-plugin/clones/removal/cleanup/markers.hpp"

#include <optional>
#include <string>

#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/scratch.hpp"
#include "json/writer.hpp"

namespace cleanup {
namespace {

std::string compact(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.value(v);
  return out;
}

TEST(CleanupMarkers, EncodedFormOmitsEmptyMembersAndRefusesANonUtf8Path) {
  CleanupMarker m{"inst-1", "op-1", Phase::deleting, Footprint{"local", {{"/a/b", false}, {"/a/c", true}}, {}, {}}, {}};
  auto plain = encode_marker(m);
  ASSERT_TRUE(plain);
  EXPECT_EQ(compact(*plain),
            R"({"ownerInstance":"inst-1","operationId":"op-1","phase":"deleting",)"
            R"("footprint":{"host":"local","roots":[{"path":"/a/b"},{"path":"/a/c","ifEmpty":true}]}})");

  m.footprint.project = "p1";
  m.footprint.siblings = {{"/a", ".trash-b-"}};
  m.inherited_operations = {"op-0"};
  m.phase = Phase::preflight;
  auto full = encode_marker(m);
  ASSERT_TRUE(full);
  EXPECT_EQ(compact(*full),
            R"({"ownerInstance":"inst-1","operationId":"op-1","phase":"preflight",)"
            R"("footprint":{"host":"local","roots":[{"path":"/a/b"},{"path":"/a/c","ifEmpty":true}],)"
            R"("siblings":[{"dir":"/a","prefix":".trash-b-"}],"project":"p1"},"inheritedOperations":["op-0"]})");

  // A root that is not UTF-8 cannot be stored; its key still names it, with U+FFFD.
  CleanupMarker bad = m;
  bad.footprint.roots = {{"/a/\xff", false}};
  EXPECT_FALSE(encode_marker(bad));
  EXPECT_EQ(marker_key(bad.footprint), "local:/a/\xEF\xBF\xBD");
  bad.footprint.roots = {{"/a/b", false}};
  bad.footprint.siblings = {{"/\xfe", ".trash-b-"}};
  EXPECT_FALSE(encode_marker(bad));
  // A label-like text is repaired instead.
  bad.footprint.siblings = {};
  bad.owner_instance = "x\xff";
  ASSERT_TRUE(encode_marker(bad));
  EXPECT_NE(compact(*encode_marker(bad)).find("\"x\xEF\xBF\xBD\""), std::string::npos);

  EXPECT_EQ(marker_key(Footprint{"h1", {}, {}, {}}), "h1:");
  EXPECT_EQ(marker_key(Footprint{"local", {{"/Users/a/projects/p1", false}, {"/x", false}}, {}, {}}),
            "local:/Users/a/projects/p1");
}

// The stored entries read one at a time: an object by key, an array by
// position (4 or 5 members), anything else dropped without a word.
TEST(CleanupMarkers, TheNextMarkerSkipsWhatDoesNotRead) {
  const std::string fp = R"({"host":"local","roots":[{"path":"/a/b"}]})";
  const json::Value entries = boost::json::parse(
      R"({"bad-phase":{"ownerInstance":"i","operationId":"o","phase":"gone","footprint":)" + fp + R"(},)"
      R"("four":["i4","o4","deleting",)" + fp + R"(],)"
      R"("three":["i3","o3","deleting"],)"
      R"("six":["i6","o6","deleting",)" + fp + R"(,[],"x"],)"
      R"("five":["i5","o5","preflight",)" + fp + R"(,["op-0"]],)"
      R"("wrong-type":["i","o","deleting",)" + fp + R"(,"op-0"],)"
      R"("object":{"ownerInstance":"i7","operationId":"o7","phase":"deleting","footprint":)" + fp +
      R"(,"other":1}})");
  std::size_t at = 0;
  std::vector<std::string> keys;
  std::vector<KeyedMarker> got;
  while (auto m = next_marker(entries.get_object(), at)) got.push_back(std::move(*m));
  EXPECT_EQ(at, entries.get_object().size());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "four");
  EXPECT_EQ(got[0].marker.owner_instance, "i4");
  EXPECT_EQ(got[0].marker.phase, Phase::deleting);
  EXPECT_TRUE(got[0].marker.inherited_operations.empty());
  EXPECT_EQ(got[0].marker.footprint.roots.at(0).path, "/a/b");
  EXPECT_EQ(got[1].key, "five");
  EXPECT_EQ(got[1].marker.inherited_operations, std::vector<std::string>{"op-0"});
  EXPECT_EQ(got[2].key, "object");
  EXPECT_EQ(got[2].marker.operation_id, "o7");
  // The settings reader walks the same steps.
  Settings settings;
  settings.emplace(std::string(kMarkersSetting), entries);
  EXPECT_EQ(read_markers(settings).size(), 3u);
}

TEST(CleanupMarkers, FencePathFirstComponentAndScratchSiblings) {
  struct Fence {
    std::vector<Root> roots;
    std::optional<std::string> want;
  };
  const Fence fences[] = {
      {{{"/a/b", false}, {"/c", false}}, "/a/.vantory-fence-b"},
      {{{"/srv/base/clones/p1/a7", false}}, "/srv/base/clones/p1/.vantory-fence-a7"},
      {{{"/a/b/", false}}, "/a/.vantory-fence-b"},
      {{{"/a/\xff", false}}, "/a/.vantory-fence-\xEF\xBF\xBD"},
      {{}, std::nullopt},
      {{{"/", false}}, std::nullopt},
      {{{"b", false}}, std::nullopt},
      {{{"/a/..", false}}, std::nullopt},
  };
  for (const Fence& f : fences) EXPECT_EQ(fence_path(f.roots), f.want) << (f.roots.empty() ? "" : f.roots[0].path);

  struct Under {
    std::string path;
    std::string folder;
    std::optional<std::string> want;
  };
  const Under unders[] = {
      {"/p/.trash-c1-77-0/src", "/p", ".trash-c1-77-0"},
      {"/p//.trash-c1-77-0", "/p/", ".trash-c1-77-0"},
      {"/p/./x/y", "/p", "x"},
      {"/p", "/p", std::nullopt},
      {"/p/", "/p", std::nullopt},
      {"/q/x", "/p", std::nullopt},
      {"/pq/x", "/p", std::nullopt},
      {"/p/../x", "/p", std::nullopt},
      {"/p/.trash-c1-77-0/../x", "/p", std::nullopt},  // climbs back out of the entry
      {"/p/\xff/x", "/p", std::nullopt},
      {"p/x", "/p", std::nullopt},
  };
  for (const Under& u : unders) EXPECT_EQ(first_component_under(u.path, u.folder), u.want) << u.path;

  EXPECT_EQ(scratch_siblings("/p/clone1"),
            (std::vector<Siblings>{{"/p", ".trash-clone1-"}, {"/p", ".building-clone1-"}}));
  EXPECT_TRUE(scratch_siblings("/").empty());
}

}  // namespace
}  // namespace cleanup
