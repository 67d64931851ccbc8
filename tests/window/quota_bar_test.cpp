// The usage quota bar, driven through WebDriver with a fake `curl` on the
// login shell's PATH as the usage service: its first answer is a 429, so the
// bar shows nothing while the refresh backs off; the next refresh succeeds
// and the bar shows the reading without a reload. The back-off (a minute)
// and the page's poll (half a minute) run scaled down; their defaults are
// checked as values in the quota refresh's and the page's own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::quota_bar_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBackoff = 3000ms;  // the refused back-off, for the shipped 60 s
constexpr auto kPoll = 300ms;      // the page's poll, for the shipped 30 s

// A `curl` that counts its runs for the usage service in <home>/curl-runs
// and notes when each began (nanoseconds of the monotonic clock, one a line)
// in <home>/curl-starts (other callers of curl get a failure), answers the first with
// HTTP 429 and every later one with a reading, each in the form the refresh
// asks for (-w "\nvantory_http_status=%{http_code}\n").
void seed(const fs::path& home) {
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude/.credentials.json") << R"({"claudeAiOauth":{"accessToken":"test-token"}})";
  const fs::path curl = home / ".local/bin/curl";
  fs::create_directories(curl.parent_path());
  std::ofstream(curl) << "#!/bin/sh\n"
                         "case \"$*\" in *api/oauth/usage*) ;; *) exit 7 ;; esac\n"
                         "cut -d' ' -f1 /proc/uptime >> \"$HOME/curl-starts\"\n"
                         "cat >/dev/null\n"
                         "runs=\"$HOME/curl-runs\"\n"
                         "n=$(cat \"$runs\" 2>/dev/null || echo 0)\n"
                         "n=$((n + 1))\n"
                         "echo $n > \"$runs\"\n"
                         "if [ \"$n\" -eq 1 ]; then\n"
                         "  printf '{\"error\":\"rate limited\"}\\nvantory_http_status=429\\n'\n"
                         "else\n"
                         "  printf '{\"limits\":[{\"kind\":\"session\",\"percent\":12.5},{\"kind\":\"weekly_all\","
                         "\"percent\":40}]}\\nvantory_http_status=200\\n'\n"
                         "fi\n";
  fs::permissions(curl, fs::perms::owner_all);
}

// When each run began, in milliseconds of the system's uptime.
std::vector<std::int64_t> starts(const fs::path& home) {
  std::ifstream in(home / "curl-starts");
  std::vector<std::int64_t> out;
  for (double seconds = 0; in >> seconds;) out.push_back(static_cast<std::int64_t>(seconds * 1000));
  return out;
}

int runs(const fs::path& home) {
  std::ifstream in(home / "curl-runs");
  int n = 0;
  in >> n;
  return n;
}

class QuotaBarWindowTest : public WindowTest {};

TEST_F(QuotaBarWindowTest, ARefusedRefreshThenAReading) {
  Options options;
  options.prepare = seed;
  options.env["VANTORY_QUOTA_REFUSED_BACKOFF_MS"] = std::to_string(kBackoff.count());
  options.env["VANTORY_TEST_PAGE"] = "index.html?quota-poll-ms=" + std::to_string(kPoll.count());
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  ASSERT_TRUE(testing_support::eventually([&] { return runs(window->home()) >= 1; }, 60s)) << window->log();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return window->log().find("[vantory] WARN gui.quota outcome=refused status=429") != std::string::npos; },
      10s))
      << window->log();
  EXPECT_FALSE(displayed(page, "#quota-bar")) << "no reading yet";
  EXPECT_EQ(runs(window->home()), 1) << "backing off: no second request at once";

  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#quota-bar"); }, 60s, "the quota bar shown");
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#quota-segments li[data-key=\"fiveHour\"] span"), "5h 13%");
  EXPECT_EQ(content_of(page, "#quota-segments li[data-key=\"sevenDay\"] span"), "7d 40%");
  EXPECT_EQ(runs(window->home()), 2);
  // the second run waited out the back-off, and came with the first poll after it
  const std::vector<std::int64_t> at = starts(window->home());
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], kBackoff.count() - 10) << "asked again before the back-off ended";  // uptime counts hundredths
  EXPECT_LT(at[1] - at[0], (kBackoff + kPoll + 5s).count()) << "the back-off's end was not taken up";
}

}  // namespace
}  // namespace window_test::quota_bar_test
