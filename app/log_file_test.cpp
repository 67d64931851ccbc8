// The log file: rotation at the size boundary, the redirect of standard error.
#include "app/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace log_file_test {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Makes `path` a sparse file of `size` bytes.
void sized(const fs::path& path, std::uintmax_t size) {
  write(path, "");
  fs::resize_file(path, size);
}

// Standard error goes back where it was when the object goes.
class StderrGuard {
 public:
  StderrGuard() : saved_(::dup(STDERR_FILENO)) {}
  ~StderrGuard() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(LogRotation, OnlyAFileStrictlyLargerThanTheLimitMovesToTheOlderSegment) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{shell::kLogRotateBytes - 1, false}, Case{shell::kLogRotateBytes, false},
                       Case{shell::kLogRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    testing_support::TempDir dir;
    const fs::path log = dir.path() / "vantory.log";
    const fs::path older = dir.path() / "vantory.log.1";
    write(older, "previous segment");
    sized(log, c.size);
    testing_support::KitLogCapture lines;
    shell::rotate_log_file(log);
    EXPECT_EQ(fs::exists(log), !c.rotated);
    EXPECT_EQ(fs::file_size(older), c.rotated ? c.size : std::string_view("previous segment").size());
    EXPECT_TRUE(lines.lines().empty());
  }
}

TEST(LogRotation, AMissingFileIsLeftAloneAndAFailedRenameIsLogged) {
  testing_support::TempDir dir;
  testing_support::KitLogCapture lines;
  shell::rotate_log_file(dir.path() / "vantory.log");
  EXPECT_FALSE(fs::exists(dir.path() / "vantory.log.1"));
  EXPECT_TRUE(lines.lines().empty());

  // the older segment is a directory with something in it: the rename fails
  const fs::path log = dir.path() / "vantory.log";
  fs::create_directories(dir.path() / "vantory.log.1" / "x");
  sized(log, shell::kLogRotateBytes + 1);
  shell::rotate_log_file(log);
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.lines()[0].starts_with("[vantory] WARN log rotation failed: ")) << lines.lines()[0];
  EXPECT_TRUE(fs::exists(log));
}

TEST(LogRotation, TheOlderSegmentReplacesTheExtension) {
  EXPECT_EQ(shell::older_segment("/l/vantory.log"), fs::path("/l/vantory.log.1"));
  EXPECT_EQ(shell::older_segment("/l/app"), fs::path("/l/app.log.1"));
}

TEST(LogRedirect, StandardErrorAppendsToTheFileCreatedWithTheUmasksMode) {
  testing_support::TempDir dir;
  const fs::path log = dir.path() / "vantory.log";
  write(log, "kept\n");
  const fs::path fresh = dir.path() / "fresh.log";
  const mode_t old_mask = ::umask(027);
  {
    StderrGuard guard;
    ASSERT_TRUE(shell::open_log_file(log).has_value());
    std::fputs("one line\n", stderr);
    ASSERT_TRUE(shell::redirect_stderr_to_file(fresh).has_value());
    std::fputs("fresh line\n", stderr);
  }
  ::umask(old_mask);
  EXPECT_EQ(read(log), "kept\none line\n");
  EXPECT_EQ(read(fresh), "fresh line\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LogRedirect, AFileThatCannotBeOpenedIsAnErrorWithItsCause) {
  testing_support::TempDir dir;
  const fs::path log = dir.path() / "missing" / "vantory.log";
  const auto opened = shell::open_log_file(log);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().render(), "open log file " + log.string() + ": entity not found (os error 2)");
}

TEST(ContextErrors, RenderTheMessageThenEachCause) {
  EXPECT_EQ((shell::ContextError{"create logs dir", {}}).render(), "create logs dir");
  EXPECT_EQ((shell::ContextError{"create logs dir", {"a", "b"}}).render(), "create logs dir: a: b");
}

}  // namespace log_file_test
