/*
 * Checks spawn command preparation, environment lookup and request ids against their exact
 * results. Engine environments are usually passed in as maps through env_of, so those cases do not
 * depend on the machine running them; the lookup test alone reads the real environment. Tests of
 * paths build small directory trees under a temporary directory, because version sniffing and
 * program resolution look at real files and links.
 */
#include "engine/child/command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/child/ids.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using child::EnvMap;
using Argv = std::vector<std::string>;

// An engine environment given as a map.
child::EngineEnv env_of(EnvMap m) {
  // The closure owns the map, so the reader can be kept after the caller's map is gone; a name not
  // in the map reads as unset, unlike one with an empty value.
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The pair that counts sits at indexes 2 and 3; the later "--output-format" pair has the same
// value but must not matter.
const Argv kStreamJson = {"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json"};

TEST(SpawnCommand, ArtifactDefaultForStreamJsonCommandLines) {
  struct Case {
    const char* name;
    Argv argv;
    EnvMap overrides;
    EnvMap engine;
    std::optional<std::string> want;  // the CLAUDE_CODE_ARTIFACT override after preparation
  };
  const std::vector<Case> cases = {
      {"added when nobody defines it", kStreamJson, {}, {}, "1"},
      {"an override keeps its value", kStreamJson, {{"CLAUDE_CODE_ARTIFACT", "0"}}, {}, "0"},
      {"an empty override is kept", kStreamJson, {{"CLAUDE_CODE_ARTIFACT", ""}}, {}, ""},
      {"the engine's value suppresses it", kStreamJson, {}, {{"CLAUDE_CODE_ARTIFACT", "7"}}, std::nullopt},
      {"an engine value that is not UTF-8 counts as absent", kStreamJson, {}, {{"CLAUDE_CODE_ARTIFACT", "\xff"}},
       "1"},
      {"flag and value run together", {"claude", "--input-format=stream-json"}, {}, {}, std::nullopt},
      {"words not adjacent", {"claude", "--input-format", "-p", "stream-json"}, {}, {}, std::nullopt},
      {"a one-element list", {"claude"}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvMap got = child::prepare_env(c.overrides, c.argv, env_of(c.engine));
    auto it = got.find("CLAUDE_CODE_ARTIFACT");
    // An absent entry and an empty one stay distinct here: nullopt means nothing was added, ""
    // means an empty override survived.
    std::optional<std::string> value = it == got.end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(value, c.want) << c.name;
  }
}

TEST(SpawnCommand, BypassFlag) {
  EXPECT_TRUE(child::bypass_launch({"codex", "--dangerously-skip-permissions"}));
  // The flag must be a whole element, so a longer word that starts with it does not count.
  EXPECT_FALSE(child::bypass_launch({"claude", "--dangerously-skip-permissions=1"}));
}

// Creates the parent directories too. The file gets no execute permission, which is enough because
// neither function under test checks it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(SpawnCommand, VersionFromTheInstalledPath) {
  testing_support::TempDir dir("vantory-cmd");
  const fs::path root = dir.path();
  // 64 characters is the longest name accepted; the 65-digit file below is the first length
  // refused.
  const std::string long_digits(64, '1');
  touch(root / "versions" / "2.0.14");
  touch(root / "versions" / "latest");
  touch(root / "versions" / "1_2");
  touch(root / "versions" / std::string(65, '1'));
  touch(root / "versions" / long_digits);
  // Here the version is a directory and the executable lies inside it, so the file name is "codex"
  // and its parent is "0.161.0".
  touch(root / "versions" / "0.161.0" / "codex");
  touch(root / "plain" / "2.0.14");
  fs::create_directories(root / "bin");
  fs::create_symlink(root / "versions" / "2.0.14", root / "bin" / "claude");
  fs::create_symlink(root / "versions" / "0.161.0" / "codex", root / "bin" / "codex");

  struct Case {
    fs::path path;
    std::optional<std::string> want;
  };
  // Each refusal has its own cause: "latest" does not begin with a digit, "1_2" holds a character
  // outside the allowed set, and the missing path cannot be made canonical.
  const std::vector<Case> cases = {
      {root / "bin" / "claude", "2.0.14"},  // through the link
      {root / "bin" / "codex", std::nullopt},  // the file name is not a version
      {root / "versions" / "latest", std::nullopt},
      {root / "versions" / "1_2", std::nullopt},
      {root / "versions" / std::string(65, '1'), std::nullopt},
      {root / "versions" / long_digits, long_digits},
      {root / "plain" / "2.0.14", std::nullopt},  // the parent is not "versions"
      {root / "missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(child::sniff_cli_version(c.path), c.want) << c.path;
}

TEST(SpawnCommand, ProgramResolutionFollowsTheOverridesPath) {
  testing_support::TempDir dir("vantory-cmd");
  const fs::path root = dir.path();
  touch(root / "a" / "claude");
  touch(root / "b" / "claude");
  fs::create_directories(root / "c" / "claude");  // a directory is no candidate
  const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();
  // The engine's PATH always leads to a/claude, so any other result shows that the overrides' PATH
  // was used.
  const auto engine = env_of({{"PATH", a}});

  EXPECT_EQ(child::resolve_program("claude", {}, engine), root / "a" / "claude");
  // The directory c/claude has the right name but is not a regular file, so the search goes on to
  // b.
  EXPECT_EQ(child::resolve_program("claude", {{"PATH", c + ":" + b}}, engine), root / "b" / "claude");
  // No fallback to the engine's PATH happens, although a/claude would be found there.
  EXPECT_EQ(child::resolve_program("claude", {{"PATH", c}}, engine), std::nullopt);
  EXPECT_EQ(child::resolve_program("claude", {}, env_of({})), std::nullopt);  // no search path
  // A program containing "/" comes back unchanged, with no check that it exists.
  EXPECT_EQ(child::resolve_program("/x/y", {}, engine), fs::path("/x/y"));
}

TEST(SpawnCommand, HomeEnvAndEnvLookup) {
  EXPECT_EQ(child::home_env({{"HOME", "/h"}, {"PATH", "/p"}}), (EnvMap{{"HOME", "/h"}}));
  EXPECT_EQ(child::home_env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}), (EnvMap{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}));
  EXPECT_TRUE(child::home_env({{"PATH", "/p"}}).empty());

  // An empty override does not hide the engine's value; PATH is set in every test run.
  const auto own_path = child::engine_env("PATH");
  ASSERT_TRUE(own_path);
  EXPECT_EQ(child::env_lookup({{"PATH", ""}}, "PATH"), own_path);
  EXPECT_EQ(child::env_lookup({{"PATH", "/o"}}, "PATH"), "/o");
  // The explicit length 3 keeps the NUL inside the name; built from the plain literal, the view
  // would end after "A".
  EXPECT_EQ(child::env_lookup({}, std::string_view("A\0B", 3)), std::nullopt);
  EXPECT_EQ(child::env_lookup({}, "VANTORY_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(SpawnCommand, RequestIdsCountFromZeroPerChild) {
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  child::RequestIdSource ids(4242, seq);
  // The copy shares the counter through the pointer, so ids from both run on as 0, 1, 2 without a
  // repeat.
  child::RequestIdSource copy = ids;
  EXPECT_EQ(ids(), "vantory-4242-0");
  EXPECT_EQ(copy(), "vantory-4242-1");
  EXPECT_EQ(ids(), "vantory-4242-2");
  // A separate counter starts again at 0; the pid in the id keeps the two children's ids apart.
  child::RequestIdSource other(7, std::make_shared<std::atomic<std::uint64_t>>(0));
  EXPECT_EQ(other(), "vantory-7-0");
  EXPECT_EQ(child::init_request_id(12), "vantory-init-12");
  EXPECT_EQ(child::rc_request_id(12), "vantory-rc-12");
}

}  // namespace
