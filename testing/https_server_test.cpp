#include "testing/https_server.hpp"

#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/shell.hpp"

namespace testing_support {
namespace {

std::string q(const std::string& text) { return sh_quote(std::string_view(text)); }

struct Curl {
  int exit = -1;
  std::string out;
};

// Runs the real curl with `args` (already quoted), its output and exit code.
Curl hs_curl(const std::string& args) {
  Curl c;
  FILE* pipe = ::popen(("curl -sS " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return c;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) c.out.append(buf, n);
  const int status = ::pclose(pipe);
  c.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// Runs `body` with a server in a network namespace of its own, curl trusting
// the server's CA; skips when no namespace can be made here.
template <class Body>
void hs_in_netns(Body body) {
  const auto refused = in_own_netns([&] {
    HttpsServer server;
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    body(server);
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(HttpsServer, AnswersRoutesInTurnAndLogsWhatWasSent) {
  hs_in_netns([](HttpsServer& server) {
    server.route("/api/usage", std::vector<HttpAnswer>{{429, "slow down", {{"Retry-After", "7"}}, 0},
                                                       {200, R"({"ok":true})", {}, 0}});
    const std::string url = q(server.url("/api/usage?x=1"));
    EXPECT_EQ(hs_curl("-H 'Authorization: Bearer t0k' -w '%{http_code}' " + url).out, "slow down429");
    EXPECT_EQ(hs_curl("-X POST --data-binary body-bytes " + url).out, R"({"ok":true})");
    EXPECT_EQ(hs_curl(url).out, R"({"ok":true})");  // the last answer stays

    server.put_file("install.sh", "echo installed\n");
    EXPECT_EQ(hs_curl(q(server.url("/file/install.sh"))).out, "echo installed\n");
    EXPECT_EQ(hs_curl("-w '%{http_code}' " + q(server.url("/status/503"))).out, "503");

    const auto seen = server.requests_to("/api/usage");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/usage?x=1");
    EXPECT_EQ(seen[0].scheme, "https");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "body-bytes");
    EXPECT_EQ(server.requests().size(), 5u);
  });
}

TEST(HttpsServer, RedirectsToPlainHttpAndCurlTrustsOnlyTheTestCa) {
  hs_in_netns([](HttpsServer& server) {
    server.route("/feed.json", HttpAnswer{200, "plain", {}, 0});
    const std::string to_http = q(server.url("/to-http/feed.json"));
    // Followed to the plain port unless the redirect is held to HTTPS.
    EXPECT_EQ(hs_curl("-L " + to_http).out, "plain");
    EXPECT_NE(hs_curl("-L --proto-redir =https " + to_http).exit, 0);
    const auto seen = server.requests_to("/feed.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].scheme, "http");
    EXPECT_EQ(hs_curl(q(server.http_url("/feed.json"))).out, "plain");

    EnvGuard no_ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", std::nullopt);
    EnvGuard no_path(EnvGuard::Unprefixed{}, "CURL_CA_PATH", std::nullopt);
    EXPECT_EQ(hs_curl(q(server.url("/feed.json"))).exit, 60);  // the system's trust store knows no test CA
  });
}

}  // namespace
}  // namespace testing_support
