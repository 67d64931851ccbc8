// The WebDriver client without a browser: how it reads the driver's answers
// (from a loopback server that plays the driver), Base64, and a driver
// process that never gets ready.
#include "testing/webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace webdriver_test {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that answers each connection with the next
// canned HTTP answer, after reading the request's head.
class FakeDriver {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns: the kernel queues the connection until accept takes it.
  explicit FakeDriver(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then writes
    // the chosen one back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One connection is served per canned answer, in order. The thread ends after the last answer,
    // or earlier when accept fails.
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string& answer : answers) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::string head;
        char buf[4096];
        // The head may come in several pieces, so this reads on until the blank line that ends it.
        // Body bytes are kept only when they arrive along with the head, so a test should not
        // count on finding them in requests().
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the answer is sent: a client that holds its answer can then count on
          // its request being in requests().
          std::lock_guard lock(mutex_);
          requests_.push_back(head);
        }
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept, whose failure ends the loop. The join has
  // to come before the close, or the thread could use a descriptor number that is already closed
  // or given to something else.
  ~FakeDriver() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Answers a copy taken under the lock, since the thread may still be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The length counts the body's bytes, 6 for "<html>", and "Connection: close" matches a server
// that hangs up after one answer. The reason phrase is the same for every status, so a client has
// only the number to go by.
std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(WebDriverCommand, AnswersAreReadTheW3CWay) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    // Compared as text with json::compact's output, so it must be written without spaces.
    std::string value;  // compact JSON of the value, when it succeeds
    std::string code;   // the error's code, when it fails
  };
  // The HTTP status decides how "value" is read: {"error":"x"} is a plain value under 200, while
  // under 404 its "error" member becomes the code. An answer that fits neither form is "protocol",
  // whatever its status.
  const std::vector<Case> cases = {
      {"a value", 200, R"({"value":{"ready":true}})", R"({"ready":true})", ""},
      {"a null value", 200, R"({"value":null})", "null", ""},
      {"a W3C error", 404, R"({"value":{"error":"no such element","message":"none","stacktrace":""}})", "",
       "no such element"},
      {"an error whose status says success is still a value", 200, R"({"value":{"error":"x"}})", R"({"error":"x"})",
       ""},
      {"an error answer without a code", 500, R"({"value":{"message":"broken"}})", "", "protocol"},
      {"no value member", 200, R"({"sessionId":"x"})", "", "protocol"},
      {"not JSON", 200, "<html>", "", "protocol"},
      {"JSON with more after it", 200, R"({"value":1} 2)", "", "protocol"},
  };
  for (const Case& c : cases) {
    FakeDriver fake({answer(c.status, c.body)});
    auto got = webdriver::command(fake.port(), "GET", "/status", "", 5s);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().describe();
      EXPECT_EQ(json::compact(*got), c.value) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().describe();
      // The status is kept for unreadable answers too: "<html>" sent with 200 fails as "protocol"
      // with http_status 200.
      EXPECT_EQ(got.error().http_status, c.status) << c.what;
    }
  }
}

TEST(WebDriverCommand, ARequestCarriesItsBodyAndNoAnswerIsATransportFailure) {
  {
    FakeDriver fake({answer(200, R"({"value":{"element-6066-11e4-a52e-4f735466cecf":"n-1"}})")});
    auto got = webdriver::command(fake.port(), "POST", "/session/s/element", R"({"using":"css selector","value":"#a"})",
                                  5s);
    ASSERT_TRUE(got) << got.error().describe();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(fake.requests()[0].starts_with("POST /session/s/element HTTP/1.1\r\n")) << fake.requests()[0];
    EXPECT_NE(fake.requests()[0].find("Content-Type: application/json"), std::string::npos) << fake.requests()[0];
  }
  // a listener that never answers: the wait ends the call
  {
    // Nothing ever accepts here, yet the kernel completes the connection from the backlog. The
    // connect succeeds, and it is the wait for an answer that runs out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto start = std::chrono::steady_clock::now();
    auto got = webdriver::command(ntohs(addr.sin_port), "GET", "/status", "", 300ms);
    // Far looser than the 300 ms wait, so a busy machine does not fail the test; it only shows
    // that the call does not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "transport");
    EXPECT_NE(got.error().message.find("no answer within 300 ms"), std::string::npos) << got.error().describe();
    ::close(fd);
    // nothing listens there any more
    auto refused = webdriver::command(ntohs(addr.sin_port), "GET", "/status", "", 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "transport");
  }
}

// Four characters stand for three bytes, less one for each "=": "aGk=" gives the 2 bytes of "hi",
// and the 8 characters of "aGVsbG8h" give 6. Empty text is valid and decodes to an empty string,
// which differs from none.
TEST(WebDriverBase64, DecodesPaddedTextAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGVsbG8=", std::string("hello")},
      {"aGVsbG8h", std::string("hello!")},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"aGVsbG8", std::nullopt},    // not padded
      {"aGV$bG8=", std::nullopt},   // not the alphabet
      {"aG=k", std::nullopt},       // padding inside
  };
  for (const Case& c : cases) EXPECT_EQ(webdriver::decode_base64(c.text), c.bytes) << c.text;
}

TEST(WebDriverProcess, ADriverThatEndsOrNeverGetsReadyFailsAndIsNotLeftRunning) {
  testing_support::TempDir dir;
  const auto script = [&](const char* name, const char* body) {
    const auto path = dir.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  struct Case {
    const char* what;
    std::string program;
    const char* says;
  };
  // The first script's "broken" goes to standard error and has to come back in the message through
  // the log. In the second, exec puts sleep in the shell's place, so the started process is itself
  // the one that must be ended.
  const std::vector<Case> cases = {
      {"ends at once", script("ends", "echo broken >&2; exit 3"), "ended with status 3 before it was ready: broken"},
      {"never listens", script("hangs", "exec sleep 60"), "not ready within 300 ms"},
  };
  for (const Case& c : cases) {
    webdriver::Driver::Options options;
    options.program = c.program;
    options.log = dir.path() / "driver.log";
    options.ready_wait = 300ms;
    // The cases share one log path; removing it keeps the first case's output out of the second's
    // message.
    std::filesystem::remove(options.log);
    auto driver = webdriver::Driver::start(options);
    ASSERT_FALSE(driver) << c.what;
    EXPECT_EQ(driver.error().code, "driver") << c.what;
    EXPECT_NE(driver.error().message.find(c.says), std::string::npos) << c.what << ": " << driver.error().describe();
    // A failed start must also end and reap what it started, or the 60 s sleeper would still be a
    // child here.
    EXPECT_TRUE(testing_support::own_children().empty()) << c.what;
  }
  EXPECT_FALSE(webdriver::Driver::available("no-such-driver-program"));
  EXPECT_TRUE(webdriver::Driver::available("sh"));
  // a path is looked at as it is; a folder is no program, though it can be searched
  EXPECT_TRUE(webdriver::Driver::available("/bin/sh"));
  EXPECT_FALSE(webdriver::Driver::available("/bin"));
  EXPECT_FALSE(webdriver::Driver::available("/no/such/driver"));
}

}  // namespace
}  // namespace webdriver_test
