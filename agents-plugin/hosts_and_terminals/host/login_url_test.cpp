#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace login_url_test {

namespace {

// A reader over a pipe whose writer sends `pieces` one write each, with a
// pause between them, so that each piece arrives as a read of its own.
struct PipedOutput {
  explicit PipedOutput(std::vector<std::string> pieces) {
    ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the last piece
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    writer = std::thread([fd = fds[1], pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
          const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      ::close(fd);
    });
  }
  ~PipedOutput() { writer.join(); }
  int read_fd = -1;
  std::thread writer;
};

std::expected<host::LoginUrl, std::string> read_url(std::vector<std::string> pieces,
                                                    std::size_t limit = host::kLoginUrlLimit) {
  PipedOutput out(std::move(pieces));
  auto found = host::parse_login_url(kit::pty::Reader(out.read_fd), limit);
  return found;
}

const std::string kUrl = "https://claude.ai/oauth/authorize?code=true&client_id=abc&state=xyz";

TEST(LoginUrl, FindsTheAddressAsItStands) {
  struct Case {
    std::string text;
    std::optional<std::string> url;
    bool ended;
  };
  const Case cases[] = {
      {"Open " + kUrl + "\r\n", kUrl, true},
      {"\x1b]8;;" + kUrl + "\x1b\\link\x1b]8;;\x1b\\", kUrl, true},  // an OSC 8 link
      {kUrl + "\x1b[0m", kUrl, true},                                 // a colour change right after it
      {"https:// then " + kUrl + "\n", std::nullopt, false},          // only the first https:// counts
      {"https://", std::nullopt, false},
      {"see " + kUrl, kUrl, false},                                   // runs to the end: maybe cut
      {"x https://h.example/\xc2\xa0more", "https://h.example/", true},  // no-break space ends it
      {"nothing here", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto found = host::find_login_url(c.text);
    ASSERT_EQ(found.has_value(), c.url.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(found->url, *c.url) << c.text;
      EXPECT_EQ(found->ended, c.ended) << c.text;
    }
  }
}

// An address cut by the boundary of a 4 KiB read is taken whole from the
// next read, and the bytes read come back with it.
TEST(LoginUrl, AddressSplitAcrossTwoReadsIsTakenWhole) {
  const std::string lead(4096 - 30, '.');
  const std::string first = lead + kUrl.substr(0, 30);
  const std::string second = kUrl.substr(30) + "\r\nPaste code here > ";
  auto found = read_url({first, second});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->url, kUrl);
  EXPECT_EQ(found->bytes, first + second);
}

TEST(LoginUrl, AddressAtTheEndOfOutputCounts) {
  auto found = read_url({"Visit " + kUrl});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->url, kUrl);
}

TEST(LoginUrl, NoAddressGivesTheErrors) {
  // "https://" followed by a space is no address; the output ends.
  auto ended = read_url({"https:// nothing\r\n", "more text " + kUrl + "\r\n"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "no sign-in URL from the host's Claude");
  // Past the limit (a short one here) without an address.
  auto flooded = read_url({std::string(4096, 'a'), std::string(4096, 'b'), kUrl + "\n"}, 6000);
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error(), "no sign-in URL from the host's Claude");
  // A read error.
  auto failed = host::parse_login_url(kit::pty::Reader(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("reading login PTY: ")) << failed.error();
}

TEST(LoginUrl, ClaudeReadyMarker) {
  EXPECT_TRUE(host::parse_claude_ready("noise\n  VANTORY_CLAUDE_READY=1 \r\n"));
  EXPECT_FALSE(host::parse_claude_ready("VANTORY_CLAUDE_READY=0\n"));
  EXPECT_FALSE(host::parse_claude_ready("xVANTORY_CLAUDE_READY=1\n"));
  EXPECT_FALSE(host::parse_claude_ready(""));
}

}  // namespace

}  // namespace login_url_test
