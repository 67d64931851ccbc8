/*
 * Checks fit_to_workarea against a table of configured sizes, work areas and complete expected
 * results. The cases cover sizes that fit, one or both axes too large, monitors at positive and
 * negative offsets, and a work area that is absent or empty.
 */
#include "app/platform/window_fit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace window_fit_test {

using platform::Area;
using platform::Fit;

TEST(WindowFit, TheConfiguredSizeIsClampedToTheWorkAreaAndThenCentred) {
  struct Case {
    const char* what;
    int width, height;
    std::optional<Area> workarea;
    Fit fit;
  };
  // An empty pair of braces means no position is expected. Centring by hand: 1200 - 1116 leaves
  // 84, so y is 42; 1921 - 1830 leaves 91, and integer division gives x 45.
  const std::vector<Case> cases = {
      {"fits: left as configured", 1830, 1116, Area{0, 0, 1920, 1200}, {1830, 1116, false, {}, {}}},
      {"exactly the work area", 1830, 1116, Area{0, 0, 1830, 1116}, {1830, 1116, false, {}, {}}},
      {"a smaller screen", 1830, 1116, Area{0, 0, 1366, 768}, {1366, 768, true, 0, 0}},
      {"a panel at the top", 1830, 1116, Area{0, 32, 1280, 768}, {1280, 768, true, 0, 32}},
      {"only too wide: centred on the other axis", 1830, 1116, Area{0, 0, 1600, 1200}, {1600, 1116, true, 0, 42}},
      {"only too tall", 1830, 1116, Area{0, 0, 1920, 1000}, {1830, 1000, true, 45, 0}},
      {"halved toward zero", 1830, 1117, Area{0, 0, 1921, 1000}, {1830, 1000, true, 45, 0}},
      {"a monitor right of another", 1830, 1116, Area{1920, 0, 1280, 1024}, {1280, 1024, true, 1920, 0}},
      {"a monitor left of and above the first", 1830, 1116, Area{-1440, -900, 1440, 876},
       {1440, 876, true, -1440, -900}},
      {"too tall on an offset monitor", 1830, 1116, Area{2560, 100, 2560, 1000},
       {1830, 1000, true, 2560 + 365, 100}},
      // 2560x1600 at scale 2: GDK's work area is 1280x800 logical pixels
      {"HiDPI", 1830, 1116, Area{0, 0, 1280, 800}, {1280, 800, true, 0, 0}},
      {"HiDPI beside a monitor at scale 1", 1830, 1116, Area{1920, 0, 1280, 770}, {1280, 770, true, 1920, 0}},
      {"no work area known", 1830, 1116, std::nullopt, {1830, 1116, false, {}, {}}},
      {"an empty work area", 1830, 1116, Area{0, 0, 0, 0}, {1830, 1116, false, {}, {}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.what);
    const Fit got = platform::fit_to_workarea(c.width, c.height, c.workarea);
    // Fields are compared one by one with EXPECT, so a failing case shows every field that
    // differs.
    EXPECT_EQ(got.width, c.fit.width);
    EXPECT_EQ(got.height, c.fit.height);
    EXPECT_EQ(got.clamped, c.fit.clamped);
    EXPECT_EQ(got.x, c.fit.x);
    EXPECT_EQ(got.y, c.fit.y);
  }
}

}  // namespace window_fit_test
