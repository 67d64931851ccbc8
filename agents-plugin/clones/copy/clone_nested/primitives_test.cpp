/*
 * Runs the descriptor-level primitives of clone_nested against real files, links, a FIFO and a
 * pipe in temporary folders. Several tests are tables: a loop feeds one case after the other to a
 * primitive and compares the value or the error's kind, code or text. Where a descriptor could
 * leak, open_fds() is read before the call and again once the result is gone, and both counts must
 * agree. Folder-relative primitives get the descriptor from open_dir plus a bare name, as the walk
 * uses them.
 */
#include "agents-plugin/clones/copy/clone_nested/primitives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/copy/clone_nested/test_fixture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace cn_primitives_test {

namespace fs = std::filesystem;
using clone_nested::ContainError;
using clone_nested::UniqueFd;
using cn_fixture::open_fds;
using testing_support::spill;

UniqueFd open_dir(const fs::path& dir) { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
UniqueFd open_read(const fs::path& file) { return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(ContainedPrimitives, NormalComponentsTakeOnlyPlainNames) {
  struct Case {
    std::string rel;
    bool ok;
    std::vector<std::string> parents = {};
    std::string leaf = "";
  };
  // A leading '/' or a "." or ".." piece refuses the whole text, while "..x" is an ordinary name.
  // "a//b/" splits into "a", "", "b", "" and keeps parents {"a"} with leaf "b".
  const Case cases[] = {
      {".env", true, {}, ".env"},
      {"a/b/c.txt", true, {"a", "b"}, "c.txt"},
      {"a//b/", true, {"a"}, "b"},  // repeated and trailing '/' passed over
      {"..x/y", true, {"..x"}, "y"},
      {"", false},
      {"/", false},
      {"/etc/passwd", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    const auto parts = clone_nested::normal_components(c.rel);
    // The refused cases leave the loop body early, because parts holds no value to compare there.
    if (!c.ok) {
      ASSERT_FALSE(parts.has_value()) << c.rel;
      EXPECT_EQ(parts.error().kind, ContainError::Kind::UnsafeRelpath) << c.rel;
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << c.rel;
    EXPECT_EQ(parts->parents, c.parents) << c.rel;
    EXPECT_EQ(parts->leaf, c.leaf) << c.rel;
  }
}

TEST(ContainedPrimitives, OpenRegularAtOpensNothingButARegularFile) {
  const testing_support::TempDir dir;
  spill(dir.path() / "file", "bytes");
  spill(dir.path() / "target", "bytes");
  fs::create_symlink("target", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const UniqueFd at = open_dir(dir.path());
  struct Case {
    std::string name;
    std::string code;  // "" when opened
    std::string text_has = "";
  };
  const Case cases[] = {
      {"file", ""},
      {"link", "symlinkEscape"},
      {"fifo", "ioError", "source is not a regular file"},  // and no wait for a writer
      {"folder", "ioError", "source is not a regular file"},
      {"missing", "ioError", "entity not found"},
  };
  for (const Case& c : cases) {
    // The count is taken outside the inner block, so `opened` is destroyed, and its descriptor
    // closed, before the second count.
    const std::size_t before = open_fds();
    {
      const auto opened = clone_nested::open_regular_at(at.get(), c.name);
      if (c.code.empty()) {
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
        // The descriptor handed out must block on reads again, whatever flags the open itself
        // used.
        EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
      } else {
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().code(), c.code) << c.name;
        EXPECT_NE(opened.error().text().find(c.text_has), std::string::npos) << c.name << ": " << opened.error().text();
      }
    }
    EXPECT_EQ(open_fds(), before) << c.name;
  }
}

TEST(ContainedPrimitives, LinkTextsOfMoreThan1024BytesAreRefused) {
  const testing_support::TempDir dir;
  // Both sides of the limit are tried: 1024 bytes are returned whole, 1025 are an error and not a
  // shortened text.
  const std::string longest(1024, 'x');
  fs::create_symlink(longest, dir.path() / "longest");
  fs::create_symlink(longest + "x", dir.path() / "longer");
  const UniqueFd at = open_dir(dir.path());
  EXPECT_EQ(clone_nested::read_link_at(at.get(), "longest"), longest);
  const auto refused = clone_nested::read_link_at(at.get(), "longer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "link text too long");
}

TEST(ContainedPrimitives, NamesHoldingANulAreRefusedAsInvalidInput) {
  const testing_support::TempDir dir;
  spill(dir.path() / "a", "bytes");  // what the name before the NUL would reach
  const UniqueFd at = open_dir(dir.path());
  // The explicit length 3 keeps the NUL and the "b"; without it the literal would end at "a", a
  // name that exists here.
  const std::string name("a\0b", 3);
  // The four calls return different value types, so each result is reduced to a ContainError that
  // fits one array; a success becomes an error with the text "accepted".
  const auto refusal = [](const auto& result) {
    return result.has_value() ? ContainError::io_message("accepted") : result.error();
  };
  const ContainError errors[] = {
      refusal(clone_nested::open_dir_at(at.get(), name, true)), refusal(clone_nested::lstat_at(at.get(), name)),
      refusal(clone_nested::read_link_at(at.get(), name)), refusal(clone_nested::open_regular_at(at.get(), name))};
  for (const ContainError& e : errors) {
    ASSERT_TRUE(e.io.has_value()) << e.text();
    EXPECT_EQ(e.io->kind, kit::IoKind::InvalidInput) << e.text();
  }
}

TEST(ContainedPrimitives, SameContentsComparesWholeFilesAndClosesBoth) {
  const testing_support::TempDir dir;
  // 24,581 bytes: three full pieces of 8192 and a tail of 5. The changed copy differs in its last
  // byte only, so a comparison that stops before the tail would call them equal.
  const std::string big(3 * 8192 + 5, 'z');
  std::string big_changed = big;
  big_changed.back() = 'y';
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {big, big, true},
      {big, big_changed, false},
      {big, big.substr(0, 8192), false},  // a prefix ending at a piece's edge
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) {
    spill(dir.path() / "a", c.a);
    spill(dir.path() / "b", c.b);
    const std::size_t before = open_fds();
    // Both descriptors are handed over as temporaries, so none may be left open when the statement
    // ends.
    const auto same = clone_nested::same_contents(open_read(dir.path() / "a"), open_read(dir.path() / "b"));
    EXPECT_EQ(open_fds(), before) << c.a.size() << " " << c.b.size();
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, c.same) << c.a.size() << " " << c.b.size();
  }
}

TEST(ContainedPrimitives, SameContentsIsNotMisledByShortReads) {
  // a pipe hands its bytes over as they were written: "hello " first, "world" later
  const testing_support::TempDir dir;
  spill(dir.path() / "a", "hello world");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  // The thread's callable owns the write end. Its destruction closes the pipe, which gives the
  // reader its end of file; a copy kept open here would leave the comparison waiting.
  std::thread writer([w = UniqueFd(pipe_fds[1])] {
    (void)!::write(w.get(), "hello ", 6);
    // The pause lets the reader meet the first 6 bytes alone, while the file can deliver all 11 in
    // one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(w.get(), "world", 5);
  });
  const auto same = clone_nested::same_contents(open_read(dir.path() / "a"), std::move(read_end));
  // Joined before the assertion, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  writer.join();
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
}

}  // namespace cn_primitives_test
