#include "agents-plugin/clones/remote_seed/seed.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"

namespace seed_test {

namespace {

using Names = std::vector<std::string>;

// A host's clones folder is written by hand in settings and by the program;
// only plain names past "<base>/clones" name a clone a removal may take.
TEST(RemoteClones, PlainNamesPastTheClonesFolder) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<Names> want;
  };
  const Case cases[] = {
      {"/base/clones/k/l", "/base", Names{"k", "l"}},
      {"/base/clones/k/l/", "/base/", Names{"k", "l"}},
      {"/base//clones//k", "/base", Names{"k"}},
      {"/base/./clones/k/l", "/base", Names{"k", "l"}},  // "." before the clones folder names the same folder
      {"/base/clones/k/l", "/base/.", Names{"k", "l"}},
      {"/base/clones", "/base", std::nullopt},
      {"/base/clones/.", "/base", std::nullopt},
      {"/base/clones/./k", "/base", std::nullopt},
      {"/base/clones/k/..", "/base", std::nullopt},
      {"/base/clonesx/k", "/base", std::nullopt},
      {"/other/clones/k", "/base", std::nullopt},
      {"/base/clones/k", "", std::nullopt},
      {"base/clones/k", "base", std::nullopt},  // relative: placed against the login folder
      {"/base/clones/k", "base", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote_seed::names_below_remote_clones(c.path, c.base), c.want) << c.path << " under " << c.base;
    EXPECT_EQ(remote_seed::is_inside_remote_clones(c.path, c.base), c.want.has_value()) << c.path;
  }
}

// Every folder of the program's own (the clones, the backup, the sweeps'
// roots) is built from this one: an empty or relative HOME would place them
// against the working folder.
TEST(VantoryHomeDir, OnlyAnAbsoluteHome) {
  struct Case {
    std::optional<std::string> home;
    std::expected<std::filesystem::path, std::string> want;
  };
  const Case cases[] = {
      {"/home/u", std::filesystem::path("/home/u/.vantory")},
      {std::nullopt, std::unexpected(std::string("HOME environment variable is not set"))},
      {"", std::unexpected(std::string("HOME is not an absolute path"))},
      {"relative", std::unexpected(std::string("HOME is not an absolute path"))},
      {"./home/u", std::unexpected(std::string("HOME is not an absolute path"))},
  };
  for (const Case& c : cases) {
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", c.home);
    EXPECT_EQ(vantory_home_dir(), c.want) << c.home.value_or("(unset)");
  }
}

}  // namespace

}  // namespace seed_test
