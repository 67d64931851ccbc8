// The HTML server: paths and types it serves, grants, requests over a real
// loopback connection against a real folder, and the remote probe and fetch
// script over the loopback sshd.
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace html_serve_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using html_serve::FileError;
using testing_support::LogCapture;

// Parent folders are created as needed and an existing file is cut to nothing first, so a second
// call replaces the content. The stream is a temporary: it is flushed and closed at the end of the
// statement, so the bytes are on disk for the server before the next line runs.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of `size` bytes (sparse).
void sized_file(const fs::path& path, std::uintmax_t size) {
  // The empty write creates the file, or cuts an existing one to 0 bytes, so the resize only ever
  // extends it. Every byte of the result reads as zero, and a file of 256 MiB costs no real
  // writing.
  write_file(path, "");
  fs::resize_file(path, size);
}

// Agents "a1" and "a2" of project "p" in folders of their own; "r1" on the
// host `remote_host` (when set) in `remote_folder`.
class Places final : public html_serve::AgentPlaces {
 public:
  // Read by folder() without the mutex, as is remote_folder, so both must be filled before the
  // server can receive a request and left alone afterwards. Only the host may change while a
  // server runs.
  std::map<std::string, fs::path> folders;
  fs::path remote_folder;

  // May be called while the server runs: the next host() lookup gets the new transport, while a
  // lookup already answered keeps the copy it was given. That is how a test makes a host go away
  // between two requests.
  void set_host(transport::Transport host) {
    std::lock_guard lock(mutex_);
    remote_host_ = std::move(host);
  }

  std::expected<html_serve::AgentFolder, std::string> folder(std::string_view project,
                                                             std::string_view agent) override {
    // The text of a lookup error reaches serve_html's caller unchanged, which is why a test can
    // expect "agent not found" as the refusal itself.
    if (project != "p") return std::unexpected(std::string("project not found"));
    // "r1" is tested before the map and is the one agent with a host id, which marks its folder as
    // being on a host. The id "h1" is never compared: host() ignores its argument.
    if (agent == "r1") return html_serve::AgentFolder{remote_folder, std::string("h1")};
    const auto it = folders.find(std::string(agent));
    if (it == folders.end()) return std::unexpected(std::string("agent not found"));
    return html_serve::AgentFolder{it->second, std::nullopt};
  }
  std::expected<transport::Transport, std::string> host(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (!remote_host_) return std::unexpected(std::string("hostUnknown"));
    // The copy is made while the lock is still held, and the lock is gone once the caller uses it,
    // so a slow script run on the host never blocks set_host.
    return *remote_host_;
  }

 private:
  std::mutex mutex_;  // guards remote_host_ (the pool's workers read it)
  std::optional<transport::Transport> remote_host_;
};

// One request's bytes to 127.0.0.1:`port`, and everything answered until the
// server closes.
std::string http_exchange(std::uint16_t port, std::string_view request) {
  // Each call opens a connection of its own, since the server answers one request and closes.
  // Nothing is kept between two calls, so they may follow each other in any order.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // This text holds no blank line, so parse_answer turns it into status 0 and the caller's
    // status check fails instead of reading a half-made answer.
    return "connect failed";
  }
  std::size_t sent = 0;
  // send may take only part of a long request, so the loop goes on from the first unsent byte. The
  // server may also answer and close before it has read everything, as with the 70,000-byte
  // header; MSG_NOSIGNAL turns the resulting SIGPIPE, which would end the test process, into a
  // plain error.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send only stops the sending. The answer is still read below, because a server that
    // refuses a request early may already have sent it.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  // The end of the answer is the server's closing, not Content-Length. A body longer or shorter
  // than announced therefore shows up in the test.
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A status of 0 means that no complete head was received; no real answer has it, so every status
// check fails on it.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits at the first blank line. In "HTTP/1.1 404 Not Found" the version takes offsets 0 to 7 and
// a space offset 8, so the three digits start at 9. The kept head ends before the blank line: its
// last header has no "\r\n" after it, and a search for "\r\nName: value\r\n" can only find a
// header that is not the last.
Answer parse_answer(const std::string& raw) {
  Answer out;
  const std::size_t end = raw.find("\r\n\r\n");
  // The length check keeps substr(9, 3) within the text when the blank line comes very early.
  if (end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.head = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  return out;
}

// The path part of a granted URL ("/<token>/<rel>").
std::string url_path(const std::string& url, std::uint16_t port) {
  const std::string prefix = fmt::format("http://127.0.0.1:{}", port);
  return url.starts_with(prefix) ? url.substr(prefix.size()) : url;
}

TEST(HtmlServePaths, TypesPathsAndDecoding) {
  // Only what follows the last "." of the last component counts: "x.tar.gz" is judged as "gz",
  // "x.css/y" has no extension at all because its dot is in a folder's name, and "x." has an empty
  // one.
  EXPECT_EQ(html_serve::content_type_for("a/b/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(html_serve::content_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(html_serve::content_type_for("x.tar.gz"), std::nullopt);
  EXPECT_EQ(html_serve::content_type_for("css"), std::nullopt);
  EXPECT_EQ(html_serve::content_type_for("x."), std::nullopt);
  EXPECT_EQ(html_serve::content_type_for("x.css/y"), std::nullopt);

  struct Case {
    std::string rel;
    std::optional<std::string> normal;
  };
  // The entry with a NUL gives its length, 8, explicitly; built from the literal alone the string
  // would stop at "a" and test something else. Entries with a result of none must be refused, not
  // repaired: "a/../b.html" does not become "b.html".
  const std::vector<Case> cases{
      {"index.html", "index.html"},
      {"site/css/app.css", "site/css/app.css"},
      {".well/x.js", ".well/x.js"},  // only the last segment may not be hidden
      {"", std::nullopt},
      {"/index.html", std::nullopt},
      {"a//b.html", std::nullopt},
      {"a/", std::nullopt},
      {"./a.html", std::nullopt},
      {"a/../b.html", std::nullopt},
      {".git/config.json", std::nullopt},
      {"a/.git/x.html", std::nullopt},
      {".GIT/x.html", ".GIT/x.html"},  // compared exactly
      {".hidden.html", std::nullopt},
      {"a\\b.html", std::nullopt},
      {std::string("a\0b.html", 8), std::nullopt},
      {"notes.exe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(html_serve::servable_rel_path(c.rel), c.normal) << c.rel;

  // An encoded slash turns into a real separator, so whether a path is servable has to be judged
  // on the decoded text; judged before, "a%2Fb.html" would look like a single segment.
  EXPECT_EQ(html_serve::decode_path("a%2Fb.html"), "a/b.html");
  EXPECT_EQ(html_serve::decode_path("%C3%A9.html"), "\xC3\xA9.html");
  // Only one digit follows the "%" here, and in the next case the two characters are not
  // hexadecimal. Both give none instead of keeping the "%" as it stands.
  EXPECT_EQ(html_serve::decode_path("a%2"), std::nullopt);
  EXPECT_EQ(html_serve::decode_path("a%zz.html"), std::nullopt);
  EXPECT_EQ(html_serve::decode_path("%FF.html"), std::nullopt);  // not UTF-8

  // Encoding works on bytes: the two UTF-8 bytes C3 A9 become two escapes and a space becomes %20,
  // while the slash between the segments stays as it is.
  EXPECT_EQ(html_serve::file_url(4000, "t0k", "r\xC3\xA9port dir/a b.html"),
            "http://127.0.0.1:4000/t0k/r%C3%A9port%20dir/a%20b.html");
  // The last argument asks for a HEAD answer: Content-Length is still 13, the length of "Not
  // available", but the text ends at the blank line. The whole string is compared, so the order of
  // the headers is fixed here too.
  EXPECT_EQ(html_serve::http_response(404, "text/plain", "Not available", true),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
}

TEST(HtmlServePaths, VideoTypesAndTheRangesAskedOfAFile) {
  EXPECT_EQ(html_serve::video_type_for("clips/Demo.MP4"), "video/mp4");
  // A backslash also separates components for videos, whereas servable_rel_path refuses a path
  // that contains one.
  EXPECT_EQ(html_serve::video_type_for("d\\talk.webm"), "video/webm");
  EXPECT_EQ(html_serve::video_type_for("a.mov"), "video/quicktime");
  // The only dot is the first character, so this is a hidden file without an extension rather than
  // a video.
  EXPECT_EQ(html_serve::video_type_for(".mp4"), std::nullopt);
  EXPECT_EQ(html_serve::video_type_for("report.html"), std::nullopt);
  EXPECT_EQ(html_serve::content_type_for("a.mp4"), std::nullopt) << "no video is served as a file of the folder";

  using Kind = html_serve::RangeAnswer::Kind;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t length;
  };
  // Both ends of a range are included: 100-199 is 199 - 100 + 1 = 100 bytes. A suffix counts from
  // the end, so -10 of 1000 starts at 990, and -5000 is cut to the whole file yet still answered
  // as a part. In an empty file even byte 0 is past the end. A start too large for 64 bits counts
  // as malformed and gets the whole file, unlike 2000, which is a valid number past the end and
  // cannot be satisfied.
  const std::vector<Case> cases{
      {std::nullopt, 1000, Kind::whole, 0, 1000},
      {"bytes=0-", 1000, Kind::part, 0, 1000},
      {"bytes=100-199", 1000, Kind::part, 100, 100},
      {"bytes=990-5000", 1000, Kind::part, 990, 10},  // the end is cut at the file's
      {"bytes=999-999", 1000, Kind::part, 999, 1},
      {"bytes=-10", 1000, Kind::part, 990, 10},
      {"bytes=-5000", 1000, Kind::part, 0, 1000},
      {"Bytes= 5 - 9", 1000, Kind::part, 5, 5},
      {"bytes=1000-", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=2000-3000", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, Kind::whole, 0, 1000},  // several ranges: the whole file
      {"bytes=9-3", 1000, Kind::whole, 0, 1000},
      {"bytes=x-", 1000, Kind::whole, 0, 1000},
      {"bytes=+5-", 1000, Kind::whole, 0, 1000},
      {"bytes=5", 1000, Kind::whole, 0, 1000},
      {"items=0-5", 1000, Kind::whole, 0, 1000},
      {"bytes=99999999999999999999-", 1000, Kind::whole, 0, 1000},
  };
  for (const Case& c : cases) {
    const html_serve::RangeAnswer a = html_serve::answer_range(c.header, c.size);
    // The header is printed with each check because the table runs in one loop; without it a
    // failure would not tell which entry it came from.
    EXPECT_EQ(a.kind, c.kind) << c.header.value_or("(none)");
    EXPECT_EQ(a.first, c.first) << c.header.value_or("(none)");
    EXPECT_EQ(a.length, c.length) << c.header.value_or("(none)");
  }
}

// Members are initialised in the order they are declared, so `dir` must stay before a1 and a2,
// whose paths are built from it. `places` is shared with each test's server, which asks it for the
// agents' folders.
class HtmlServeLocal : public ::testing::Test {
 protected:
  testing_support::TempDir dir{"vantory-html-serve"};
  std::shared_ptr<Places> places = std::make_shared<Places>();
  fs::path a1 = dir.path() / "a1";
  fs::path a2 = dir.path() / "a2";

  // The files cover one way each of being allowed or refused. Two links have servable names but
  // bad targets: out.html leads out of the folder and to-hidden.html to a hidden file inside it.
  // dir.html is a directory with a servable name. The contents are short and of different lengths
  // so that the logged byte counts can be told apart.
  void SetUp() override {
    places->folders = {{"a1", a1}, {"a2", a2}};
    write_file(a1 / "report.html", "<h1>report</h1>");
    write_file(a1 / "site/app.css", "body{}");
    write_file(a1 / "a/b.js", "1;");
    write_file(a1 / ".git/x.html", "git");
    write_file(a1 / ".secret.html", "hidden");
    write_file(a1 / "notes.exe", "exe");
    write_file(dir.path() / "outside.html", "outside");
    fs::create_directories(a1 / "dir.html");
    fs::create_symlink(dir.path() / "outside.html", a1 / "out.html");
    fs::create_symlink(a1 / ".secret.html", a1 / "to-hidden.html");
    write_file(a2 / "index.html", "two");
  }
};

TEST_F(HtmlServeLocal, OneTokenPerAgentAndRefusalsLogged) {
  html_serve::HtmlServer server(places);
  // Capturing starts before the first grant, because that grant starts the listener and its log
  // line is counted below.
  LogCapture log;
  const auto first = server.serve_html("p", "a1", "report.html");
  ASSERT_TRUE(first) << first.error();
  // An absolute path with a ".." in it names the same file once resolved, so it must give the very
  // same URL as the relative name.
  const auto again = server.serve_html("p", "a1", (a1 / "site/../report.html").string());
  const auto other = server.serve_html("p", "a2", "index.html");
  ASSERT_TRUE(again && other);
  ASSERT_TRUE(server.port());
  const std::uint16_t port = *server.port();
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(first->starts_with(fmt::format("http://127.0.0.1:{}/", port))) << *first;
  // The path begins with a slash, so the token is characters 1 to 32. It belongs to the agent, not
  // to the file: a2's differs although the same server made both.
  const std::string token1 = url_path(*first, port).substr(1, 32);
  const std::string token2 = url_path(*other, port).substr(1, 32);
  EXPECT_NE(token1, token2);
  EXPECT_EQ(token1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(url_path(*first, port), "/" + token1 + "/report.html");

  struct Refusal {
    std::string agent;
    std::string path;
    std::string code;
  };
  // site/app.css exists, so its refusal is about the type alone. out.html lies in the folder by
  // name and is refused for where its link leads. The .git and hidden files are inside the folder
  // as well, yet are reported with the same code as files outside it.
  const std::vector<Refusal> refusals{
      {"a1", "missing.html", "fileNotFound"},
      {"a1", "site/app.css", "notAnHtmlFile"},
      {"a1", "out.html", "outsideAgentFolder"},
      {"a1", (dir.path() / "outside.html").string(), "outsideAgentFolder"},
      {"a1", ".git/x.html", "outsideAgentFolder"},
      {"a1", ".secret.html", "outsideAgentFolder"},
      {"a9", "index.html", "agent not found"},
  };
  for (const Refusal& r : refusals) {
    const auto refused = server.serve_html("p", r.agent, r.path);
    EXPECT_EQ(refused, std::unexpected(r.code)) << r.path;
  }
  // Three grants were made but one listener serves them all. The two "granted" lines for a1 show
  // that a repeated grant is logged again although it gives no new token.
  EXPECT_EQ(log.matching("INFO html_serve.listen port=").size(), 1u);
  EXPECT_EQ(log.matching("INFO html_serve.grant agent=a1 remote=false outcome=granted").size(), 2u);
  // The four are out.html, the absolute path to outside.html, .git/x.html and .secret.html.
  EXPECT_EQ(log.matching("html_serve.grant agent=a1 remote=false outcome=refused reason=outsideAgentFolder").size(), 4u);
  EXPECT_EQ(log.matching("reason=fileNotFound").size(), 1u);
  EXPECT_TRUE(log.matching("agent=a9").empty());  // a lookup failure is not logged
}

TEST_F(HtmlServeLocal, RequestsAreAnsweredByWhatTheGrantAllows) {
  html_serve::HtmlServer server(places);
  const auto url = server.serve_html("p", "a1", "report.html");
  ASSERT_TRUE(url) << url.error();
  const std::uint16_t port = *server.port();
  const std::string token = url_path(*url, port).substr(1, 32);
  const auto get = [&](std::string_view method, std::string_view target, std::string host = "") {
    if (host.empty()) host = fmt::format("127.0.0.1:{}", port);
    return parse_answer(http_exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n\r\n", method, target, host)));
  };
  // Started after the grant, so the counts below concern requests only.
  LogCapture log;

  // The query and the fragment are cut off before the path is looked up; otherwise the name would
  // end in "?x=1#top" and have no servable type.
  const Answer served = get("GET", "/" + token + "/report.html?x=1#top");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "<h1>report</h1>");
  EXPECT_NE(served.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(served.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  const Answer head = get("HEAD", "/" + token + "/site/app.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 6"), std::string::npos);
  EXPECT_EQ(head.body, "");
  // The encoded slash is decoded before the lookup, so this opens b.js in the folder a.
  EXPECT_EQ(get("GET", "/" + token + "/a%2Fb.js").body, "1;");

  struct Case {
    std::string method;
    std::string target;
    std::string host;
    int status;
    std::string body;
  };
  const std::string t = "/" + token;
  // The two 404 texts tell where a request failed. "Not available" answers a target that is
  // refused as such, such as a bad escape, an unservable path or an unknown token; "This file is
  // not available." answers a servable path with no file to give. to-hidden.html is the exception:
  // its path is servable, but its target is denied and gets the first text.
  const std::vector<Case> cases{
      {"POST", t + "/report.html", "", 405, "Not available"},
      {"GET", t + "/report.html", fmt::format("localhost:{}", port), 403, "Not available"},
      {"GET", t + "/report%2", "", 404, "Not available"},
      {"GET", t + "/.git/x.html", "", 404, "Not available"},
      {"GET", t + "/.secret.html", "", 404, "Not available"},
      {"GET", t + "/site/../report.html", "", 404, "Not available"},
      {"GET", t + "/notes.exe", "", 404, "Not available"},
      {"GET", t + "/site/", "", 404, "Not available"},
      {"GET", t, "", 404, "Not available"},
      {"GET", "/0123456789abcdef0123456789abcdef/report.html", "", 404, "Not available"},
      {"GET", t + "/out.html", "", 404, "This file is not available."},
      {"GET", t + "/to-hidden.html", "", 404, "Not available"},
      {"GET", t + "/dir.html", "", 404, "This file is not available."},
      {"GET", t + "/gone.html", "", 404, "This file is not available."},
  };
  for (const Case& c : cases) {
    const Answer a = get(c.method, c.target, c.host);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  // 15 is the length of "<h1>report</h1>", so just the first request matches; the other served
  // files are 6 and 2 bytes long.
  EXPECT_EQ(log.matching("INFO html_serve.request agent=a1 outcome=served bytes=15 took_ms=").size(), 1u);
  EXPECT_EQ(log.matching("outcome=refused status=405").size(), 1u);
  EXPECT_EQ(log.matching("outcome=refused status=403").size(), 1u);
  // Nine cases answer 404 with "Not available", but only eight are logged by status. The ninth,
  // to-hidden.html, got as far as the file and is logged with a reason, as are out.html, dir.html
  // and gone.html.
  EXPECT_EQ(log.matching("outcome=refused status=404").size(), 8u);
  EXPECT_EQ(log.matching("agent=a1 outcome=refused reason=fileNotFound").size(), 3u);
  EXPECT_EQ(log.matching("agent=a1 outcome=refused reason=denied").size(), 1u);

  // a request the reader refuses is a plain 400, not logged
  const Answer bad = parse_answer(
      http_exchange(port, fmt::format("GET {}/report.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Filler: {}\r\n\r\n", t,
                                      port, std::string(70'000, 'x'))));
  // The filler makes the head over 70,000 bytes long. The request is otherwise valid, with a
  // granted token and the right Host, so the 400 comes from the size alone.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad request");
  EXPECT_TRUE(log.matching("status=400").empty());
}

TEST_F(HtmlServeLocal, FilesUpToThirtyTwoMebibytesAreServed) {
  html_serve::HtmlServer server(places);
  // The two sizes stand on either side of the limit: 33,554,432 bytes must be served and
  // 33,554,433 must not.
  sized_file(a1 / "big/exact.txt", html_serve::kMaxFileBytes);
  sized_file(a1 / "big/over.txt", html_serve::kMaxFileBytes + 1);
  ASSERT_TRUE(server.serve_html("p", "a1", "report.html"));
  // fetch_granted is called directly, without a connection, to see the bytes themselves. Asking
  // again for a grant of report.html is just a way to get the agent's token, which opens every
  // servable file in the folder.
  const auto exact = server.fetch_granted(
      url_path(*server.serve_html("p", "a1", "report.html"), *server.port()).substr(1, 32), "big/exact.txt");
  // There are two levels to check: the outer value is missing for an unknown token, the inner one
  // holds the reason why a file could not be read.
  ASSERT_TRUE(exact && exact->bytes);
  EXPECT_EQ(exact->bytes->size(), html_serve::kMaxFileBytes);
  const std::string token = url_path(*server.serve_html("p", "a1", "report.html"), *server.port()).substr(1, 32);
  const Answer over = parse_answer(http_exchange(
      *server.port(), fmt::format("GET /{}/big/over.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, *server.port())));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "This file is too large to open here.");
}

// `size` bytes that differ from one offset to the next.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

TEST_F(HtmlServeLocal, AGrantedVideoIsServedInRangesBehindATokenOfItsOwnThatTheAgentsPagesLack) {
  html_serve::HtmlServer server(places);
  const std::string bytes = patterned(1000);
  write_file(a1 / "clips/demo.mp4", bytes);
  write_file(a1 / "clips/other.mp4", "other");
  write_file(dir.path() / "elsewhere/secret.webm", "secret");
  // grant_video wants a canonical path, and the temporary folder may itself be reached through a
  // link. It has to be taken now, while the file exists, because the path is used again after the
  // file has been removed.
  const fs::path demo = fs::canonical(a1 / "clips/demo.mp4");
  LogCapture log;
  const auto url = server.grant_video("p", "a1", demo);
  ASSERT_TRUE(url) << url.error();
  const std::uint16_t port = *server.port();
  const std::string token = url_path(*url, port).substr(1, 32);
  // The file's path starts with a slash of its own, so token and path are simply joined. The
  // comparison holds because nothing in this path needs percent-encoding.
  EXPECT_EQ(url_path(*url, port), "/" + token + demo.string()) << "the address is the file's own path";
  const auto page = server.serve_html("p", "a1", "report.html");
  ASSERT_TRUE(page);
  const std::string page_token = url_path(*page, port).substr(1, 32);
  EXPECT_NE(page_token, token) << "a page's script must not read the agent's videos";
  EXPECT_EQ(server.grant_video("p", "a1", demo), *url) << "granted again: the same address";
  const std::string other_token = url_path(*server.serve_html("p", "a2", "index.html"), port).substr(1, 32);
  // `extra` consists of whole header lines, each with its own "\r\n". The "\r\n" after it in the
  // format is the blank line that ends the head.
  const auto get = [&](std::string_view method, const std::string& target, std::string_view extra = "") {
    return parse_answer(http_exchange(
        port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, target, port, extra)));
  };
  const std::string video = url_path(*url, port);

  const Answer part = get("GET", video, "Range: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(100, 100));
  // The line breaks on both sides make sure that a whole header line is matched: without the last
  // one, "Content-Length: 100" would also be found in "Content-Length: 1000".
  EXPECT_NE(part.head.find("\r\nContent-Range: bytes 100-199/1000\r\n"), std::string::npos) << part.head;
  EXPECT_NE(part.head.find("\r\nContent-Length: 100\r\n"), std::string::npos) << part.head;
  EXPECT_NE(part.head.find("\r\nContent-Type: video/mp4\r\n"), std::string::npos) << part.head;
  EXPECT_NE(part.head.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos) << part.head;
  EXPECT_EQ(get("GET", video, "Range: bytes=-10\r\n").body, bytes.substr(990));
  const Answer whole = get("GET", video);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_NE(whole.head.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos) << whole.head;
  // a validator this server never gave cannot match: the whole file
  EXPECT_EQ(get("GET", video, "Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n").status, 200);
  const Answer past = get("GET", video, "Range: bytes=1000-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_NE(past.head.find("\r\nContent-Range: bytes */1000\r\n"), std::string::npos) << past.head;
  // HEAD answers what GET would, with status 206 and the length of the part, 10, not that of the
  // file.
  const Answer head = get("HEAD", video, "Range: bytes=0-9\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_NE(head.head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head.head;
  EXPECT_EQ(head.body, "");

  // only that file, and only behind that token: not behind the agent's
  // pages' token (what a script in its report would fetch), and the
  // video's token opens none of its pages
  const fs::path other = fs::canonical(a1 / "clips/other.mp4");
  // Each entry changes one thing about a good address: the token, the file, or the way the path is
  // written. The last names the granted file through an extra "." segment and is refused as well,
  // so a path must be written just as it was granted.
  const std::vector<std::string> refused{
      "/" + page_token + demo.string(),
      "/" + token + "/report.html",
      "/" + other_token + demo.string(),
      "/" + token + other.string(),
      "/" + token + fs::canonical(a1 / "report.html").string(),
      "/" + token + fs::canonical(dir.path() / "elsewhere/secret.webm").string(),
      "/" + token + "/clips/demo.mp4",
      "/" + token + demo.parent_path().string(),
      "/" + token + demo.parent_path().string() + "/./demo.mp4",
  };
  for (const std::string& target : refused) {
    const Answer a = get("GET", target, "Range: bytes=0-9\r\n");
    EXPECT_EQ(a.status, 404) << target;
    // Either text is right here, as it depends on the step that refused the request; what matters
    // is that none of the targets yields a byte of a file.
    EXPECT_TRUE(a.body == "Not available" || a.body == "This file is not available.") << target << ": " << a.body;
  }
  EXPECT_EQ(log.matching("INFO html_serve.request agent=a1 outcome=served bytes=100 took_ms=").size(), 1u);
  EXPECT_EQ(log.matching("agent=a1 outcome=refused status=416").size(), 1u);
  EXPECT_TRUE(log.matching("agent=a2 outcome=served").empty());

  // the granted name replaced by a link to another video is not followed
  fs::remove(demo);
  // The link's target is itself a readable video, so a server that followed the link would answer
  // 200 with "secret".
  fs::create_symlink(dir.path() / "elsewhere/secret.webm", demo);
  // A fresh capture, so that the refusals of the loop above are not counted with this one.
  LogCapture swap_log;
  const Answer swapped = get("GET", video);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body, "This file is not available.");
  EXPECT_EQ(swap_log.matching("agent=a1 outcome=refused reason=fileNotFound").size(), 1u);
}

TEST_F(HtmlServeLocal, AGrantedVideoPastThirtyTwoMebibytesIsStreamedWholeAndInRanges) {
  html_serve::HtmlServer server(places);
  const fs::path big = a1 / "big.webm";
  // 36,700,167 bytes in all. The 7 odd bytes keep the size off any round block size, so the last
  // piece of the stream is a short one.
  const std::uint64_t size = html_serve::kMaxFileBytes + 3 * 1024 * 1024 + 7;
  sized_file(big, size);
  {
    // Opening for both reading and writing keeps the content; opening for writing alone would cut
    // the file to 0 bytes. The inner block closes the stream, and so writes the marks out, before
    // the file is granted.
    std::fstream out(big, std::ios::binary | std::ios::in | std::ios::out);
    // "tail!" is 5 bytes long, so it ends exactly at the last byte and shows that no byte of the
    // end is lost. "past" stands at the offset where the range below starts, beyond the limit for
    // ordinary files.
    out.seekp(static_cast<std::streamoff>(size - 5));
    out << "tail!";
    out.seekp(static_cast<std::streamoff>(html_serve::kMaxFileBytes + 1));
    out << "past";
  }
  const auto url = server.grant_video("p", "a1", fs::canonical(big));
  ASSERT_TRUE(url) << url.error();
  const std::uint16_t port = *server.port();
  const std::string target = url_path(*url, port);
  const auto get = [&](std::string_view extra) {
    return parse_answer(
        http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port, extra)));
  };
  const Answer tail = get(fmt::format("Range: bytes={}-\r\n", html_serve::kMaxFileBytes + 1));
  EXPECT_EQ(tail.status, 206);
  // From offset 33,554,433 to the end there are 36,700,167 - 33,554,433 = 3,145,734 bytes.
  ASSERT_EQ(tail.body.size(), size - html_serve::kMaxFileBytes - 1);
  EXPECT_TRUE(tail.body.starts_with("past"));
  EXPECT_TRUE(tail.body.ends_with("tail!"));
  const Answer whole = get("");
  EXPECT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), size);
  EXPECT_EQ(whole.body.substr(html_serve::kMaxFileBytes + 1, 4), "past");
  EXPECT_TRUE(whole.body.ends_with("tail!"));
}

// A connection to 127.0.0.1:`port` that sends `request` and then reads
// only what it is asked to: a player whose reader stalls. Its receive
// buffer is small, so the server's sending waits on it soon.
class StalledReader {
 public:
  // The receive buffer is made small before connecting, because TCP settles the scale of its
  // window during the handshake. When the connection fails the object is still usable: head() then
  // returns an empty text, which fails the caller's check.
  StalledReader(std::uint16_t port, std::string_view request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StalledReader() { ::close(fd_); }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // The answer's head (and what came with it), read within 10 s.
  std::string head() {
    // The time limit applies to each wait in recv, so a server that sends nothing fails the test
    // instead of hanging it.
    timeval tv{10, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    // A piece may hold the start of the body as well as the end of the head. It stays in got_, so
    // that drain() can count it; apart from that, nothing is read once the head is complete, and
    // from then on the reader stalls.
    while (got_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    // When the head never became complete, find gives npos and the whole of what was received is
    // returned.
    return got_.substr(0, got_.find("\r\n\r\n"));
  }
  // Reads on until the server ends the answer (30 s at most): the bytes
  // read in all, and whether it was ended.
  std::pair<std::size_t, bool> drain() {
    timeval tv{30, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Starts from what head() has already taken, so the total counts the head and the body
    // together.
    std::size_t total = got_.size();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A reset counts as an end just like an orderly close, since a server that gives up a stream
      // with unsent data may cause either. Any other error, above all the time limit running out,
      // means that the answer was still open.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return {total, true};
      if (n < 0) return {total, false};
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// Four players whose readers stall leave the pages their workers: another
// agent's page loads within a second while they stall. Streams past the
// bound are answered busy with a retry time; a stream whose reader took
// nothing for the stall time (5 s, run as 2 s) is ended, and its place
// serves the next.
TEST_F(HtmlServeLocal, StalledVideoStreamsLeaveThePagesTheirWorkersAndEndAtTheStallTime) {
  // The test runs with a shorter time, so the default is checked here; nothing else in it would
  // notice a change.
  EXPECT_EQ(html_serve::Options{}.stream_stall, 5s);
  html_serve::Options options;
  options.stream_stall = 2s;
  // As many places as there are players below, so that the fifth request is the first one over the
  // bound.
  options.max_streams = 4;
  html_serve::HtmlServer server(places, options);
  // Far more than the socket buffers on both sides can hold, so a stream cannot finish by itself
  // and must wait for its reader.
  const std::uint64_t size = 256ull * 1024 * 1024;
  sized_file(a1 / "long.mp4", size);
  const auto video = server.grant_video("p", "a1", fs::canonical(a1 / "long.mp4"));
  ASSERT_TRUE(video) << video.error();
  const auto page = server.serve_html("p", "a2", "index.html");
  ASSERT_TRUE(page) << page.error();
  const std::uint16_t port = *server.port();
  const std::string ask = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", url_path(*video, port), port);
  LogCapture log;
  std::vector<std::unique_ptr<StalledReader>> players;
  // Waiting for each head before starting the next player makes sure that its stream has taken its
  // place. Once the loop is over all four places are in use.
  for (int i = 0; i < 4; ++i) {
    players.push_back(std::make_unique<StalledReader>(port, ask));
    EXPECT_TRUE(players.back()->head().starts_with("HTTP/1.1 200 OK")) << i;
  }
  const auto asked = std::chrono::steady_clock::now();
  const Answer loaded = parse_answer(
      http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", url_path(*page, port), port)));
  // The bound of 1 s is shorter than the stall time of 2 s, so the page cannot have been loaded
  // merely because a stalled stream ended and freed something.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, "two");

  // This has to be asked before the first stall time is over; later a place would be free and the
  // answer would be 200.
  StalledReader fifth(port, ask);
  const std::string busy = fifth.head();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_EQ(log.matching("agent=a1 outcome=refused status=503 reason=busy").size(), 1u);

  // read on only once ended: a reader that reads is no longer stalled
  EXPECT_TRUE(testing_support::eventually(
      [&] { return log.matching("agent=a1 outcome=ended reason=stalled").size() == 4; }, 20s));
  // Draining yields only what was already on its way when the stream ended. `read` includes the
  // head, and is still below the size of the file alone.
  for (auto& player : players) {
    const auto [read, ended] = player->drain();
    EXPECT_TRUE(ended);
    EXPECT_LT(read, size) << "ended before the whole file";
  }
  EXPECT_TRUE(testing_support::eventually(
      [&] { return StalledReader(port, ask).head().starts_with("HTTP/1.1 200 OK"); }, 5s))
      << "a place freed by a stalled stream serves the next";
}

// A file swapped for a link to a file outside the folder, over and over,
// while it is read: no read ever returns the outside file.
TEST_F(HtmlServeLocal, AFileSwappedForALinkOutsideIsNeverReadThroughIt) {
  html_serve::HtmlServer server(places);
  const auto url = server.serve_html("p", "a1", "report.html");
  ASSERT_TRUE(url) << url.error();
  const std::string token = url_path(*url, *server.port()).substr(1, 32);
  write_file(dir.path() / "secret.txt", "secret");
  write_file(a1 / "swap/plain.txt", "plain");
  // Written by the test and read by the swapping thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path page = a1 / "swap/page.txt";
    for (int i = 0; !stop; ++i) {
      const fs::path next = a1 / "swap/next";
      // The calls with an error code do not throw; an exception leaving the thread's function
      // would end the whole process. A failed step is simply made up for in a later round.
      std::error_code ec;
      fs::remove(next, ec);
      // Even rounds prepare a link to the outside file, odd rounds a real file with harmless
      // content. Both are made under another name and then renamed over the page, so a reader
      // meets one or the other and no half-written file.
      if (i % 2 == 0) {
        fs::create_symlink(dir.path() / "secret.txt", next, ec);
      } else {
        fs::copy_file(a1 / "swap/plain.txt", next, ec);
      }
      fs::rename(next, page, ec);  // atomic: the name is always there
    }
  });
  int served = 0;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    const auto fetched = server.fetch_granted(token, "swap/page.txt");
    // The token stays granted all along, so only the inner result may vary from one read to the
    // next.
    ASSERT_TRUE(fetched);
    if (fetched->bytes) {
      ASSERT_EQ(*fetched->bytes, "plain");
      ++served;
    } else {
      // A link that leads outside is reported as a missing file, not as denied. The same holds for
      // reads before the first rename, when the name does not exist yet.
      EXPECT_EQ(fetched->bytes.error(), FileError::notFound);
      ++refused;
    }
  }
  // Must come before the join, as the thread's loop has no other end.
  stop = true;
  swapper.join();
  // Makes sure that the loop really exercised the race. How the reads divide between served and
  // refused depends on timing, so neither count is checked alone.
  EXPECT_GT(served + refused, 100);
}

// The request deadline: a client that sends part of its head, more of it
// later (each wait is under the reader's 10 s), and then nothing is answered
// 408 once the deadline has passed. 15 s by default, run scaled down (15 s as
// 3 s, the client's pause of 9 s as 1.8 s).
TEST_F(HtmlServeLocal, ASlowClientIsAnsweredAtTheRequestDeadline) {
  EXPECT_EQ(html_serve::Options{}.request_deadline, 15s);
  html_serve::Options options;
  options.request_deadline = 3s;
  html_serve::HtmlServer server(places, options);
  ASSERT_TRUE(server.serve_html("p", "a1", "report.html"));
  LogCapture log;
  // http_exchange sends its request without a pause, so this test drives a socket by itself to
  // choose when each piece leaves.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto started = std::chrono::steady_clock::now();
  // The two pieces make "GET /x HTTP/1.1" without a line end, so the head never becomes complete
  // and only the deadline can end the wait.
  ASSERT_EQ(::send(fd, "GET /x", 6, MSG_NOSIGNAL), 6);
  std::this_thread::sleep_for(1800ms);  // the client's own pause
  ASSERT_EQ(::send(fd, " HTTP/1.1", 9, MSG_NOSIGNAL), 9);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto took = std::chrono::steady_clock::now() - started;
  const Answer a = parse_answer(raw);
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(a.body, "Request timeout");
  // The clock was started just after the connection was made, so a server that counts from the
  // connection may answer slightly earlier by this clock; 200 ms allow for that. The upper bound
  // is loose for slow machines.
  EXPECT_GE(took, options.request_deadline - 200ms);
  EXPECT_LT(took, options.request_deadline + 5s);
  // The line names no agent, since the request never got as far as giving a token.
  EXPECT_EQ(log.matching("INFO html_serve.request outcome=refused status=408").size(), 1u);
}

// The host: a folder below the scratch directory, reached over the loopback
// sshd; stand-ins for realpath and wc on the host's PATH change the file at a
// chosen moment of the script.
// Each case runs in a network namespace of its own (no name of the case
// reaches a real resolver).
struct RemoteBox {
  remote_test::LoopbackSshd sshd;
  fs::path root;

  RemoteBox() {
    // Without a usable sshd nothing is set up and root stays empty, so whoever makes a RemoteBox
    // must check unavailable() before using it.
    if (!sshd.unavailable().empty()) return;
    root = sshd.scratch() / "clone";
    write_file(root / "index.html", "<p>remote</p>");
    write_file(root / "other.html", "<p>other</p>");
    write_file(root / ".hidden.html", "hidden");
    // The link's own name is servable but its target is hidden, so only a check of the resolved
    // name can refuse it.
    fs::create_symlink(root / ".hidden.html", root / "alias.html");
    sized_file(root / "big.txt", html_serve::kMaxFileBytes + 1);
    sized_file(root / "exact.txt", html_serve::kMaxFileBytes);
    const fs::path standins = sshd.home() / "standins";
    fs::create_directories(standins);
    // Each stand-in runs the swap command of <name>.swap (once) after its
    // <n>th call, n being the first line of that file, then does its work.
    for (const char* name : {"realpath", "wc"}) {
      const fs::path script = standins / name;
      write_file(script, fmt::format(R"SH(#!/bin/bash
f="$HOME/{0}.swap"
if [ -f "$f" ]; then
  n=$(( $(cat "$HOME/{0}.count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$HOME/{0}.count"
  if [ "$n" = "$(head -n1 "$f")" ]; then
    out=$(/usr/bin/{0} "$@"); code=$?
    tail -n +2 "$f" | bash
    rm -f "$f"
    printf '%s\n' "$out"
    exit $code
  fi
fi
exec /usr/bin/{0} "$@"
)SH",
                                     name));
      // The PATH search only runs files that are executable, so without this the real tools would
      // be used and no swap would ever happen.
      fs::permissions(script, fs::perms::owner_all);
    }
    const std::string profile = "export PATH=\"$HOME/standins:$PATH\"\n";
    for (const char* file : {".bash_profile", ".bashrc"}) write_file(sshd.home() / file, profile);
  }

  // `call` counts from 1 and starts anew here: the count left by an earlier swap of the same tool
  // is removed, or the chosen call might already be past. The command is run by bash on the host,
  // so its paths must be quoted for the shell.
  void swap_on(const char* name, int call, const std::string& command) {
    write_file(sshd.home() / (std::string(name) + ".swap"), fmt::format("{}\n{}\n", call, command));
    fs::remove(sshd.home() / (std::string(name) + ".count"));
  }
};

void remote_exits() {
  RemoteBox host;
  // Comes before any use of root, which is empty when the sshd could not be started.
  if (!host.sshd.unavailable().empty()) GTEST_SKIP() << host.sshd.unavailable();
  const remote_test::LoopbackSshd& sshd = host.sshd;
  const fs::path& root = host.root;
  const auto swap_on = [&](const char* name, int call, const std::string& command) { host.swap_on(name, call, command); };
  const transport::Transport box = sshd.transport();
  const std::string r = root.string();
  using html_serve::RemoteMode;
  // "stat" succeeds with an empty text: it tells that the file could be served, and "cat" is what
  // brings the bytes.
  EXPECT_EQ(html_serve::remote_file(box, r, "index.html", RemoteMode::stat), std::string());
  EXPECT_EQ(html_serve::remote_file(box, r, "index.html", RemoteMode::cat), "<p>remote</p>");
  EXPECT_EQ(html_serve::remote_file(box, r, "missing.html", RemoteMode::stat), std::unexpected(FileError::notFound));
  // A root that does not exist is the same kind of failure as a missing file, not an unreachable
  // host: the script ran and gave its answer.
  EXPECT_EQ(html_serve::remote_file(box, r + "/nowhere", "index.html", RemoteMode::stat),
            std::unexpected(FileError::notFound));
  EXPECT_EQ(html_serve::remote_file(box, r, "big.txt", RemoteMode::stat), std::unexpected(FileError::tooLarge));
  EXPECT_EQ(html_serve::remote_file(box, r, "alias.html", RemoteMode::stat), std::unexpected(FileError::denied));
  const auto exact = html_serve::remote_file(box, r, "exact.txt", RemoteMode::cat);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), html_serve::kMaxFileBytes);
  // ssh's own failure (exit 255): a destination that does not resolve
  const auto nowhere = transport::Transport::ssh("nowhere.invalid", sshd.control_dir() / "nowhere.sock");
  EXPECT_EQ(html_serve::remote_file(nowhere, r, "index.html", RemoteMode::stat),
            std::unexpected(FileError::hostUnreachable));
  // The root is on this computer too, because the sshd is a local one, and index.html is there.
  // The failure thus comes from the transport, not from a missing file.
  EXPECT_EQ(html_serve::remote_file(transport::Transport::local(), r, "index.html", RemoteMode::stat),
            std::unexpected(FileError::unreadable));

  // the file replaced by another between the open and the re-check
  swap_on("realpath", 2, fmt::format("mv -f '{}' '{}'", (root / "other.html").string(), (root / "index.html").string()));
  // After the move the path still leads to a servable file inside the root, so checking the name
  // again would find nothing wrong. notFound shows that the script notices that it is another
  // file. From here on index.html holds the content of other.html, which is gone.
  EXPECT_EQ(html_serve::remote_file(box, r, "index.html", RemoteMode::stat), std::unexpected(FileError::notFound));
  // a file that grows past the cap after it was measured: what is read is cut at cap + 1
  swap_on("wc", 1, fmt::format("printf x >> '{}'", (root / "exact.txt").string()));
  // wc still reports 33,554,432 bytes, which is allowed, but the file has one more by the time it
  // is copied. Reading up to the cap plus one byte is what reveals it; stopping at the cap would
  // return a cut file as if it were whole.
  EXPECT_EQ(html_serve::remote_file(box, r, "exact.txt", RemoteMode::cat), std::unexpected(FileError::tooLarge));
}

TEST(HtmlServeRemote, TheScriptsExitsMapToFailureKinds) {
  // The checks are in a plain function so that it can be run inside the namespace. A returned text
  // is the reason why none could be made, and the test is skipped with it.
  if (const auto refused = testing_support::in_own_netns(remote_exits)) GTEST_SKIP() << *refused;
}

void remote_grant_and_fetch() {
  RemoteBox host;
  if (!host.sshd.unavailable().empty()) GTEST_SKIP() << host.sshd.unavailable();
  const remote_test::LoopbackSshd& sshd = host.sshd;
  const fs::path& root = host.root;
  auto places = std::make_shared<Places>();
  places->set_host(sshd.transport());
  // Set before the server exists, since the folder is read without a lock.
  places->remote_folder = root;
  html_serve::HtmlServer server(places);
  LogCapture log;
  const auto url = server.serve_html("p", "r1", (root / "index.html").string());
  ASSERT_TRUE(url) << url.error();
  // Relative and absolute spellings of one file agree for a folder on a host as well, as the URL
  // carries the path relative to the folder.
  EXPECT_EQ(server.serve_html("p", "r1", "./index.html"), *url);
  EXPECT_EQ(server.serve_html("p", "r1", "missing.html"), std::unexpected(std::string("fileNotFound")));
  EXPECT_EQ(server.serve_html("p", "r1", "/elsewhere/index.html"), std::unexpected(std::string("outsideAgentFolder")));
  // notes.txt does not exist on the host, yet the refusal is about its type: a name of the wrong
  // kind is refused as such whether or not there is a file.
  EXPECT_EQ(server.serve_html("p", "r1", "notes.txt"), std::unexpected(std::string("notAnHtmlFile")));
  EXPECT_EQ(log.matching("html_serve.grant agent=r1 remote=true outcome=granted").size(), 2u);
  // Counted before the host goes away, as the grant refused at the end of this test would add to
  // it.
  EXPECT_EQ(log.matching("html_serve.grant agent=r1 remote=true outcome=refused").size(), 3u);

  const std::uint16_t port = *server.port();
  const auto get = [&] {
    return parse_answer(http_exchange(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", url_path(*url, port), port)));
  };
  EXPECT_EQ(get().body, "<p>remote</p>");
  // the host goes away: its files are 502, a new grant hostUnreachable
  places->set_host(transport::Transport::ssh("nowhere.invalid", sshd.control_dir() / "nowhere.sock"));
  // The URL is the one granted earlier and stays valid; the transport is looked up anew for the
  // request, so the change of host shows at once, as a 502 rather than a 404.
  const Answer down = get();
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "The thread's box could not be reached.");
  // other.html does exist in the folder, but with no answer from the host this cannot be known, so
  // the refusal must not claim that the file is missing.
  EXPECT_EQ(server.serve_html("p", "r1", "other.html"), std::unexpected(std::string("hostUnreachable")));
}

TEST(HtmlServeRemote, ARemoteAgentsFileIsProbedGrantedAndFetched) {
  if (const auto refused = testing_support::in_own_netns(remote_grant_and_fetch)) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace html_serve_test
