// Downloads of agents' views: the gesture window, the names they are saved
// under, blocking and unblocking, completions matched to their
// destinations, and detained views let go while opens adopt parked ones.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace browser {
namespace {

using browser_test::record;
using browser_test::Rig;
using testing_support::EnvGuard;

constexpr std::string_view kLabel = "browser-a1-t1";
constexpr std::string_view kUrl = "https://files.example/r/report.pdf";

struct Home {
  testing_support::TempDir dir{"vantory-downloads"};
  EnvGuard guard{EnvGuard::Unprefixed{}, "HOME", dir.path().string()};
  Home() { std::filesystem::create_directories(downloads()); }
  std::filesystem::path downloads() const { return dir.path() / "Downloads"; }
  void touch(std::string_view name) const { std::ofstream(downloads() / name) << "x"; }
};

void set_gesture(Rig& rig, std::optional<Clock::time_point> at) {
  std::lock_guard lock(rig.b().state.live_mutex);
  rig.b().state.live->gesture_at = at;
}

// The live view a1/t1 on a page of files.example, with a gesture just now.
struct Gestured {
  Home home;
  Rig rig;
  Gestured() {
    EXPECT_TRUE(rig.open("a1", "t1", "https://files.example/page"));
    set_gesture(rig, rig.now);
  }
};

TEST(BrowserDownloads, AGestureWithinFiveSecondsAllowsAndLaterBlocks) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    std::optional<nanoseconds> age;  // none: no gesture
    bool allowed;
  };
  const std::vector<Case> cases{
      {"none", std::nullopt, false},
      {"just now", nanoseconds(0), true},
      {"5.000000000 s", nanoseconds(5'000'000'000), true},
      {"5.000000001 s", nanoseconds(5'000'000'001), false},
      {"later than now", nanoseconds(-1'000'000'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Rig rig;
    ASSERT_TRUE(rig.open("a1", "t1", "https://files.example/page"));
    set_gesture(rig, c.age ? std::optional(rig.now - *c.age) : std::nullopt);
    rig.take_events();
    testing_support::LogCapture log;
    auto chosen = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
    const auto events = rig.events_named("browser:download");
    ASSERT_EQ(events.size(), 1u);
    if (c.allowed) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, home.downloads() / "report.pdf");
      EXPECT_EQ(events[0], R"({"agentId":"a1","fileName":"report.pdf","outcome":"started","path":")" +
                               chosen->string() + R"(","host":"files.example"})");
      EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=files.example outcome=started bytes=0").size(), 1u);
      EXPECT_EQ(download_progress_bytes(rig.b().state, *chosen), 0u);
    } else {
      EXPECT_FALSE(chosen);
      ASSERT_EQ(rig.b().state.blocked_downloads.size(), 1u);
      const std::string id = rig.b().state.blocked_downloads.begin()->first;
      EXPECT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(events[0], R"({"agentId":"a1","fileName":"report.pdf","outcome":"blocked","host":"files.example","blockId":")" +
                               id + R"("})");
      EXPECT_EQ(log.matching("outcome=blocked reason=noGesture bytes=0").size(), 1u);
    }
  }
}

TEST(BrowserDownloads, NamesInUseOnDiskOrReservedGetANumberBeforeTheExtension) {
  struct Case {
    std::vector<std::string> present;  // files in Downloads
    std::vector<std::string> earlier;  // downloads started before (reserved, no file yet)
    std::string suggested;
    std::string url;
    std::string saved;
  };
  const std::vector<Case> cases{
      {{"report.pdf", "report (1).pdf"}, {}, "report.pdf", std::string(kUrl), "report (2).pdf"},
      {{}, {"report.pdf"}, "report.pdf", std::string(kUrl), "report (1).pdf"},
      {{".bashrc"}, {}, ".bashrc", "https://files.example/x", ".bashrc (1)"},
      {{"a."}, {}, "a.", "https://files.example/x", "a (1)."},
      {{}, {}, "   ", "https://files.example/x", "download"},
      {{}, {}, "", "https://files.example/d/notes.txt?x=1#y", "notes.txt"},
      {{}, {}, "", "https://files.example/", "download"},
      {{}, {}, "../../etc/passwd", "https://files.example/x", "passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    Gestured g;
    Rig& rig = g.rig;
    const Home& home = g.home;
    for (const auto& name : c.present) home.touch(name);
    for (const auto& name : c.earlier) ASSERT_TRUE(on_download_request(rig.b(), "a1", kLabel, "https://o.example/e", name));
    auto chosen = on_download_request(rig.b(), "a1", kLabel, c.url, c.suggested);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, home.downloads() / c.saved);
  }
}

TEST(BrowserDownloads, NoFreeNameOrNoHostIsAFailure) {
  Home home;
  Rig rig;
  ASSERT_TRUE(rig.open("a1", "t1", "about:blank"));
  set_gesture(rig, rig.now);
  testing_support::LogCapture log;
  EXPECT_FALSE(on_download_request(rig.b(), "a1", kLabel, "data:text/plain,hi", "hi.txt"));
  EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=unknown outcome=failed bytes=0").size(), 1u);
  home.touch("f");
  for (int n = 1; n < 1000; ++n) home.touch("f (" + std::to_string(n) + ")");
  EXPECT_FALSE(on_download_request(rig.b(), "a1", kLabel, "https://files.example/f", "f"));
  EXPECT_EQ(log.matching("outcome=failed reason=downloadNameUnavailable bytes=0").size(), 1u);
  EXPECT_EQ(rig.events_named("browser:download").back(),
            R"({"agentId":"a1","fileName":"f","outcome":"failed","host":"files.example"})");
}

TEST(BrowserDownloads, BlobAndDataDownloadsAreAttributedToTheOriginOrThePage) {
  EXPECT_EQ(download_host("blob:https://app.example/1234", std::nullopt), "app.example");
  EXPECT_EQ(download_host("data:text/plain,hi", "https://page.example/x"), "page.example");
  EXPECT_EQ(download_host("data:text/plain,hi", "about:blank"), std::nullopt);
  EXPECT_EQ(download_host("https://a.example/f", "https://page.example/"), "a.example");
}

// The live view a1/t1 without a gesture, whose download of kUrl was blocked.
struct Blocked {
  Home home;
  Rig rig;
  std::string id;
  Blocked() {
    EXPECT_TRUE(rig.open("a1", "t1", "https://files.example/page"));
    EXPECT_FALSE(on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf"));
    if (!rig.b().state.blocked_downloads.empty()) id = rig.b().state.blocked_downloads.begin()->first;
  }
};

TEST(BrowserDownloads, ABlockedDownloadIsRefusedQuietlyAndUnblockedOnlyByItsAgent) {
  Blocked b;
  Rig& rig = b.rig;
  const std::string& id = b.id;
  rig.take_events();
  testing_support::LogCapture log;
  on_download_done(rig.b(), "a1", kLabel, kUrl, std::nullopt, false);
  EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=files.example outcome=refused bytes=0").size(), 1u);
  EXPECT_TRUE(rig.events_named("browser:download").empty());

  EXPECT_EQ(browser_download_unblock(rig.b(), "a2", id), std::unexpected(std::string("unknownBlock")));
  EXPECT_EQ(log.matching("INFO browser.download agent=a2 host=unknown outcome=expired bytes=0").size(), 1u);
  EXPECT_EQ(browser_download_unblock(rig.b(), "a1", "0123"), std::unexpected(std::string("unknownBlock")));
  rig.host->clear_calls();
  ASSERT_TRUE(browser_download_unblock(rig.b(), "a1", id));
  EXPECT_EQ(rig.host->calls(), std::vector<std::string>{"navigate browser-a1-t1 " + std::string(kUrl)});
  EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=files.example outcome=unblocked bytes=0").size(), 1u);
  EXPECT_EQ(browser_download_unblock(rig.b(), "a1", id), std::unexpected(std::string("unknownBlock"))) << "used once";
  // the download comes again and passes the gesture check
  EXPECT_EQ(on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf"), b.home.downloads() / "report.pdf");
}

// The person's allowance of a download lets that download through and gives
// the page no window: neither a tab of the agent's browser nor a desktop one.
TEST(BrowserDownloads, AnUnblockOpensNoWindow) {
  Blocked b;
  Rig& rig = b.rig;
  ViewHandlers h = view_handlers(rig.b(), "a1", "w1");
  ASSERT_TRUE(browser_download_unblock(rig.b(), "a1", b.id));
  rig.take_events();
  rig.host->clear_calls();
  testing_support::LogCapture log;
  const WindowFeatures sized{std::pair<std::int64_t, std::int64_t>{420, 300}, std::pair<std::int64_t, std::int64_t>{0, 0}};
  for (const WindowFeatures& features : {WindowFeatures{}, sized}) {
    if (h.admit_window(std::string(kLabel), "https://ads.example/")) {
      h.new_window(std::string(kLabel), "https://ads.example/", features);
    }
  }
  EXPECT_TRUE(rig.events_named("browser:popup").empty());
  EXPECT_TRUE(rig.host->calls().empty());
  EXPECT_FALSE(log.matching("outcome=refused reason=noGesture").empty());
  EXPECT_EQ(on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf"), b.home.downloads() / "report.pdf");
}

TEST(BrowserDownloads, AnUnblockWithoutItsViewKeepsTheBlockAndOldBlocksExpire) {
  Blocked b;
  Rig& rig = b.rig;
  const std::string& id = b.id;
  unload_live(rig.b(), "a1", "userClosed");
  EXPECT_EQ(browser_download_unblock(rig.b(), "a1", id), std::unexpected(std::string("notLiveWebview")));
  EXPECT_TRUE(rig.b().state.blocked_downloads.contains(id));
  rig.now += std::chrono::seconds(600);
  EXPECT_EQ(browser_download_unblock(rig.b(), "a1", id), std::unexpected(std::string("notLiveWebview")))
      << "600 s is still in time";
  rig.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(browser_download_unblock(rig.b(), "a1", id), std::unexpected(std::string("unknownBlock")));
  EXPECT_TRUE(rig.b().state.blocked_downloads.empty());
}

TEST(BrowserDownloads, CompletionsMatchTheirDestinationsAndFailuresLeaveNoPartialFile) {
  Gestured g;
  Rig& rig = g.rig;
  const Home& home = g.home;
  auto first = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
  ASSERT_TRUE(first);
  std::ofstream(*first) << "12345";
  EXPECT_EQ(download_progress_bytes(rig.b().state, *first), 5u);
  EXPECT_EQ(download_progress_bytes(rig.b().state, home.downloads() / "other.pdf"), 0u);
  {
    // WebKitGTK's file of a running download, beside its still empty destination
    std::filesystem::path partial = *first;
    partial += ".wkdownload";
    std::ofstream(partial) << "123456789";
    EXPECT_EQ(download_progress_bytes(rig.b().state, *first), 9u);
    std::filesystem::remove(partial);
  }
  rig.take_events();
  testing_support::LogCapture log;
  on_download_done(rig.b(), "a1", kLabel, kUrl, first, true);
  EXPECT_EQ(log.matching("INFO browser.download agent=a1 host=files.example outcome=finished bytes=5").size(), 1u);
  EXPECT_EQ(rig.events_named("browser:download"),
            std::vector<std::string>{R"({"agentId":"a1","fileName":"report.pdf","outcome":"finished","path":")" +
                                     first->string() + R"(","host":"files.example"})"});
  EXPECT_EQ(download_progress_bytes(rig.b().state, *first), 0u) << "no longer reserved";
  EXPECT_TRUE(log.matching("download_unattributed").empty());

  auto second = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
  ASSERT_EQ(second, home.downloads() / "report (1).pdf");
  std::ofstream(*second) << "part";
  on_download_done(rig.b(), "a1", kLabel, kUrl, std::nullopt, false);
  EXPECT_FALSE(std::filesystem::exists(*second));
  EXPECT_EQ(rig.events_named("browser:download").back(),
            R"({"agentId":"a1","fileName":"report (1).pdf","outcome":"failed","host":"files.example"})");

  // A failure reported at its destination written another way ("." in it)
  // is that destination: its partial file goes too.
  auto third = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
  ASSERT_TRUE(third);
  std::ofstream(*third) << "part";
  on_download_done(rig.b(), "a1", kLabel, kUrl, third->parent_path() / "." / third->filename(), false);
  EXPECT_FALSE(std::filesystem::exists(*third));
  EXPECT_TRUE(rig.b().state.download_batches.empty());
  EXPECT_TRUE(rig.b().state.download_reservations.empty());
}

TEST(BrowserDownloads, TwoDownloadsOfOneUrlWithoutPathsResolveTogether) {
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "one failed" : "both succeeded");
    Gestured g;
    Rig& rig = g.rig;
    auto a = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
    auto b = on_download_request(rig.b(), "a1", kLabel, kUrl, "report.pdf");
    ASSERT_TRUE(a && b);
    std::ofstream(*a) << "aa";
    if (!mixed) std::ofstream(*b) << "bbb";
    rig.take_events();
    testing_support::LogCapture log;
    on_download_done(rig.b(), "a1", kLabel, kUrl, std::nullopt, true);
    EXPECT_TRUE(rig.events_named("browser:download").empty()) << "the first only records its outcome";
    on_download_done(rig.b(), "a1", kLabel, kUrl, std::nullopt, !mixed);
    EXPECT_EQ(log.matching("WARN browser.download_unattributed url_host=files.example").size(), 2u);
    const auto events = rig.events_named("browser:download");
    ASSERT_EQ(events.size(), 2u) << "one per destination";
    EXPECT_NE(events[0].find(R"("fileName":"report.pdf","outcome":"finished")"), std::string::npos);
    EXPECT_NE(events[1].find(mixed ? R"("fileName":"report (1).pdf","outcome":"failed")"
                                   : R"("fileName":"report (1).pdf","outcome":"finished")"),
              std::string::npos);
    EXPECT_TRUE(rig.b().state.download_reservations.empty());
  }
}

TEST(BrowserDownloads, AViewDetainedForItsDownloadsClosesWhenTheLastEnds) {
  Gestured g;
  Rig& rig = g.rig;
  auto a = on_download_request(rig.b(), "a1", kLabel, kUrl, "a.bin");
  auto b = on_download_request(rig.b(), "a1", kLabel, "https://files.example/b.bin", "b.bin");
  ASSERT_TRUE(a && b);
  unload_live(rig.b(), "a1", "userClosed");
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:held"});
  testing_support::LogCapture log;
  on_download_done(rig.b(), "a1", kLabel, kUrl, a, true);
  EXPECT_EQ(rig.parked(), std::vector<std::string>{"a1/t1:held"}) << "b.bin still runs";
  on_download_done(rig.b(), "a1", kLabel, "https://files.example/b.bin", b, true);
  EXPECT_TRUE(rig.parked().empty());
  EXPECT_FALSE(rig.host->exists(kLabel));
  EXPECT_EQ(log.matching("INFO browser.detain_release agent=a1 tab=t1 reason=downloadsDone").size(), 1u);
}

// Downloads ending let detained views go while an open adopts a warm
// parked view of another tab, again and again: the open must always find
// it, never making a second webview with its label.
TEST(BrowserDownloads, ReleasingDetainedViewsNeverHidesAParkedViewFromAnOpen) {
  Home home;
  const std::string url = "https://files.example/f.bin";
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    ASSERT_TRUE(rig.open("a1", "t1", "https://one.example/"));
    ASSERT_TRUE(rig.open("a2", "t1", "https://two.example/"));  // a1/t1 parked warm
    constexpr int kEnds = 10;
    for (int i = 0; i < kEnds; ++i) {
      const std::string tab = "dl" + std::to_string(i);
      ViewSetup setup;
      setup.label = view_label("a1", tab);
      ASSERT_TRUE(rig.host->create(setup));
      const auto dest = home.downloads() / fmt::format("f{}-{}", round, i);
      {
        std::lock_guard lock(rig.b().state.parked_mutex);
        rig.b().state.parked.push_back({record("a1", tab), false});
      }
      rig.b().state.download_reservations[dest] = setup.label;
      rig.b().state.download_batches[{setup.label, url}].destinations.push_back(dest);
    }
    std::atomic<bool> go{false};
    std::thread ending([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEnds; ++i) {
        const std::string tab = "dl" + std::to_string(i);
        on_download_done(rig.b(), "a1", view_label("a1", tab), url, home.downloads() / fmt::format("f{}-{}", round, i),
                         true);
      }
    });
    go = true;
    for (int i = 0; i < kEnds; ++i) {
      auto opened = rig.open("a1", "t1", "https://one.example/");
      EXPECT_TRUE(opened) << opened.error();  // "createFailed": a second webview was asked for
      if (!opened) break;
      unload_live(rig.b(), "a1", "tabSwitch");  // parked warm again
    }
    ending.join();
    EXPECT_EQ(rig.host->creates_of("browser-a1-t1"), 1);
    for (int i = 0; i < kEnds; ++i) EXPECT_FALSE(rig.host->exists(view_label("a1", "dl" + std::to_string(i))));
  }
}

}  // namespace
}  // namespace browser
