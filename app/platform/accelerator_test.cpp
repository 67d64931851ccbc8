#include "app/platform/accelerator.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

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

// The key value a press matches chords by, over the entries of its key code
// (key value, group, level) as a keymap lists them.
TEST(LatinChordKeyval, IsTheLowestLatinGroupsAtThePresssLevel) {
  using platform::KeyEntry;
  // the key of Q (code 24) on "ru,us" and on "us,ru"
  const std::vector<KeyEntry> ru_us{{GDK_KEY_Cyrillic_shorti, 0, 0}, {GDK_KEY_Cyrillic_SHORTI, 0, 1}, {GDK_KEY_q, 1, 0},
                                    {GDK_KEY_Q, 1, 1}};
  const std::vector<KeyEntry> us_ru{{GDK_KEY_q, 0, 0}, {GDK_KEY_Q, 0, 1}, {GDK_KEY_Cyrillic_shorti, 1, 0},
                                    {GDK_KEY_Cyrillic_SHORTI, 1, 1}};
  // the key of Q on "fr,us": AZERTY's A
  const std::vector<KeyEntry> fr_us{{GDK_KEY_a, 0, 0}, {GDK_KEY_A, 0, 1}, {GDK_KEY_q, 1, 0}, {GDK_KEY_Q, 1, 1}};
  // the key of Y on "ru,de,us", listed out of group order: German's Z first
  const std::vector<KeyEntry> ru_de_us{{GDK_KEY_y, 2, 0}, {GDK_KEY_Cyrillic_en, 0, 0}, {GDK_KEY_z, 1, 0}};
  // a Latin character only at another level than the press's
  const std::vector<KeyEntry> other_level{{GDK_KEY_Cyrillic_shorti, 0, 0}, {GDK_KEY_Greek_finalsmallsigma, 1, 0},
                                          {GDK_KEY_Q, 1, 1}};
  const std::vector<KeyEntry> enter{{GDK_KEY_Return, 0, 0}, {GDK_KEY_Return, 1, 0}};
  struct Case {
    const char* what;
    unsigned keyval;
    int level;
    const std::vector<KeyEntry>& entries;
    std::optional<unsigned> want;
  };
  const Case cases[] = {
      {"ru,us, Russian active", GDK_KEY_Cyrillic_shorti, 0, ru_us, GDK_KEY_q},
      {"ru,us, Russian active, Shift", GDK_KEY_Cyrillic_SHORTI, 1, ru_us, GDK_KEY_Q},
      {"us,ru, Russian active", GDK_KEY_Cyrillic_shorti, 0, us_ru, GDK_KEY_q},
      {"us,ru, Latin active", GDK_KEY_q, 0, us_ru, std::nullopt},
      {"fr,us, AZERTY's A is A", GDK_KEY_a, 0, fr_us, std::nullopt},
      {"ru,de,us, the lowest Latin group", GDK_KEY_Cyrillic_en, 0, ru_de_us, GDK_KEY_z},
      {"another level's Latin", GDK_KEY_Cyrillic_shorti, 0, other_level, std::nullopt},
      {"a key of no character", GDK_KEY_Return, 0, enter, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::latin_chord_keyval(c.keyval, c.level, c.entries), c.want) << c.what;
}

}  // namespace accelerator_test
