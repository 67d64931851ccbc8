// The footprint tests on a real tree: a clone folder with its scratch
// siblings, a link into the clones folder, a link out of the clone, and paths
// whose tails do not exist.
#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/scratch.hpp"
#include "testing/temp_dir.hpp"

namespace cleanup {
namespace {

namespace fs = std::filesystem;

struct Tree {
  testing_support::TempDir dir{"vantory-footprint"};
  fs::path real = fs::canonical(dir.path());
  fs::path clones = real / "clones" / "p";
  fs::path clone = clones / "clone1";
  fs::path via = real / "via";    // a link to the clones folder
  fs::path out = real / "out";    // outside every footprint

  Tree() {
    fs::create_directories(clone / "src");
    fs::create_directories(clones / ".trash-clone1-4242-0" / "src");
    fs::create_directories(clones / "clone10");
    fs::create_directories(out);
    fs::create_directory_symlink(clones, via);
    fs::create_directory_symlink(out, clone / "away");
  }
  // The footprint a removal of the clone builds: the folder and its scratch siblings.
  Footprint of_clone() const {
    Footprint fp{"local", {{clone.string(), false}}, std::nullopt, scratch_siblings(clone.string())};
    return fp;
  }
};

TEST(FootprintCovers, RootsSiblingsLinksAndMissingTails) {
  Tree t;
  const Footprint fp = t.of_clone();
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {t.clone.string(), true},
      {(t.clone / "src").string(), true},
      {(t.clone / "not" / "yet").string(), true},
      {(t.clones / "clone10").string(), false},  // components, not characters
      {(t.clones / "clone1x" / "src").string(), false},
      {(t.clones / ".trash-clone1-4242-0" / "src").string(), true},
      {(t.clones / ".trash-clone1-").string(), true},  // the name may equal the prefix
      {(t.clones / ".building-clone1-9-1" / "x").string(), true},
      {(t.clones / ".trash-clone10-1").string(), false},
      {t.clones.string(), false},
      {(t.via / "clone1" / "src").string(), true},                // a root reached through a link
      {(t.via / ".trash-clone1-4242-0" / "src").string(), true},  // the canonical retry of siblings
      {(t.via / ".trash-clone1-5-5" / "missing").string(), true},
      {(t.via / "clone10").string(), false},
      {(t.clone / "away" / "f").string(), true},  // literally inside, though the link leads out
      {(t.out / "f").string(), false},
      {(t.via / "x" / ".." / "clone1").string(), false},  // ".." in a missing part resolves nowhere
  };
  FootprintCover cover(fp);
  for (const Case& c : cases) {
    EXPECT_EQ(footprint_covers(fp, c.path), c.want) << c.path;
    EXPECT_EQ(cover.covers(c.path), c.want) << "cover: " << c.path;
  }
  EXPECT_FALSE(footprint_covers(Footprint{"local", {}, std::nullopt, {}}, t.clone.string()));
  EXPECT_FALSE(footprint_covers(Footprint{"local", {}, std::nullopt, {}}, "/"));
}

TEST(FootprintsOverlap, HostsFirstThenProjectsThenRoots) {
  Tree t;
  const auto fp = [](std::string host, std::vector<std::string> roots, std::optional<std::string> project = {}) {
    Footprint f{std::move(host), {}, std::move(project), {}};
    for (auto& r : roots) f.roots.push_back(Root{std::move(r), false});
    return f;
  };
  const std::string clone = t.clone.string();
  struct Case {
    const char* name;
    Footprint a;
    Footprint b;
    bool want;
  };
  const Case cases[] = {
      {"equal roots", fp("local", {clone}), fp("local", {clone}), true},
      {"a root within the other", fp("local", {clone + "/src"}), fp("local", {t.clones.string()}), true},
      {"siblings by name", fp("local", {clone}), fp("local", {(t.clones / "clone10").string()}), false},
      {"through a link", fp("local", {(t.via / "clone1").string()}), fp("local", {clone}), true},
      {"same project, disjoint roots", fp("local", {"/x"}, "p1"), fp("local", {"/y"}, "p1"), true},
      {"other projects, nesting roots", fp("local", {clone}, "p1"), fp("local", {clone + "/src"}, "p2"), true},
      {"one project only", fp("local", {"/x"}, "p1"), fp("local", {"/y"}), false},
      {"other hosts, same roots and project", fp("h1", {clone}, "p1"), fp("h2", {clone}, "p1"), false},
      {"no roots", fp("local", {}), fp("local", {clone}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(footprints_overlap(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(footprints_overlap(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace cleanup
