#include "app/platform/accelerator.hpp"

#include <gtest/gtest.h>

namespace accelerator_test {

TEST(GtkAccelerator, TranslatesTheShellsNotation) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+W", "<Primary><Shift>w"}, {"cmdorctrl+q", "<Primary>q"}, {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Super+1", "<Super>1"},   {"F11", "F11"},   {"Shift+F24", "<Shift>F24"}, {"CommandOrControl+Plus", "<Primary>plus"},
      {"Alt+Enter", "<Alt>Return"}, {"Ctrl+,", "<Control>comma"}, {"PageDown", "Page_Down"},
  };
  for (const Case& c : cases) {
    auto got = platform::gtk_accelerator(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (std::string_view bad : {"", "Ctrl+", "Hyper+W", "Ctrl+Shift", "F0", "F25", "Ctrl+WW", "+W"}) {
    EXPECT_FALSE(platform::gtk_accelerator(bad)) << bad;
  }
}

}  // namespace accelerator_test
