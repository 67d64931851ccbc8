/*
 * Checks the error texts and codes of ContainError and the final rename of persist_in_dir in real
 * temporary folders. Each rename test counts the process's open descriptors before the directory
 * is opened and again after the call, so a descriptor left open shows as a higher count, and then
 * looks at which files remain.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "agents-plugin/clones/copy/contained_write/error.hpp"
#include "agents-plugin/clones/copy/contained_write/persist.hpp"
#include "agents-plugin/clones/copy/contained_write/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace contained_write_test {

namespace fs = std::filesystem;
using contained_write::ContainError;
using contained_write::persist_in_dir;
using contained_write::UniqueFd;
using testing_support::slurp;
using testing_support::spill;

// Entries of /proc/self/fd: the process's open descriptors (the listing's own included each time).
std::size_t open_fds() {
  std::size_t n = 0;
  std::error_code ec;
  // An error ends the count early rather than failing; both counts of a pair are taken the same
  // way, so they stay comparable.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Hands the only owner of the descriptor straight to the call under test.
UniqueFd open_dir(const fs::path& dir) { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(ContainError, DisplayTextsAndCodes) {
  struct Case {
    ContainError error;
    std::string text;
    std::string code;
  };
  // The two Io cases share a code but not the source of their text: one describes a system error
  // after its context, the other shows its own message.
  const Case cases[] = {
      {ContainError::symlink_escape(), "symlinkEscape", "symlinkEscape"},
      {ContainError::unsafe_relpath(), "unsafeRelpath", "unsafeRelpath"},
      {ContainError::io_error(kit::from_errno(ENOENT, "open a")), "open a: entity not found (os error 2)", "ioError"},
      {ContainError::io_message("destination is not a regular file"), "destination is not a regular file",
       "ioError"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
  EXPECT_TRUE(ContainError::io_error(kit::from_errno(ENOENT)).not_found());
  // ENOTDIR is also an Io failure, so the kind of the system error has to decide, not the kind of
  // the ContainError.
  EXPECT_FALSE(ContainError::io_error(kit::from_errno(ENOTDIR)).not_found());
}

TEST(PersistInDir, AnExistingFinalNameIsReplaced) {
  const testing_support::TempDir dir;
  spill(dir.path() / ".tmp", "new bytes");
  spill(dir.path() / "final", "old");
  // Counted before open_dir runs, so an equal count afterwards means the directory was closed.
  const std::size_t before = open_fds();
  ASSERT_TRUE(persist_in_dir(open_dir(dir.path()), ".tmp", "final").has_value());
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(slurp(dir.path() / "final"), "new bytes");
  EXPECT_FALSE(fs::exists(dir.path() / ".tmp"));
}

TEST(PersistInDir, AFailureRemovesTheTemporaryFileUnlessKeptAndClosesTheDirectory) {
  struct Case {
    std::string final_name;
    bool keep;
  };
  // Two ways to fail, each with and without keep: "full" is turned down by the rename itself, the
  // NUL name before any rename. The length 3 is needed, since a plain literal would end at the NUL
  // and give "a".
  const Case cases[] = {
      {"full", false},  // a non-empty directory: the rename fails
      {"full", true},
      {std::string("a\0b", 3), false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    // A new folder for each case, because a case without keep removes .tmp.
    const testing_support::TempDir dir;
    fs::create_directory(dir.path() / "full");
    spill(dir.path() / "full" / "inside", "kept");
    spill(dir.path() / ".tmp", "temporary");
    const std::size_t before = open_fds();
    const auto done = persist_in_dir(open_dir(dir.path()), ".tmp", c.final_name, c.keep);
    // The name with the NUL is spelled out as "NUL" to keep the failure message readable.
    const std::string label = (c.final_name == "full" ? "full" : "NUL") + std::string(c.keep ? " kept" : "");
    ASSERT_FALSE(done.has_value()) << label;
    EXPECT_EQ(done.error().kind, ContainError::Kind::Io) << label;
    EXPECT_EQ(open_fds(), before) << label;
    // The temporary file must survive exactly when keep is set.
    EXPECT_EQ(fs::exists(dir.path() / ".tmp"), c.keep) << label;
    EXPECT_EQ(slurp(dir.path() / "full" / "inside"), "kept") << label;
  }
}

}  // namespace contained_write_test
