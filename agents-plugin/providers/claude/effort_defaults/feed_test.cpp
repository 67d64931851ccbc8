#include "agents-plugin/providers/claude/effort_defaults/feed.hpp"

#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/temp_dir.hpp"

namespace effort_defaults {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::HttpAnswer;

constexpr std::string_view kFeedPath = "/agents/v1/effort-defaults.json";
constexpr std::string_view kFeed = R"({"schemaVersion":1,"extra":[1],"models":{"claude-sonnet-4-5":"high","claude-opus-4-5":"max"}})";

std::string ed_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string ed_models(std::size_t n) {
  std::string models;
  for (std::size_t i = 0; i < n; ++i) models += (i ? "," : "") + ("\"claude-opus-" + std::to_string(i) + "\":\"low\"");
  return R"({"schemaVersion":1,"models":{)" + models + "}}";
}

TEST(EffortDefaultsFeed, RefusesWhatIsNotAPlausibleTable) {
  const auto ok = parse_feed(kFeed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Table{{"claude-opus-4-5", "max"}, {"claude-sonnet-4-5", "high"}}));
  EXPECT_TRUE(parse_feed(ed_models(256)));

  const std::string long_id = "claude-opus-" + std::string(65 - 12, '4');
  ASSERT_EQ(long_id.size(), 65u);
  struct Row {
    std::string text;
    std::string error;  // a whole message, or a prefix ending in ": "
  };
  const std::vector<Row> rows = {
      {R"({"schemaVersion":2,"models":{"claude-opus-4-5":"max"}})", "unsupported schemaVersion 2"},
      {R"({"schemaVersion":1,"models":{}})", "implausible model count 0"},
      {ed_models(257), "implausible model count 257"},
      {R"({"schemaVersion":1,"models":{"claude-opus":"max"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-3-5-sonnet":"max"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-":"max"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{")" + long_id + R"(":"max"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-5":"ultra"}})", "unknown level for claude-opus-4-5"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-5":"HIGH"}})", "unknown level for claude-opus-4-5"},
      // per entry in key order, the identifier before its value
      {R"({"schemaVersion":1,"models":{"claude-zz-1":"max","claude-aa-1":"ultra","bad":"low"}})", "malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-zz-1":"x","claude-aa-1":"ultra"}})", "unknown level for claude-aa-1"},
      {std::string(65'537, ' '), "too large (65537 bytes)"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-5":"max","claude-opus-4-5":"low"}})", "not the expected JSON: "},
      {R"({"schemaVersion":1,"schemaVersion":1,"models":{"claude-opus-4-5":"max"}})", "not the expected JSON: "},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-5":"max"}} x)", "not the expected JSON: "},
      {R"({"schemaVersion":"1","models":{"claude-opus-4-5":"max"}})", "not the expected JSON: "},
      {R"({"schemaVersion":1,"models":{"claude-opus-4-5":3}})", "not the expected JSON: "},
      {R"({"schemaVersion":1})", "not the expected JSON: "},
      {R"({"schemaVersion":-1,"models":{"claude-opus-4-5":"max"}})", "not the expected JSON: "},
      {"[]", "not the expected JSON: "},
  };
  for (const Row& row : rows) {
    const auto got = parse_feed(row.text);
    ASSERT_FALSE(got) << row.text.substr(0, 80);
    if (row.error.ends_with(": ")) EXPECT_TRUE(got.error().starts_with(row.error)) << got.error();
    else EXPECT_EQ(got.error(), row.error) << row.text.substr(0, 80);
  }
  // The cache document reads back as the same table.
  EXPECT_EQ(cache_document(*ok), R"({"schemaVersion":1,"models":{"claude-opus-4-5":"max","claude-sonnet-4-5":"high"}})");
  EXPECT_EQ(parse_feed(cache_document(*ok)), *ok);
}

TEST(EffortDefaultsFeed, TheAddressSettingMustBeHttps) {
  struct Row {
    std::optional<std::string> value;
    std::string want;
  };
  const std::string built_in(kBuiltInFeedUrl);
  const Row rows[] = {
      {std::nullopt, built_in},
      {"http://127.0.0.1:8080/feed.json", built_in},
      {"https:/", built_in},
      {"HTTPS://example.test/feed.json", built_in},
      {"", built_in},
      {"https://x", "https://x"},
      {"https://127.0.0.1:9/feed.json", "https://127.0.0.1:9/feed.json"},
  };
  for (const Row& row : rows) {
    EnvGuard env("EFFORT_DEFAULTS_URL", row.value);
    EXPECT_EQ(feed_url(), row.want) << row.value.value_or("<unset>");
  }
}

void ed_run_once(Held& held, LoopConfig config) {
  std::stop_source stop;
  config.on_round = [&stop] { stop.request_stop(); };
  run_refresh_loop(held, config, stop.get_token());
}

// A feed server in a namespace of the test's own, the address setting on it,
// a data folder, and the events the loop emits.
struct Rig {
  testing_support::HttpsServer server;
  EnvGuard ca{EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string()};
  EnvGuard url{"EFFORT_DEFAULTS_URL", server.url(kFeedPath)};
  testing_support::TempDir data{"vantory-effort"};
  std::vector<Table> emitted;
  Held held;
  LoopConfig config;

  Rig() {
    config.data_dir = [this] { return std::optional<fs::path>(data.path()); };
    config.emit = [this](const Table& t) -> std::expected<void, std::string> {
      emitted.push_back(t);
      return {};
    };
  }
  fs::path cache() const { return data.path() / "effort-defaults.json"; }
  void serve(std::string_view body, int status = 200) { server.route(kFeedPath, HttpAnswer{status, std::string(body), {}, 0}); }
  // One start and one round: the loop stopped after its first round.
  void run_once() { ed_run_once(held, config); }
};

template <class Body>
void ed_in_netns(Body body) {
  const auto refused = testing_support::in_own_netns([&] {
    Rig rig;
    body(rig);
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(EffortDefaultsLoop, StoresWritesAndAnnouncesOnlyAChangedTable) {
  ed_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    rig.serve(kFeed);
    rig.run_once();
    const Table want{{"claude-opus-4-5", "max"}, {"claude-sonnet-4-5", "high"}};
    EXPECT_EQ(rig.held.copy(), want);
    EXPECT_EQ(rig.emitted, std::vector<Table>{want});
    EXPECT_EQ(ed_read(rig.cache()), cache_document(want));
    EXPECT_EQ(log.matching("effort_defaults.fetched").size(), 1u);
    EXPECT_NE(log.matching("effort_defaults.fetched")[0].find("models=2 changed=true duration_ms="), std::string::npos);
    const auto seen = rig.server.requests_to(kFeedPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "vantory/0.1.0");

    // A new start: the cache loads, announces, and the same feed changes
    // nothing: no write, no event.
    Rig& r = rig;
    Held fresh;
    std::vector<Table> before = r.emitted;
    fs::remove(r.cache());
    std::ofstream(r.cache()) << cache_document(want);
    const auto written = fs::last_write_time(r.cache());
    log.take();
    ed_run_once(fresh, r.config);
    EXPECT_EQ(fresh.copy(), want);
    EXPECT_EQ(r.emitted.size(), before.size() + 1);  // the cache load's event only
    EXPECT_EQ(log.matching("effort_defaults.cache_loaded"),
              std::vector<std::string>{"[vantory] INFO effort_defaults.cache_loaded models=2"});
    EXPECT_NE(log.matching("effort_defaults.fetched")[0].find("changed=false"), std::string::npos);
    EXPECT_EQ(fs::last_write_time(r.cache()), written);
    EXPECT_EQ(std::distance(fs::directory_iterator(r.data.path()), fs::directory_iterator{}), 1);
  });
}

TEST(EffortDefaultsLoop, FailedRoundsKeepTheTable) {
  ed_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    rig.serve(kFeed);
    rig.run_once();
    const Table held = rig.held.copy();
    const std::string cache = ed_read(rig.cache());
    rig.server.route("/plain.json", HttpAnswer{200, ed_models(3), {}, 0});
    struct Row {
      std::string url;  // the address setting; empty: the feed path
      std::string body;
      int status;
      std::string line;  // what the round's log line holds
    };
    const std::string http_only = rig.server.url("/to-http/plain.json");
    rig.server.put_file("latin1.json", "{\"schemaVersion\":1,\"models\":{\"claude-opus-4-5\":\"m\xe4x\"}}");
    const std::vector<Row> rows = {
        {"", R"({"schemaVersion":2,"models":{"claude-opus-4-5":"max"}})", 200,
         "WARN effort_defaults.invalid reason=unsupported schemaVersion 2 bytes=54"},
        {"", "not json", 200, "WARN effort_defaults.invalid reason=not the expected JSON: "},
        {rig.server.url("/file/latin1.json"), "", 200,
         "WARN effort_defaults.fetch_failed reason=response is not UTF-8 duration_ms="},
        {"", "gone", 404, "WARN effort_defaults.fetch_failed reason=curl exit 22 duration_ms="},
        {"", std::string(70'000, ' '), 200, "WARN effort_defaults.fetch_failed reason=curl exit 63 duration_ms="},
        // a redirect is never followed, to plain HTTP least of all
        {http_only, "", 200, "WARN effort_defaults.invalid reason=not the expected JSON: "},
    };
    for (const Row& row : rows) {
      EnvGuard url("EFFORT_DEFAULTS_URL", row.url.empty() ? rig.server.url(kFeedPath) : row.url);
      rig.serve(row.body, row.status);
      log.take();
      fetch_round(rig.held, rig.config, rig.cache());
      const auto lines = log.take();
      ASSERT_EQ(lines.size(), 1u) << row.line;
      EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0] << " / " << row.line;
      EXPECT_EQ(rig.held.copy(), held);
      EXPECT_EQ(ed_read(rig.cache()), cache);
    }
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_TRUE(rig.server.requests_to("/plain.json").empty());

    // curl that cannot start
    rig.config.curl = (rig.data.path() / "no-curl").string();
    log.take();
    fetch_round(rig.held, rig.config, rig.cache());
    ASSERT_EQ(log.matching("effort_defaults.fetch_failed").size(), 1u);
    EXPECT_NE(log.matching("effort_defaults.fetch_failed")[0].find("reason=curl did not start: "), std::string::npos);
  });
}

TEST(EffortDefaultsLoop, WithoutADataFolderFetchesAndAnnouncesWithNoCache) {
  ed_in_netns([](Rig& rig) {
    rig.config.data_dir = [] { return std::optional<fs::path>(); };
    rig.serve(kFeed);
    // Two rounds a moment apart, then the stop.
    rig.config.interval = std::chrono::milliseconds(20);
    std::stop_source stop;
    int rounds = 0;
    rig.config.on_round = [&] {
      if (++rounds == 2) stop.request_stop();
    };
    run_refresh_loop(rig.held, rig.config, stop.get_token());
    EXPECT_EQ(rig.server.requests_to(kFeedPath).size(), 2u);
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(rig.held.copy().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.data.path()), fs::directory_iterator{}), 0);
  });
}

TEST(EffortDefaultsLoop, AStopEndsARoundThatWaitsForTheFeed) {
  ed_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    rig.server.route(kFeedPath, HttpAnswer{200, std::string(kFeed), {}, 8000});
    std::stop_source stop;
    std::jthread loop([&] { run_refresh_loop(rig.held, rig.config, stop.get_token()); });
    while (rig.server.requests_to(kFeedPath).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_TRUE(log.matching("effort_defaults.").empty());
    EXPECT_TRUE(rig.held.copy().empty());
  });
}

TEST(EffortDefaultsLoop, AnUnreadableCacheIsIgnoredAndReplaced) {
  ed_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    std::ofstream(rig.cache()) << R"({"schemaVersion":2,"models":{"claude-opus-4-5":"max"}})";
    rig.serve(kFeed);
    rig.run_once();
    EXPECT_TRUE(log.matching("cache_loaded").empty());
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_TRUE(parse_feed(ed_read(rig.cache())));
  });
}

}  // namespace
}  // namespace effort_defaults
