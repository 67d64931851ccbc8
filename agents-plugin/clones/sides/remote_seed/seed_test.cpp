#include "agents-plugin/clones/sides/remote_seed/seed.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace

}  // namespace seed_test
