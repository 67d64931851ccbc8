// The page's record of an orphan clone, case by case.
#include "agents-plugin/history_and_disk/gc/orphan_clone.hpp"

#include <gtest/gtest.h>

namespace gc {
namespace {

// The path is passed on with its trailing slashes and dots, while the name is taken from behind
// them: ".../app/a1//" gives "a1" and ".../app/." gives "app".
TEST(OrphanCloneWire, PathAndName) {
  struct Case {
    const char* path;
    const char* want_path;
    const char* want_name;
  };
  // In the last two rows a byte that forms no valid sequence becomes EF BF BD, the UTF-8 form of
  // U+FFFD, in the path and, where it lies in the last component, in the name.
  const Case cases[] = {
      {"/home/u/.vantory/projects/app/a1", "/home/u/.vantory/projects/app/a1", "a1"},
      {"/", "/", ""},
      {"", "", ""},
      {"/home/u/.vantory/projects/app/a1/", "/home/u/.vantory/projects/app/a1/", "a1"},
      {"/home/u/.vantory/projects/app/a1//", "/home/u/.vantory/projects/app/a1//", "a1"},
      {"/home/u/.vantory/projects/app/my clone", "/home/u/.vantory/projects/app/my clone", "my clone"},
      {"/home/u/.vantory/projects/app/..", "/home/u/.vantory/projects/app/..", ""},
      {"/home/u/.vantory/projects/app/.", "/home/u/.vantory/projects/app/.", "app"},
      {".", ".", ""},
      {"relative/clone", "relative/clone", "clone"},
      {"/p/bad\xff name", "/p/bad\xef\xbf\xbd name", "bad\xef\xbf\xbd name"},
      {"/p/\xc3/x", "/p/\xef\xbf\xbd/x", "x"},
  };
  for (const Case& c : cases) {
    // Adds the input path to a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.path);
    const OrphanClone orphan{c.path};
    const OrphanCloneWire wire = OrphanCloneWire::from(orphan);
    EXPECT_EQ(wire.path, c.want_path);
    EXPECT_EQ(wire.name, c.want_name);
    EXPECT_EQ(orphan.path.native(), c.path) << "the source is unchanged";
  }
}

}  // namespace
}  // namespace gc
