// The history query's working-folder prefixes of this computer and of a host.
#include "agents-plugin/history_and_disk/history/prefix.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"

namespace prefix_test {

namespace {

TEST(DirStringWithSlash, OneSlashAtTheEndAndNothingElseTouched) {
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"/home/u/.vantory/projects", "/home/u/.vantory/projects/"},
      {"/srv/clones/", "/srv/clones/"},
      {"/srv/clones//", "/srv/clones//"},  // only the last character is looked at
      {"a//b", "a//b/"},
      {"", "/"},
      {"/", "/"},
      {"rel", "rel/"},
      {"/p/\xff", "/p/\xef\xbf\xbd/"},              // an invalid byte becomes U+FFFD, then the "/"
      {"/p/\xe2\x82", "/p/\xef\xbf\xbd/"},          // a cut sequence is one U+FFFD
      {"/p/\xc3\xa9t\xc3\xa9", "/p/\xc3\xa9t\xc3\xa9/"},  // valid UTF-8 kept
  };
  for (const Case& c : cases) EXPECT_EQ(history::dir_string_with_slash(c.path), c.prefix) << c.path;
}

workspace::Project project(std::string path) {
  workspace::Project p;
  p.id = "p";
  p.path = std::move(path);
  return p;
}

TEST(LocalCwdPrefixes, CloneRootFirstThenProjectFoldersAsTheyAre) {
  const std::vector<workspace::Project> projects = {
      project("/home/u/.vantory/projects"),  // the root's own path without "/": another text, kept
      project("/work/a"),
      project(""),         // skipped
      project("/work/a"),  // already listed
      project("/work/b/"),
      project("/work/\xff"),
      project("/work/\xfe"),  // the same text once decoded: skipped
  };
  EXPECT_EQ(history::local_cwd_prefixes(std::filesystem::path("/home/u/.vantory/projects"), projects),
            (std::vector<std::string>{"/home/u/.vantory/projects/", "/home/u/.vantory/projects", "/work/a",
                                      "/work/b/", "/work/\xef\xbf\xbd"}));
  // no home: no clone root
  EXPECT_EQ(history::local_cwd_prefixes(std::nullopt, {project("/work/a")}), (std::vector<std::string>{"/work/a"}));
  // a project folder equal to the root's prefix is already listed
  EXPECT_EQ(history::local_cwd_prefixes(std::filesystem::path("/c"), {project("/c/")}),
            (std::vector<std::string>{"/c/"}));
}

TEST(LocalCloneRoot, TheProjectsFolderOfHomesVantoryFolder) {
  {
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", "/home/u");
    EXPECT_EQ(history::local_clone_root(), std::filesystem::path("/home/u/.vantory/projects"));
  }
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("rel/home")}) {
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", value);
    EXPECT_EQ(history::local_clone_root(), std::nullopt) << value.value_or("(unset)");
  }
}

TEST(HostCwdPrefixes, TheClonesFolderOfTheBaseRootAlone) {
  struct Case {
    std::optional<std::string> base;
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"/home/u/.vantory", {"/home/u/.vantory/clones/"}},
      {"/home/u/.vantory/", {"/home/u/.vantory/clones/"}},  // one "/" between the two
      {"/", {"/clones/"}},
      {std::nullopt, {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    workspace::Host host;
    host.id = "h";
    host.remote_base_root = c.base;
    EXPECT_EQ(history::host_cwd_prefixes(host), c.prefixes) << c.base.value_or("(none)");
  }
}

}  // namespace

}  // namespace prefix_test
