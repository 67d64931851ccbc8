#include "app/platform/page_keeping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace page_keeping_test {

using platform::ReloadBudget;
using namespace std::chrono_literals;

TEST(UrlOrigin, SchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {"vantory://localhost/", "vantory://localhost"},
      {"vantory://localhost/index.html?x=1#y", "vantory://localhost"},
      {"VANTORY://LocalHost/other.html", "vantory://localhost"},
      {"vantory://elsewhere/", "vantory://elsewhere"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://localhost:1421/", "http://localhost:1421"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1:80"},  // the default port is no other origin
      {"http://127.0.0.1/a", "http://127.0.0.1:80"},
      {"https://127.0.0.1/a", "https://127.0.0.1:443"},
      {"http://user:secret@127.0.0.1:1/", "http://127.0.0.1:1"},
      {"file:///etc/hostname", "file://"},
      {"data:text/html,<p>away</p>", "data://"},
      {"about:blank", "about://"},
      {"", std::nullopt},
      {"no scheme here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(platform::url_origin(c.url), c.origin);
  }
}

TEST(UrlScheme, OnlyTheSchemeEverTheRest) {
  EXPECT_EQ(platform::url_scheme("http://user:secret@host/path?token=abc"), "http");
  EXPECT_EQ(platform::url_scheme("FILE:///etc/hostname"), "file");
  EXPECT_EQ(platform::url_scheme("data:text/html,secret"), "data");
  EXPECT_EQ(platform::url_scheme("view-source+x.y:z"), "view-source+x.y");
  EXPECT_EQ(platform::url_scheme("no scheme"), "");
  EXPECT_EQ(platform::url_scheme("sec ret:x"), "");
  EXPECT_EQ(platform::url_scheme(":x"), "");
  EXPECT_EQ(platform::url_scheme(std::string(40, 'a') + ":x"), "");
}

TEST(ReloadBudget, ThreeReloadsWithinAMinuteAndTheFourthRefused) {
  const ReloadBudget::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool reloaded;
  };
  const std::vector<Step> steps = {
      {0s, true},
      {10s, true},
      {20s, true},
      {30s, false},         // a fourth within the minute of the first
      {59999ms, false},     // still within it
      {60s, true},          // the first is a minute old: it no longer counts
      {61s, false},         // 10 s, 20 s and 60 s are within the minute
      {70s, true},          // 10 s has left it
      {200s, true},         // a quiet spell gives the whole budget back
      {201s, true},
      {202s, true},
      {203s, false},
  };
  ReloadBudget budget;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(budget.take(t0 + s.at), s.reloaded);
  }
}

TEST(ReloadBudget, RefusedReloadsDoNotCount) {
  const ReloadBudget::Clock::time_point t0{};
  ReloadBudget budget;
  for (auto at : {0s, 1s, 2s}) ASSERT_TRUE(budget.take(t0 + at));
  // refused again and again in the minute: none of them keeps the budget closed after it
  for (auto at : {3s, 30s, 59s}) EXPECT_FALSE(budget.take(t0 + at));
  EXPECT_TRUE(budget.take(t0 + 62s));
}

}  // namespace page_keeping_test
