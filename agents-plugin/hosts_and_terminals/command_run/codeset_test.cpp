// Codeset names as the locale choice compares them.
#include "agents-plugin/hosts_and_terminals/command_run/codeset.hpp"

#include <gtest/gtest.h>

namespace codeset_testing {

TEST(Codeset, Utf8SpellingsAndNormalForm) {
  struct Case {
    const char* name;
    bool utf8;
    const char* normal;
  };
  // "en_US.UTF-8" matches because the spelling is searched for anywhere in the text. The normal
  // form drops hyphens only, so its underscore and dot stay, while "ISO-8859-1" loses both
  // hyphens.
  for (const Case& c : {Case{"UTF8", true, "utf8"}, Case{"utf-8", true, "utf8"}, Case{"UTF-8", true, "utf8"},
                        Case{"en_US.UTF-8", true, "en_us.utf8"}, Case{"ISO-8859-1", false, "iso88591"},
                        Case{"latin1", false, "latin1"}, Case{"", false, ""}}) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_run::codeset_is_utf8(c.name), c.utf8);
    EXPECT_EQ(command_run::normalize_codeset(c.name), c.normal);
  }
}

}  // namespace codeset_testing
