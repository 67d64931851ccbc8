// The usage quota bar, driven through WebDriver with a fake `curl` on the
// login shell's PATH as the usage service: its first answer is a 429, so the
// bar shows nothing while the refresh backs off; the next refresh succeeds
// and the bar shows the reading without a reload. The back-off (a minute)
// and the page's poll (half a minute) run scaled down; their defaults are
// checked as values in the quota refresh's and the page's own tests. With a
// bare Claude Code agent, the bare agents' home gets a bar of its own once
// the agent's launch has named it, read with that home's sign-in, and kept
// over a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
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

// The bare agents' Claude Code home, below the data directory's apps/agents.
fs::path bare_home(const fs::path& home) { return home / ".config/vantory/apps/agents/bare-claude"; }

// A sign-in in each configuration (its own token), a `curl` that answers the
// usage service by the token it is given (the bare home's 70 %, the default
// one's 12 %), and agents.json with a project at `folder` holding one bare
// Claude Code agent "pt-b1" shown as a conversation.
void seed_configurations(const fs::path& home, const fs::path& folder) {
  for (const auto& [dir, token] : {std::pair{home / ".claude", "default-token"}, std::pair{bare_home(home), "bare-token"}}) {
    fs::create_directories(dir);
    std::ofstream(dir / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":")" << token << R"("}})";
  }
  const fs::path curl = home / ".local/bin/curl";
  fs::create_directories(curl.parent_path());
  std::ofstream(curl) << "#!/bin/sh\n"
                         "case \"$*\" in *api/oauth/usage*) ;; *) exit 7 ;; esac\n"
                         "given=\"$* $(cat)\"\n"
                         "case \"$given\" in\n"
                         "  *bare-token*) percent=70 ;;\n"
                         "  *default-token*) percent=12 ;;\n"
                         "  *) printf '{}\\nvantory_http_status=401\\n'; exit 0 ;;\n"
                         "esac\n"
                         "printf '{\"limits\":[{\"kind\":\"session\",\"percent\":%s}]}\\nvantory_http_status=200\\n' "
                         "\"$percent\"\n";
  fs::permissions(curl, fs::perms::owner_all);
  const std::string text =
      R"({"schemaVersion":1,"projects":[{"id":"pt","name":"app","path":)" + json::compact(json::Value(folder.string())) +
      R"(,"createdAt":1765990000,"agents":[{"id":"pt-b1","kind":"claude","label":"bare one","createdAt":1765990001,)"
      R"("uiMode":"gui","bare":true,"inPlace":true,"portSlot":0}]}],"tasks":[],"hosts":[],)"
      R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

webdriver::Result<void> wait_segment(webdriver::Session& page, const std::string& css, const std::string& want) {
  return page.wait_until([&]() -> webdriver::Result<bool> { return content_of(page, css) == want; }, 60s,
                         css + " reading \"" + want + "\"");
}

TEST_F(QuotaBarWindowTest, EachConfigurationHasItsBarAndTheBareOneIsKnownFromItsAgentsLaunch) {
  testing_support::TempDir place{"vantory-quota-bare"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.prepare = [folder](const fs::path& home) { seed_configurations(home, folder); };
  options.env["VANTORY_TEST_PAGE"] = "index.html?quota-poll-ms=" + std::to_string(kPoll.count());
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string five = " li[data-key=\"fiveHour\"] span";

  // the default configuration's bar; the bare home is not known yet
  ASSERT_TRUE(wait_segment(page, "#quota-segments" + five, "5h 12%")) << window->log();
  EXPECT_EQ(content_of(page, "#quota-bar .quota-title"), "Usage");
  EXPECT_FALSE(displayed(page, "#quota-bar-bare"));

  // the bare agent's launch names its home: its bar shows that home's reading
  ASSERT_TRUE(wait_for_badge(page, "ready", 90000ms)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-b1", 30s));
  ASSERT_TRUE(open_by_click(page, "pt-b1"));
  ASSERT_TRUE(wait_open_finished(page, 90000ms)) << content_of(page, "#conversation-error") << "\n" << window->log();
  auto bare = wait_segment(page, "#quota-segments-bare" + five, "5h 70%");
  ASSERT_TRUE(bare) << bare.error().describe() << "\n" << content_of(page, "#quota-bars") << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#quota-bar-bare .quota-title"), "Bare agents");
  EXPECT_TRUE(attribute_of(page, "#quota-bar-bare", "title").ends_with("(" + bare_home(window->home()).string() + ")"))
      << attribute_of(page, "#quota-bar-bare", "title");
  EXPECT_EQ(content_of(page, "#quota-segments" + five), "5h 12%") << "the default bar keeps its own reading";

  // after a restart both bars are back before the agent is opened again
  ASSERT_TRUE(window->quit().has_value()) << window->log();
  ASSERT_TRUE(window->open()) << window->log();
  webdriver::Session& again = window->page();
  ASSERT_TRUE(wait_segment(again, "#quota-segments" + five, "5h 12%")) << window->log();
  ASSERT_TRUE(wait_segment(again, "#quota-segments-bare" + five, "5h 70%")) << content_of(again, "#quota-bars");
}

}  // namespace
}  // namespace window_test::quota_bar_test
