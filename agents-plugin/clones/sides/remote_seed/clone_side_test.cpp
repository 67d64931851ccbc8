// The remote clone side answering from its fields, and the readers of what a
// host prints (NUL-separated listings, sha256sum output, dotenv key names).
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace remote_side_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::CloneRead;
using remote_seed::clean_listing;
using remote_seed::dotenv_key_names;
using remote_seed::parse_hex16_prefix;
using remote_seed::RemoteCloneSide;
using remote_seed::split_nul;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

using Strings = std::vector<std::string>;

TEST(RemoteListing, SplitAtNulBytesWithoutEmptyPieces) {
  using namespace std::string_literals;
  EXPECT_EQ(split_nul("a\0b/c\0"s), (Strings{"a", "b/c"}));
  EXPECT_EQ(split_nul("\0\0a\0\0b"s), (Strings{"a", "b"}));
  EXPECT_EQ(split_nul(""), Strings{});
  EXPECT_EQ(split_nul("\0"s), Strings{});
  EXPECT_EQ(split_nul("line\nbreak\0"s), (Strings{"line\nbreak"}));
}

TEST(RemoteListing, CleanedSortedAndEachOnce) {
  EXPECT_EQ(clean_listing({"b.txt", "", "a/node_modules/x.js", "out/o", "outer/o", ".DS_Store", "d/Thumbs.db",
                           "d/Desktop.ini", "a.txt", "b.txt", ".claude-plugin/types/t.d.ts", "x/.venv/lib",
                           "x/venv/lib", "dep/"}),
            (Strings{".claude-plugin/types/t.d.ts", "a.txt", "b.txt", "d/Desktop.ini", "dep/", "outer/o",
                     "x/venv/lib"}));
  // The reader as a gather uses it: the host's output in, the side's paths out.
  using namespace std::string_literals;
  EXPECT_EQ(clean_listing(split_nul(".env\0dist/a.js\0.env\0src/new.rs\0"s)), (Strings{".env", "src/new.rs"}));
}

TEST(RemoteListing, Hex16Prefix) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"0123456789abcdef", 0x0123456789abcdefULL},
           {"FEDCBA9876543210ffff  file", 0xfedcba9876543210ULL},
           {"ffffffffffffffff", 0xffffffffffffffffULL},
           {"0000000000000000", 0},
           {"0123456789abcde", std::nullopt},   // 15 digits
           {"0123456789abcdeg", std::nullopt},  // not hexadecimal
           {"+123456789abcdef0", std::nullopt},
           {" 123456789abcdef0", std::nullopt},
           {"0x23456789abcdef0", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(parse_hex16_prefix(c.text), c.want) << c.text;
}

TEST(RemoteDotenvKeys, NamesAsTheHostListsThem) {
  struct Case {
    const char* text;
    std::set<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"export FOO=1\n# BAR=2\nBAZ=3", {"BAZ", "FOO"}},
           {"1ABC=1\n_OK=1\nA-B=1\nb9=1\n=x\nnothing", {"_OK", "b9"}},
           // A double-quoted value over three lines: the lines inside give nothing.
           {"KEY=\"first\nINSIDE=1\nlast\"\nAFTER=2\n", {"AFTER", "KEY"}},
           {"S='one\nIN=1\n' trailing\nNEXT=1", {"NEXT", "S"}},
           // Closed on its own line: nothing stays open.
           {"Q=\"a\"\nNEXT=1\nR='b' # c\nLAST=1", {"LAST", "NEXT", "Q", "R"}},
           // A quote of the other kind does not close the value.
           {"M=\"open\nX='1'\n\"\nY=1", {"M", "Y"}},
           // A line skipped for its key opens nothing.
           {"9BAD=\"open\nGOOD=1", {"GOOD"}},
           {"CR=1\r\nexport   LF = 2\r\n", {"CR", "LF"}},
       })
    EXPECT_EQ(dotenv_key_names(c.text), c.want) << c.text;
}

// Runs `read` on the FIFO `fifo`, which nobody writes to. A read that blocks
// on it is failed after five seconds and freed by a writer that comes and goes.
template <class Read>
auto without_stall(const fs::path& fifo, Read read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read waited for a writer of " << fifo;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return done.get();
}

class RemoteSideFacts : public ::testing::Test {
 protected:
  RemoteSideFacts() {
    side_.meaningful_paths = {".env", "docs/notes.md", "src/new.rs", "tmp/"};
    side_.digests = {{".env", 11}, {"src/new.rs", 22}};
    side_.sizes = {{".env", 40}, {"src/new.rs", 7}};
    side_.dotenv_keys = {{".env", {"FOO", "ONLY_REMOTE"}}};
  }

  testing_support::TempDir dir_;
  RemoteCloneSide side_;
};

TEST_F(RemoteSideFacts, AnswersFromItsFields) {
  const Strings ignore = {"docs/"};
  EXPECT_EQ(side_.meaningful(ignore), (Strings{".env", "src/new.rs", "tmp/"}));
  EXPECT_EQ(side_.meaningful({}), side_.meaningful_paths);
  EXPECT_EQ(side_.meaningful_checked(ignore), (agents::clone::CheckedPaths{side_.meaningful(ignore), false}));

  EXPECT_EQ(side_.clone_hash("src/new.rs"), 22u);
  EXPECT_EQ(side_.clone_read("src/new.rs"), CloneRead{CloneRead::Hash{22}});
  // Listed but without a digest, or not known at all: Missing, never Unreadable.
  for (const char* rel : {"docs/notes.md", "tmp/", "nowhere"}) {
    EXPECT_EQ(side_.clone_hash(rel), std::nullopt) << rel;
    EXPECT_EQ(side_.clone_read(rel), CloneRead{CloneRead::Missing{}}) << rel;
  }
  EXPECT_EQ(side_.clone_size(".env"), 40u);
  EXPECT_EQ(side_.clone_size("docs/notes.md"), 0u);
}

// The project file is fingerprinted as the host's sha256sum output is read.
TEST_F(RemoteSideFacts, ProjectHashIsTheDigestTheHostWouldPrint) {
  for (const std::size_t n : {0u, 3u, 65536u, 200000u}) {
    const fs::path file = dir_.path() / ("p" + std::to_string(n));
    std::string bytes(n, 'a');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
    spill(file, bytes);
    const auto want = parse_hex16_prefix(sh_out("sha256sum " + sh_quote(file)));
    ASSERT_TRUE(want.has_value()) << "sha256sum gave nothing";
    EXPECT_EQ(side_.project_hash(file), want) << n;
  }
  EXPECT_EQ(side_.project_hash(dir_.path() / "none"), std::nullopt);
  EXPECT_EQ(side_.project_hash(dir_.path()), std::nullopt);
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(without_stall(fifo, [&] { return side_.project_hash(fifo); }), std::nullopt);
}

TEST_F(RemoteSideFacts, DotenvKeysDifferByNameOnly) {
  const fs::path project = dir_.path() / ".env";
  spill(project, "FOO=a value the host never sent\nexport ONLY_LOCAL=\"multi\nHIDDEN=1\n\"\n");
  EXPECT_EQ(side_.dotenv_changed_keys(".env", project), (Strings{"ONLY_LOCAL", "ONLY_REMOTE"}));
  // No key set for the path on the host, or no project file: the other side's names.
  EXPECT_EQ(side_.dotenv_changed_keys(".env.local", project), (Strings{"FOO", "ONLY_LOCAL"}));
  EXPECT_EQ(side_.dotenv_changed_keys(".env", dir_.path() / "none"), (Strings{"FOO", "ONLY_REMOTE"}));
}

}  // namespace
}  // namespace remote_side_test
