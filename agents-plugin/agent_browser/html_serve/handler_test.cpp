// The connection handler over its local resolver, on the HTTP core's pool
// with a real folder, asked by curl: every answer's status, body and head.
#include "agents-plugin/agent_browser/html_serve/handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace html_handler_test {
namespace {

namespace fs = std::filesystem;
namespace server = browser_mcp::server;
using namespace std::chrono_literals;
using html_serve::FileError;

// Missing parent folders are made first, so a test can name "big/exact.txt" straight away; an
// existing file is emptied before the new bytes go in.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The handler on a pool of its own: token "tok" grants agent "a1" its folder.
struct Served {
  // The agent's folder is a child of the temp directory, which leaves room beside it for a file
  // the agent must not reach. `folder` is initialised from `dir`, so `dir` has to stay declared
  // first.
  testing_support::TempDir dir{"vantory-html-handler"};
  fs::path folder = dir.path() / "a1";
  std::optional<server::PoolHandle> pool;
  std::uint16_t port = 0;

  // Checks here are EXPECT, since gtest's ASSERT macros return and cannot stand in a constructor.
  // After a failed bind `port` stays 0 and `pool` empty.
  explicit Served(std::chrono::milliseconds limit = 15s) {
    auto bound = server::bind_loopback(0);
    EXPECT_TRUE(bound);
    if (!bound) return;
    // Port 0 leaves the choice to the system, so the number is read back from the socket: the
    // handler needs it for its Host check and the tests for their URLs.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(bound->fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    auto resolver = std::make_shared<const html_serve::Resolver>(
        [root = folder](std::string_view token, std::string_view rel) -> std::optional<html_serve::Fetched> {
          // No value means an unknown token; a Fetched that holds an error means a known token
          // whose file was not given. The log tells the two apart.
          if (token != "tok") return std::nullopt;
          return html_serve::Fetched{"a1", html_serve::read_local_file(root, rel)};
        });
    // The members left out keep their defaults; with no video lookup these tests cover the
    // folder's files alone.
    const html_serve::HandlerCaptures captures{limit, resolver, port};
    // The source lambda is not mutable, so a socket captured by value would be const and could not
    // be moved out; through the shared pointer it can.
    auto listening = std::make_shared<server::Socket>(std::move(*bound));
    auto started = server::spawn_pool(
        "html-serve", [listening](const std::atomic<bool>&) -> std::optional<server::Socket> { return std::move(*listening); },
        std::make_shared<const std::function<void(server::Socket)>>(
            [captures](server::Socket s) { html_serve::handle_connection(captures, std::move(s)); }));
    EXPECT_TRUE(started);
    if (started) pool = std::move(*started);
  }
  // A destructor's body runs before the members are destroyed, so the pool is told to stop while
  // the folder still exists.
  ~Served() {
    if (pool) (void)server::stop_pool(*pool);
  }
};

// `status` stays 0 when no full answer came, which matches no expected status.
struct Reply {
  int status = 0;
  std::string head;  // without the status line
  std::string body;
};

// The status, head (without the status line) and body of one answer.
Reply parse_reply(const std::string& raw) {
  Reply out;
  const std::size_t end = raw.find("\r\n\r\n");
  // An answer without the blank line after its head, or too short to hold a status, gives the
  // empty Reply.
  if (end == std::string::npos || raw.size() < 12) return out;
  // "HTTP/1.1 " takes nine characters, so the digits start at index 9: "HTTP/1.1 404 Not Found"
  // gives 404.
  out.status = std::stoi(raw.substr(9, 3));
  const std::size_t line = raw.find("\r\n");
  // The cut leaves out the line break after the last header too, which is the form head_of builds.
  out.head = raw.substr(line + 2, end - line - 2);
  out.body = raw.substr(end + 4);
  return out;
}

// curl's view of one request: `options` go before the URL path on this server.
Reply curl(const Served& s, const std::string& options, const std::string& path) {
  // -i puts the head in front of the body, as parse_reply needs, and --path-as-is stops curl from
  // resolving ".." itself, which would shorten the dot dot paths before the server saw them.
  const std::string raw = testing_support::sh_out(
      fmt::format("curl -s -i --path-as-is --max-time 20 {} {}", options,
                  testing_support::sh_quote(std::string_view(fmt::format("http://127.0.0.1:{}{}", s.port, path)))));
  return parse_reply(raw);
}

// A HEAD request over a plain socket (curl reads no body after HEAD).
Reply head_request(const Served& s, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, s.port);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  // Reads until the server closes the connection, so a body sent after the head of a HEAD answer
  // is seen as well.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return parse_reply(raw);
}

// The tests compare the head as one string, so a header added or moved in http_head has to be
// changed here too.
std::string head_of(std::string_view type, std::size_t length) {
  return fmt::format(
      "Content-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close",
      type, length);
}

TEST(HtmlHandler, EveryAnswerByStatusBodyAndHead) {
  Served s;
  write_file(s.folder / "report.html", "<h1>report</h1>");
  write_file(s.folder / "site/app.css", "body{}");
  write_file(s.folder / ".env.txt", "KEY=1");
  write_file(s.folder / ".git/config.json", "{}");
  write_file(s.folder / "notes.rtf", "rtf");
  // Two links to things that are not served: one leaves the folder and counts as a missing file,
  // the other stays inside but names a hidden file and is denied.
  write_file(s.dir.path() / "outside.html", "outside");
  fs::create_symlink(s.dir.path() / "outside.html", s.folder / "out.html");
  fs::create_symlink(s.folder / ".env.txt", s.folder / "env.txt");
  testing_support::LogCapture log;

  const std::string plain = "text/plain";
  const std::string utf8 = "text/plain; charset=utf-8";
  const std::string missing = "This file is not available.";
  struct Case {
    std::string name, options, path;
    int status;
    std::string body, head;
  };
  // "HEAD" in `options` is no curl option; it picks head_request in the loop. A HEAD for a missing
  // file has no body yet keeps the Content-Length a GET would have, while a "Not available"
  // refusal sends its 13 bytes even to HEAD.
  const std::vector<Case> cases{
      {"served", "", "/tok/report.html?x=1#top", 200, "<h1>report</h1>", head_of("text/html; charset=utf-8", 15)},
      {"HEAD served", "HEAD", "/tok/site/app.css", 200, "", head_of("text/css; charset=utf-8", 6)},
      {"encoded slash", "", "/tok/site%2Fapp.css", 200, "body{}", head_of("text/css; charset=utf-8", 6)},
      {"POST", "-X POST", "/tok/report.html", 405, "Not available", head_of(plain, 13)},
      {"lower-case get", "-X get", "/tok/report.html", 405, "Not available", head_of(plain, 13)},
      {"host localhost", fmt::format("-H 'Host: localhost:{}'", s.port), "/tok/report.html", 403, "Not available",
       head_of(plain, 13)},
      {"token only", "", "/tok", 404, "Not available", head_of(plain, 13)},
      {"dot dot", "", "/tok/site/../report.html", 404, "Not available", head_of(plain, 13)},
      {"encoded dot dot", "", "/tok/site/%2e%2e/report.html", 404, "Not available", head_of(plain, 13)},
      {"encoded dot dot out", "", "/tok/%2e%2e/outside.html", 404, "Not available", head_of(plain, 13)},
      {"NUL", "", "/tok/report%00.html", 404, "Not available", head_of(plain, 13)},
      {"backslash", "", "/tok/site%5capp.css", 404, "Not available", head_of(plain, 13)},
      {"raw backslash", "", "/tok/site\\app.css", 404, "Not available", head_of(plain, 13)},
      {"bad escape", "", "/tok/report%2", 404, "Not available", head_of(plain, 13)},
      {"git", "", "/tok/.git/config.json", 404, "Not available", head_of(plain, 13)},
      {"hidden", "", "/tok/.env.txt", 404, "Not available", head_of(plain, 13)},
      {"doubled slash", "", "/tok/site//app.css", 404, "Not available", head_of(plain, 13)},
      {"unlisted type", "", "/tok/notes.rtf", 404, "Not available", head_of(plain, 13)},
      {"unknown token", "", "/nope/report.html", 404, "Not available", head_of(plain, 13)},
      {"HEAD refused early", "HEAD", "/tok/.env.txt", 404, "Not available", head_of(plain, 13)},
      {"link out of the folder", "", "/tok/out.html", 404, missing, head_of(utf8, missing.size())},
      {"HEAD link out", "HEAD", "/tok/out.html", 404, "", head_of(utf8, missing.size())},
      {"link to a hidden file", "", "/tok/env.txt", 404, "Not available", head_of(plain, 13)},
      {"HEAD link to a hidden file", "HEAD", "/tok/env.txt", 404, "Not available", head_of(plain, 13)},
      {"missing", "", "/tok/gone.html", 404, missing, head_of(utf8, missing.size())},
  };
  for (const Case& c : cases) {
    const Reply r = c.options == "HEAD" ? head_request(s, c.path) : curl(s, c.options, c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.head, c.head) << c.name;
  }
  // The report, the HEAD for the stylesheet and the stylesheet by its encoded slash.
  EXPECT_EQ(log.matching("INFO html_serve.request agent=a1 outcome=served bytes=").size(), 3u);
  EXPECT_EQ(log.matching("INFO html_serve.request outcome=refused status=405").size(), 2u);
  EXPECT_EQ(log.matching("INFO html_serve.request outcome=refused status=403").size(), 1u);
  // The rows from "token only" to "HEAD refused early", which name no agent in the log; another
  // early 404 row raises this count.
  EXPECT_EQ(log.matching("INFO html_serve.request outcome=refused status=404").size(), 14u);
  // GET and HEAD of the link to the hidden file: the answer is the same as an early refusal, so
  // the log reason is what shows the difference.
  EXPECT_EQ(log.matching("agent=a1 outcome=refused reason=denied took_ms=").size(), 2u);
  EXPECT_EQ(log.matching("agent=a1 outcome=refused reason=fileNotFound took_ms=").size(), 3u);
}

TEST(HtmlHandler, ThirtyTwoMebibytesAreServedOneByteMoreIs413) {
  Served s;
  write_file(s.folder / "big/exact.txt", "");
  // resize_file fills the empty file up with zeros, so the test need not build the bytes itself;
  // 32 * 1024 * 1024 = 33554432 is the size expected below.
  fs::resize_file(s.folder / "big/exact.txt", html_serve::kMaxFileBytes);
  write_file(s.folder / "big/over.txt", "");
  fs::resize_file(s.folder / "big/over.txt", html_serve::kMaxFileBytes + 1);
  // Only the status and the byte count come back, so the 32 MiB body does not pass through a
  // string of the test.
  const auto fetch = [&](std::string_view path) {
    return testing_support::sh_out(fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{size_download}}' "
                                               "http://127.0.0.1:{}{}",
                                               s.port, path));
  };
  EXPECT_EQ(fetch("/tok/big/exact.txt"), "200 33554432");
  // 36 is the length of the page that says the file is too large, not a piece of the file.
  EXPECT_EQ(fetch("/tok/big/over.txt"), "413 36");
}

// (html_serve_test swaps a file for a link while it is read, over and over.)
TEST(HtmlHandler, AFileReplacedByALinkOrAnotherFileIsJudgedByWhatTheNameIsNow) {
  testing_support::TempDir dir{"vantory-html-swap"};
  write_file(dir.path() / "page.html", "first");
  // the name turned into a link to a hidden file: refused as that file
  write_file(dir.path() / ".hidden.html", "hidden");
  fs::remove(dir.path() / "page.html");
  fs::create_symlink(dir.path() / ".hidden.html", dir.path() / "page.html");
  // The link's target lies inside the folder, so this is a name that may not be served and not a
  // file outside: denied, where a link out gives notFound.
  EXPECT_EQ(html_serve::read_local_file(dir.path(), "page.html"), std::unexpected(FileError::denied));
  // a fresh file under the same name is another inode: the one read is the one named
  fs::remove(dir.path() / "page.html");
  // The link had to be removed first, or this write would go through it into the hidden file.
  write_file(dir.path() / "page.html", "second");
  EXPECT_EQ(html_serve::read_local_file(dir.path(), "page.html"), "second");
  // A folder that cannot be resolved counts as a missing file.
  EXPECT_EQ(html_serve::read_local_file(dir.path() / "gone", "page.html"), std::unexpected(FileError::notFound));
}

TEST(HtmlHandler, ASilentClientIsAnswered408AtTheLimit) {
  Served s(1s);
  testing_support::LogCapture log;
  // Taken before the connection is made, so the measured time covers the whole limit.
  const auto started = std::chrono::steady_clock::now();
  // curl connects and sends nothing: telnet-like with a raw socket instead
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // A lower bound alone: a slow machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 408 Request Timeout\r\n" + head_of("text/plain", 15) + "\r\n\r\nRequest timeout"))
      << raw;
  EXPECT_EQ(log.matching("INFO html_serve.request outcome=refused status=408").size(), 1u);
}

}  // namespace
}  // namespace html_handler_test
