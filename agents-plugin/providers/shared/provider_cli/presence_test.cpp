// The presence check of a provider program on PATH and in ~/.local/bin.
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace presence_test {

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(BinaryPresent, PathFoldersThenTheLocalBinFolder) {
  testing_support::TempDir root;
  const fs::path a = root.path() / "a";
  const fs::path b = root.path() / "b";
  const fs::path home = root.path() / "home";
  put(b / "claude", fs::perms::owner_all);
  put(a / "muse", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directories(a / "codex");                              // a folder, not a file
  put(home / ".local" / "bin" / "muse", fs::perms::owner_all);
  fs::create_symlink(b / "claude", a / "linked");
  fs::create_directories(home / ".local" / "bin" / "tool");  // a folder where an install would put the program

  const std::string path = a.string() + "::" + b.string();
  struct Case {
    const char* name;
    std::optional<std::string> path_env;
    fs::path home;
    bool present;
  };
  const Case cases[] = {
      {"claude", path, home, true},          // the second PATH folder, after an empty entry
      {"linked", path, home, true},          // a link to an executable file
      {"muse", path, home, true},            // not executable on PATH, found in ~/.local/bin
      {"muse", path, fs::path(), false},     // no home: only PATH counts
      {"muse", std::nullopt, home, true},    // no PATH at all
      {"codex", path, home, false},          // a folder of that name is not the program
      {"tool", path, home, false},           // nor is one in ~/.local/bin
      {"claude", std::nullopt, home, false},
      {"", path, home, false},
      {"../b/claude", a.string(), home, false},  // a name with a "/" is never looked up
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> env =
        c.path_env ? std::optional<std::string_view>(*c.path_env) : std::nullopt;
    EXPECT_EQ(provider_cli::binary_present(c.name, env, c.home), c.present) << c.name;
  }
}

}  // namespace

}  // namespace presence_test
