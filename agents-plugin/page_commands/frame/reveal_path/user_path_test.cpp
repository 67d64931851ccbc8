// User paths: trimmed, at most 1024 bytes, "~" and "~/" from the home
// directory, everything else from the base directory, links followed.
#include "agents-plugin/page_commands/frame/reveal_path/user_path.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace reveal_path_testing {

// The error text, empty on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

namespace fs = std::filesystem;

struct Tree {
  testing_support::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path base = root / "work";
  fs::path home = root / "home";

  Tree() {
    fs::create_directories(base / "src");
    fs::create_directories(home / "docs");
    testing_support::spill(base / "src" / "main.cpp", "x");
    testing_support::spill(base / "~user", "named like a user's home");
    testing_support::spill(home / "notes.txt", "n");
    testing_support::spill(home / "docs" / "a b.md", "d");
    fs::create_symlink(base / "src" / "main.cpp", base / "link.cpp");
    fs::create_symlink(home / "docs", base / "docs-link");
  }
  std::expected<fs::path, std::string> resolve(std::string_view text) const {
    return reveal_path::resolve_user_path(base, home, text);
  }
};

TEST(ResolveUserPath, FormsThePathAsTheUserMeantIt) {
  Tree t;
  struct Case {
    std::string text;
    std::optional<fs::path> resolved;  // none: "fileNotFound"
  };
  const std::vector<Case> cases = {
      {"  ~/notes.txt \t\n", t.home / "notes.txt"},
      {"\u3000~/docs/a b.md\u00a0", t.home / "docs" / "a b.md"},  // Unicode white space
      {"~", t.home},
      {"~/", t.home},
      {"~//notes.txt", t.home / "notes.txt"},  // stays under home
      {"~user", t.base / "~user"},             // only "~" and "~/" are expanded
      {"~notes.txt", std::nullopt},
      {"src/main.cpp", t.base / "src" / "main.cpp"},
      {"./src/../src/main.cpp", t.base / "src" / "main.cpp"},
      {(t.home / "notes.txt").string(), t.home / "notes.txt"},
      {"link.cpp", t.base / "src" / "main.cpp"},  // a link comes back as its target
      {"docs-link/a b.md", t.home / "docs" / "a b.md"},
      {"missing.txt", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {std::string("src/main.cpp\0x", 14), std::nullopt},
      {std::string("src/main.cpp\0", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = t.resolve(c.text);
    if (c.resolved)
      EXPECT_EQ(got.value_or(""), *c.resolved) << error_of(got);
    else
      EXPECT_EQ(error_of(got), "fileNotFound");
  }
}

// Without a home folder the shorthand names nothing: "~/etc" is not /etc.
TEST(ResolveUserPath, NoHomeLeavesTheShorthandUnread) {
  Tree t;
  EXPECT_EQ(error_of(reveal_path::resolve_user_path(t.base, "", "~" + (t.home / "notes.txt").string())), "fileNotFound");
  EXPECT_EQ(error_of(reveal_path::resolve_user_path(t.base, "", "~")), "fileNotFound");
}

TEST(ResolveUserPath, AcceptsAtMost1024BytesAfterTrimming) {
  Tree t;
  // An absolute path of exactly 1024 bytes naming a file: folders of 200
  // bytes, then a file name that fills the rest.
  fs::path dir = t.root;
  while (dir.string().size() + 1 + 200 + 1 + 50 < 1024) dir /= std::string(200, 'd');
  fs::create_directories(dir);
  const std::size_t name_size = 1024 - dir.string().size() - 1;
  ASSERT_LE(name_size, 255u);
  const fs::path file = dir / std::string(name_size, 'f');
  testing_support::spill(file, "x");
  ASSERT_EQ(file.string().size(), 1024u);

  EXPECT_EQ(t.resolve(file.string()).value_or(""), file);
  EXPECT_EQ(t.resolve("  " + file.string() + "  ").value_or(""), file) << "white space does not count";

  // The same file named with one byte more.
  std::string longer = file.string();
  longer.insert(t.root.string().size(), "/");
  ASSERT_EQ(longer.size(), 1025u);
  ASSERT_TRUE(fs::exists(longer));
  EXPECT_EQ(error_of(t.resolve(longer)), "fileNotFound");
}

}  // namespace reveal_path_testing
