// The walk over fixture trees in a temporary HOME, read through a reader that
// records which files were asked for.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/ssh_config/discovery.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace discovery_test {

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Notes the bare file name before delegating, so files that fail to open are listed too and the
// expected lists do not depend on the temporary folder's path.
class RecordingReader final : public ssh_config::FileReader {
 public:
  std::expected<std::string, std::string> read_at_most(const fs::path& path, std::size_t max_bytes) override {
    asked.push_back(path.filename().string());
    return real.read_at_most(path, max_bytes);
  }
  ssh_config::RealFileReader real;
  Names asked;
};

// The reader and the log capture live as long as one test, so a second walk() adds to what the
// first left. put() replaces a file's content and writes in binary mode, which keeps "\r\n"
// endings as given.
class Discovery : public ::testing::Test {
 protected:
  void put(const fs::path& rel, const std::string& text) {
    const fs::path p = home_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  Names walk() { return ssh_config::discover_aliases(home_.path().string(), reader_); }
  std::vector<std::string> warnings() const { return logs_.matching("discovery.truncated"); }

  testing_support::TempDir home_{"vantory-sshcfg"};
  RecordingReader reader_;
  testing_support::LogCapture logs_;
};

TEST_F(Discovery, HostLinesRepeatsPatternsQuotesAndComments) {
  put(".ssh/config",
      "# a comment\n"
      "Host web db\n"
      "  HostName 10.0.0.1\n"
      "host web\n"
      "Host * *.internal !bastion gw?\n"
      "Host \"my box\" plain\r\n"
      "Host=eq1\n"
      "HOST = eq2\n"
      "Host alpha # office\n"
      "Host a#b\n"
      "Match host matched\n"
      "Hostname notahost\n"
      "\tHost indented\n");
  // "web" appears twice in the file but keeps only its first position. The Match and Hostname
  // lines add nothing, since the keyword has to equal "host" in full.
  EXPECT_EQ(walk(), (Names{"web", "db", "my box", "plain", "eq1", "eq2", "alpha", "a#b", "indented"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Discovery, IncludesInPathOrderAndWildcardFolders) {
  put(".ssh/config", "Host top\nInclude conf.d/* ~/other/*/config ~/other/*/*.conf /nonexistent/file\nHost last\n");
  put(".ssh/conf.d/b.conf", "Host b\n");
  put(".ssh/conf.d/a.conf", "Host a\n");
  put(".ssh/conf.d/c", "Host c\n");
  fs::create_directories(home_.path() / ".ssh/conf.d/sub.d");  // a folder, not read
  put("other/x/config", "Host never\n");
  put("other/x/y.conf", "Host never2\n");
  // The included names stand between "top" and "last" because includes are followed in place; a,
  // b, c is the sorted order, not the order of writing.
  EXPECT_EQ(walk(), (Names{"top", "a", "b", "c", "last"}));
  // ~/other/*/config is tried as written (no such file); a wildcard folder
  // before a wildcard name is not listed at all.
  EXPECT_EQ(reader_.asked, (Names{"config", "a.conf", "b.conf", "c", "config", "file"}));
  EXPECT_TRUE(warnings().empty());
}

// Both spellings resolve to the same canonical path, and that path is already marked visited while
// the file is still being parsed.
TEST_F(Discovery, SelfIncludeIsReadOnce) {
  put(".ssh/config", "Host one\nInclude config\nInclude ~/.ssh/config\n");
  EXPECT_EQ(walk(), (Names{"one"}));
  EXPECT_EQ(reader_.asked.size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

// The top file is depth 0 and f16 is depth 16, the last one allowed. f17 exists but would be depth
// 17, so 17 files are read, giving h0 to h16.
TEST_F(Discovery, ChainOfEighteenStopsAtDepthSixteen) {
  put(".ssh/config", "Host h0\nInclude f1\n");
  for (int i = 1; i < 18; ++i) put(".ssh/f" + std::to_string(i), "Host h" + std::to_string(i) + "\nInclude f" +
                                                                    std::to_string(i + 1) + "\n");
  const Names names = walk();
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.back(), "h16");
  EXPECT_EQ(reader_.asked.size(), 17u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"[vantory] WARN discovery.truncated kind=ssh_config files=17 bytes=" +
                                                  std::to_string([&] {
                                                    // Sums the sizes on disk of all files but f17, which
                                                    // is refused before it is opened and so adds no
                                                    // bytes.
                                                    std::size_t n = 0;
                                                    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
                                                      if (e.is_regular_file() && e.path().filename() != "f17")
                                                        n += fs::file_size(e.path());
                                                    return n;
                                                  }()) +
                                                  " aliases=17"}));
}

TEST_F(Discovery, ByteAllowanceKeepsTheLastWholeLine) {
  constexpr std::size_t kMiB = 1048576;
  // Exactly 1 MiB: all of it is used, no warning.
  const std::string head = "Host first\n" + std::string(kMiB - 22 - 1, '#') + "\n";
  // The two Host lines take 11 bytes each, the 22 in the filler's length, and the newline after
  // the filler is the 1 more, so the sum is exactly 1 MiB.
  const std::string exact = head + "Host atend\n";
  ASSERT_EQ(exact.size(), kMiB);
  put(".ssh/config", exact);
  EXPECT_EQ(walk(), (Names{"first", "atend"}));
  EXPECT_TRUE(warnings().empty());

  // More than that: used up to its last whole line within the allowance.
  put(".ssh/config", head + "Host cut\nHost more\n");
  const Names names = walk();
  EXPECT_EQ(names.front(), "first");
  // `head` leaves 11 bytes and "Host cut\n" takes 9, so only "Ho" of the next line fits and is cut
  // away.
  EXPECT_EQ(names.size(), 2u);  // "Host cut" ends within the allowance
  EXPECT_EQ(names.back(), "cut");
  // The count shows the full allowance although the 2 cut bytes were not parsed.
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"[vantory] WARN discovery.truncated kind=ssh_config files=1 bytes=1048576 aliases=2"}));
}

TEST_F(Discovery, NonUtf8FileIsPassedOverAndTheFileLimitHolds) {
  put(".ssh/config", "Include bad many/*\nHost after\n");
  put(".ssh/bad", "Host bad\xff\n");
  // Names from 1000 to 1129 have equal length, so byte order is number order and m0 comes first.
  for (int i = 0; i < 130; ++i) put(".ssh/many/" + std::to_string(1000 + i), "Host m" + std::to_string(i) + "\n");
  const Names names = walk();
  EXPECT_EQ(names.front(), "m0");  // nothing of the invalid file
  // The 126 files give m0 to m125, and "after" makes 127. It is still found because its line is in
  // the top file, read before the limit was reached.
  EXPECT_EQ(names.size(), 127u);   // 128 files: config, bad and 126 of many/
  EXPECT_EQ(names.back(), "after");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("files=128 "), std::string::npos);
}

TEST(DiscoveryHome, WithoutHomeReadsRelativeToTheWorkingFolder) {
  testing_support::TempDir dir{"vantory-sshcfg-cwd"};
  fs::create_directories(dir.path() / ".ssh");
  std::ofstream(dir.path() / ".ssh/config") << "Host relative\n";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Names names;
  {
    // Covers only the call, so HOME is unset no longer than needed.
    testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    names = ssh_config::host_ssh_aliases_blocking();
  }
  // The working folder belongs to the whole process, so it is put back before the check and before
  // `dir` is destroyed.
  fs::current_path(before);
  EXPECT_EQ(names, (Names{"relative"}));
}

TEST(GlobMatch, Table) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "", true},          {"*", "abc", true},       {"a*c", "abbbc", true},  {"a*c", "abcd", false},
      {"?", "é", true},         {"??", "é", false},       {"*.conf", "a.conf", true}, {"*.conf", "a.Conf", false},
      {"a*b*c", "aXbYbZc", true}, {"a?c", "ac", false},   {"", "", true},          {"", "x", false},
      {"**x", "abx", true},
  };
  for (const auto& [pattern, name, want] : cases) EXPECT_EQ(ssh_config::glob_match(pattern, name), want) << pattern << " " << name;
}

}  // namespace

}  // namespace discovery_test
