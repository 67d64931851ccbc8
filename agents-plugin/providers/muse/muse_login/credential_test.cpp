// The Muse credential check over snapshots and over this process's environment.
#include "agents-plugin/providers/muse/muse_login/credential.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace credential_test {

namespace {

namespace fs = std::filesystem;
using muse_login::EnvSnapshot;

// Each row compares the whole optional, so a wrong folder and a folder where none is expected both
// fail. A variable missing from the map and one set to an empty string are separate rows that must
// give the same result.
TEST(MuseConfigDir, XdgFirstThenHomeThenNone) {
  struct Case {
    EnvSnapshot env;
    std::optional<fs::path> dir;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/muse")},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.config/muse")},  // set but empty
      {{{"HOME", "/h"}}, fs::path("/h/.config/muse")},
      {{{"XDG_CONFIG_HOME", "/x"}}, fs::path("/x/muse")},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{{"META_API_KEY", "k"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure prints the folder that was expected.
    EXPECT_EQ(muse_login::config_dir_in(c.env), c.dir) << (c.dir ? c.dir->string() : "none");
  }
}

// The auth file's state under <home>/.config/muse, and what the key holds.
TEST(MuseAuthed, KeyOrNonEmptyAuthFile) {
  testing_support::TempDir root;
  enum class Auth { absent, empty, directory, filled, link_to_filled, dangling_link };
  struct Case {
    const char* what;
    // nullopt leaves META_API_KEY out of the snapshot, while "" puts it in with an empty value.
    std::optional<std::string> key;
    Auth auth;
    bool authed;
  };
  const Case cases[] = {
      {"no key, no file", std::nullopt, Auth::absent, false},
      {"empty key, no file", "", Auth::absent, false},
      {"key, no file", "sk-1", Auth::absent, true},
      {"empty file", std::nullopt, Auth::empty, false},
      {"empty key, empty file", "", Auth::empty, false},
      {"a directory named auth.json", std::nullopt, Auth::directory, false},
      {"non-empty file, key unset", std::nullopt, Auth::filled, true},
      {"non-empty file, empty key", "", Auth::filled, true},
      {"link to a non-empty file", std::nullopt, Auth::link_to_filled, true},
      {"dangling link", std::nullopt, Auth::dangling_link, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets a numbered home of its own (the first is <root>/0), so a file or link made for
    // one row cannot change the result of the next.
    const fs::path home = root.path() / std::to_string(n++);
    const fs::path dir = home / ".config" / "muse";
    // The folder exists in every row, so Auth::absent tests a missing file and not a missing
    // folder.
    fs::create_directories(dir);
    switch (c.auth) {
      case Auth::absent:
        break;
      case Auth::empty:
        // Opening the stream is what creates the file; nothing is written, so its size stays zero.
        std::ofstream(dir / "auth.json").flush();
        break;
      case Auth::directory:
        fs::create_directory(dir / "auth.json");
        break;
      case Auth::filled:
        // The temporary stream is destroyed at the end of the statement, which closes the file, so
        // the text is written out before authed_in looks at its size.
        std::ofstream(dir / "auth.json") << R"({"token":"t"})";
        break;
      case Auth::link_to_filled:
        std::ofstream(home / "real.json") << "{}";
        fs::create_symlink(home / "real.json", dir / "auth.json");
        break;
      case Auth::dangling_link:
        // Nothing creates gone.json, so the link itself exists but following it finds no file.
        fs::create_symlink(home / "gone.json", dir / "auth.json");
        break;
    }
    // XDG_CONFIG_HOME is left out, which makes config_dir_in choose the .config/muse folder under
    // this row's home.
    EnvSnapshot env{{"HOME", home.string()}};
    if (c.key) env.emplace("META_API_KEY", *c.key);
    EXPECT_EQ(muse_login::authed_in(env), c.authed) << c.what;
  }
}

TEST(MuseAuthed, XdgConfigHomeDecidesWhereTheFileIs) {
  testing_support::TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path xdg = root.path() / "xdg";
  fs::create_directories(home / ".config" / "muse");
  // Both folders exist from the start, but at first only the one under HOME holds a file, so the
  // results depend on which folder is chosen.
  fs::create_directories(xdg / "muse");
  std::ofstream(home / ".config" / "muse" / "auth.json") << "{}";

  // a file only under HOME is not looked at once XDG_CONFIG_HOME names a folder
  EXPECT_FALSE(muse_login::authed_in({{"HOME", home.string()}, {"XDG_CONFIG_HOME", xdg.string()}}));
  // set but empty: HOME's .config counts
  EXPECT_TRUE(muse_login::authed_in({{"HOME", home.string()}, {"XDG_CONFIG_HOME", ""}}));
  // With this file in place the environment of the first expectation gives true, which shows that
  // its false came from the missing file and not from the variables.
  std::ofstream(xdg / "muse" / "auth.json") << "{}";
  EXPECT_TRUE(muse_login::authed_in({{"HOME", home.string()}, {"XDG_CONFIG_HOME", xdg.string()}}));
  // neither folder known: only a key counts
  EXPECT_FALSE(muse_login::authed_in({}));
  EXPECT_TRUE(muse_login::authed_in({{"META_API_KEY", "k"}}));
}

TEST(MuseCredentialEnv, TakesTheThreeVariablesThatAreValidText) {
  testing_support::TempDir root;
  const fs::path home = root.path();
  // These guards act on the real process environment, because credential_env and authed_here take
  // no snapshot from the caller.
  testing_support::EnvGuard h(testing_support::EnvGuard::Unprefixed{}, "HOME", home.string());
  testing_support::EnvGuard x(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  // The bytes 0xff and 0xfe never occur in UTF-8, so the variable is set but has to be left out of
  // the snapshot.
  testing_support::EnvGuard k(testing_support::EnvGuard::Unprefixed{}, "META_API_KEY", std::string("\xff\xfe"));
  testing_support::EnvGuard other(testing_support::EnvGuard::Unprefixed{}, "XDG_DATA_HOME", "/d");

  // Comparing the whole map also shows that XDG_DATA_HOME, which is set above, does not get in.
  EXPECT_EQ(muse_login::credential_env(), (EnvSnapshot{{"HOME", home.string()}}));
  EXPECT_FALSE(muse_login::authed_here());  // a key that is no text is no key

  fs::create_directories(home / ".config" / "muse");
  std::ofstream(home / ".config" / "muse" / "auth.json") << "{}";
  EXPECT_TRUE(muse_login::authed_here());

  // Locals are destroyed in reverse order, so these second guards on the same two names end before
  // the first ones do.
  testing_support::EnvGuard key(testing_support::EnvGuard::Unprefixed{}, "META_API_KEY", "sk");
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", "");
  // A variable that is set but empty stays in the snapshot as an empty string; skipping it is left
  // to config_dir_in.
  EXPECT_EQ(muse_login::credential_env(),
            (EnvSnapshot{{"HOME", home.string()}, {"META_API_KEY", "sk"}, {"XDG_CONFIG_HOME", ""}}));
}

}  // namespace

}  // namespace credential_test
