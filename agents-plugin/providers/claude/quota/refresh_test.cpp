#include "agents-plugin/providers/claude/quota/refresh.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"
#include "testing/temp_dir.hpp"

namespace quota {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpAnswer;
using testing_support::HttpsServer;

constexpr std::string_view kUsagePath = "/api/oauth/usage";
constexpr std::string_view kFullBody =
    R"({"limits":[{"kind":"session","percent":12.5,"resets_at":"2026-12-19T18:00:00Z"},)"
    R"({"kind":"weekly_all","percent":40},)"
    R"({"kind":"weekly_scoped","percent":7,"scope":{"model":{"display_name":"Opus"}}}]})";

std::string qt_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void qt_write(const fs::path& path, std::string_view bytes, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}
std::string qt_credentials(std::string_view token_json) {
  return std::string(R"({"claudeAiOauth":{"accessToken":)") + std::string(token_json) + "}}";
}

// Credential stores a test scripts.
struct ScriptedStores final : CredentialStores {
  std::optional<fs::path> dir;
  std::optional<std::string> chain;
  std::optional<fs::path> app_config_dir() const override { return dir; }
  std::optional<std::string> keychain() const override { return chain; }
};

// A refresh rig: a server in a namespace of the test's own, a Claude folder
// with a sign-in, and the configuration pointed at the server.
struct Rig {
  HttpsServer server;
  testing_support::EnvGuard ca{testing_support::EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string()};
  testing_support::TempDir dir{"vantory-quota"};
  std::shared_ptr<ScriptedStores> stores = std::make_shared<ScriptedStores>();
  RefreshConfig config;
  Caches caches;

  Rig() {
    stores->dir = dir.path();
    config.stores = stores;
    config.endpoint = server.url(kUsagePath);
  }
  void sign_in(std::string_view token_json) { qt_write(dir.path() / ".credentials.json", qt_credentials(token_json)); }
  Outcome run(std::optional<fs::path> shared = std::nullopt) {
    {
      std::lock_guard lock(caches.mutex);
      caches.entry("").refreshing = true;
    }
    return refresh(caches, "", std::nullopt, shared, config);
  }
  Cache entry() {
    std::lock_guard lock(caches.mutex);
    return caches.entry("");
  }
};

template <class Body>
void qt_in_netns(Body body) {
  const auto refused = testing_support::in_own_netns([&] {
    Rig rig;
    body(rig);
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(QuotaLimits, ReadsTheWindowsOfAUsageBody) {
  const auto full = parse_limits(kFullBody);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->five_hour && full->seven_day && full->scoped);
  EXPECT_EQ(full->five_hour->percent, 12.5);
  EXPECT_EQ(full->five_hour->resets_at, "2026-12-19T18:00:00Z");
  EXPECT_EQ(full->seven_day->percent, 40.0);
  EXPECT_EQ(full->seven_day->resets_at, std::nullopt);
  EXPECT_EQ(full->scoped->label, "Opus");
  EXPECT_EQ(full->age_ms, 0u);

  struct Row {
    std::string_view body;
    bool snapshot;
    int windows;  // how many of the three are present
  };
  const Row rows[] = {
      {R"({"limits":[{"kind":"session","percent":"12"}]})", true, 0},  // a text percent is skipped
      {R"({"limits":[]})", true, 0},
      {R"({"limits":[1,null,{"kind":"hourly","percent":3},{"kind":"session","percent":-2}]})", true, 1},
      {R"({"limits":{}})", false, 0},
      {R"([{"kind":"session","percent":1}])", false, 0},
      {"", false, 0},
      {"{\"limits\":[]} trailing", false, 0},
  };
  for (const Row& row : rows) {
    const auto s = parse_limits(row.body);
    ASSERT_EQ(s.has_value(), row.snapshot) << row.body;
    if (s) {
      EXPECT_EQ(s->five_hour.has_value() + s->seven_day.has_value() + s->scoped.has_value(), row.windows) << row.body;
    }
  }
  // A later window of a kind replaces an earlier one.
  const auto twice = parse_limits(R"({"limits":[{"kind":"session","percent":1},{"kind":"session","percent":2}]})");
  ASSERT_TRUE(twice && twice->five_hour);
  EXPECT_EQ(twice->five_hour->percent, 2.0);
}

TEST(QuotaCredentials, ExplicitFolderNeverAsksTheKeychain) {
  testing_support::TempDir explicit_dir, default_dir;
  ScriptedStores stores;
  stores.dir = default_dir.path();
  const std::string chain = qt_credentials(R"("from-keychain")");
  qt_write(default_dir.path() / ".credentials.json", qt_credentials(R"("from-default-file")"));

  stores.chain = chain;
  EXPECT_EQ(read_credentials(stores, explicit_dir.path()), std::nullopt);
  EXPECT_EQ(read_credentials(stores, std::nullopt), chain);
  stores.chain = R"({"claudeAiOauth":"not an object"})";
  EXPECT_EQ(read_credentials(stores, std::nullopt), qt_credentials(R"("from-default-file")"));
  stores.chain.reset();
  EXPECT_EQ(read_credentials(stores, std::nullopt), qt_credentials(R"("from-default-file")"));
  stores.dir.reset();
  EXPECT_EQ(read_credentials(stores, std::nullopt), std::nullopt);
  qt_write(explicit_dir.path() / ".credentials.json", "bytes as they are");
  EXPECT_EQ(read_credentials(stores, explicit_dir.path()), "bytes as they are");
}

TEST(QuotaCredentials, TheSystemStoresRunSecurityAndReadTheEnvironment) {
  testing_support::TempDir dir;
  const fs::path security = dir.path() / "security";
  const fs::path args = dir.path() / "args";
  qt_write(security,
           "#!/bin/sh\nprintf '%s|' \"$@\" > '" + args.string() + "'\n"
           "[ -f '" + (dir.path() / "fail").string() + "' ] && exit 44\nprintf '{\"claudeAiOauth\":{}}'\n",
           true);
  const RealStores stores(RealStores::Limits{}, security.string());
  EXPECT_EQ(stores.keychain(), R"({"claudeAiOauth":{}})");
  EXPECT_EQ(qt_read(args), "find-generic-password|-s|Claude Code-credentials|-w|");
  qt_write(dir.path() / "fail", "");
  EXPECT_EQ(stores.keychain(), std::nullopt);
  qt_write(security, "#!/bin/sh\nsleep 5\n", true);
  const RealStores slow(RealStores::Limits{std::chrono::milliseconds(200), std::chrono::milliseconds(100), 1024},
                        security.string());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.keychain(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

  using testing_support::EnvGuard;
  {
    EnvGuard home(EnvGuard::Unprefixed{}, "HOME", "/home/someone");
    EnvGuard config(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(stores.app_config_dir(), fs::path("/home/someone/.claude"));
    EnvGuard set(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(stores.app_config_dir(), fs::path(""));
  }
  EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EnvGuard no_config(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(stores.app_config_dir(), std::nullopt);
}

TEST(QuotaRefresh, SendsBothHeadersWithTheTokenOnNoCommandLineOrLog) {
  qt_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    // curl as a wrapper that records its arguments and then runs curl
    const fs::path argv = rig.dir.path() / "argv";
    const fs::path wrapper = rig.dir.path() / "curl-wrapper";
    qt_write(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + argv.string() + "'\nexec curl \"$@\"\n", true);
    rig.config.curl = wrapper.string();
    rig.server.route(kUsagePath, HttpAnswer{200, std::string(kFullBody), {}, 0});
    rig.sign_in(R"("  s3cr3t-\"q\"\\b  ")");

    EXPECT_EQ(rig.run(), Outcome::ok);
    const auto seen = rig.server.requests_to(kUsagePath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cr3t-\"q\"\\b");
    EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
    const std::string args = qt_read(argv);
    EXPECT_EQ(args, "-sS\n--max-time\n4\n-w\n\nvantory_http_status=%{http_code}\n\n-K\n-\n" + rig.server.url(kUsagePath) + "\n");
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(log.matching("gui.quota"),
              std::vector<std::string>{"[vantory] INFO gui.quota outcome=ok token=present five_hour=true "
                                       "seven_day=true scoped=true"});
    const Cache e = rig.entry();
    EXPECT_FALSE(e.refreshing);
    ASSERT_TRUE(e.snapshot && e.snapshot->scoped);
    EXPECT_EQ(e.snapshot->scoped->label, "Opus");
    EXPECT_TRUE(e.fetched_at && e.fetched_instant && e.attempted_at);

    // A token that would break its header line out is never sent.
    rig.sign_in(R"("abc\r\nX-Injected: 1")");
    EXPECT_EQ(rig.run(), Outcome::no_token);
    EXPECT_EQ(rig.server.requests_to(kUsagePath).size(), 1u);
  });
}

TEST(QuotaRefresh, BacksOffByOutcomeAndASuccessResets) {
  qt_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    rig.sign_in(R"("tok")");
    const auto wait_s = [&] {
      const Cache e = rig.entry();
      EXPECT_TRUE(e.retry_instant.has_value());
      return (*e.retry_after - *e.attempted_at) / 1000;
    };
    // Nothing listens on the endpoint's port: unreachable.
    rig.config.endpoint = "https://127.0.0.1:1/api/oauth/usage";
    std::vector<std::uint64_t> waits;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(rig.run(), Outcome::unreachable);
      waits.push_back(wait_s());
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 120, 120}));
    EXPECT_EQ(log.matching("gui.quota").back(),
              "[vantory] WARN gui.quota outcome=unreachable token=present failures=7 retry_in_s=120");

    rig.config.endpoint = rig.server.url(kUsagePath);
    rig.server.route(kUsagePath, HttpAnswer{200, std::string(kFullBody), {}, 0});
    EXPECT_EQ(rig.run(), Outcome::ok);
    Cache e = rig.entry();
    EXPECT_EQ(e.failures, 0u);
    EXPECT_FALSE(e.retry_after || e.retry_instant);

    rig.server.route(kUsagePath, HttpAnswer{503, "down", {}, 0});
    waits.clear();
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(rig.run(), Outcome::refused);
      waits.push_back(wait_s());
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 480, 900, 900}));
    e = rig.entry();
    ASSERT_TRUE(e.snapshot && e.snapshot->five_hour);  // the reading stays through failures
    EXPECT_EQ(e.snapshot->five_hour->percent, 12.5);

    std::filesystem::remove(rig.dir.path() / ".credentials.json");
    EXPECT_EQ(rig.run(), Outcome::no_token);
    EXPECT_EQ(log.matching("gui.quota").back(),
              "[vantory] INFO gui.quota outcome=no-token token=absent failures=7 retry_in_s=120");
    EXPECT_EQ(rig.server.requests_to(kUsagePath).size(), 7u);  // no request without a token
  });
}

// The refused back-off's base a test may shorten; everything else stays the default.
TEST(QuotaRefresh, TheAppConfigTakesTheRefusedBackoffFromTheEnvironment) {
  using std::chrono::milliseconds;
  const RefreshConfig shipped;
  EXPECT_EQ(shipped.refused.base, std::chrono::seconds(60));
  EXPECT_EQ(shipped.refused.cap, std::chrono::seconds(900));
  const struct {
    std::optional<std::string> value;
    milliseconds base;
  } rows[] = {
      {std::nullopt, std::chrono::seconds(60)}, {"1500", milliseconds(1500)}, {"86400000", milliseconds(86'400'000)},
      {"", std::chrono::seconds(60)},           {"0", std::chrono::seconds(60)}, {"-5", std::chrono::seconds(60)},
      {"15s", std::chrono::seconds(60)},        {"86400001", std::chrono::seconds(60)},
  };
  for (const auto& row : rows) {
    const testing_support::EnvGuard env("QUOTA_REFUSED_BACKOFF_MS", row.value);
    const RefreshConfig config = app_refresh_config();
    EXPECT_EQ(config.refused.base, row.base) << row.value.value_or("(unset)");
    EXPECT_EQ(config.refused.cap, shipped.refused.cap);
    EXPECT_EQ(config.soft.base, shipped.soft.base);
    EXPECT_EQ(config.endpoint, shipped.endpoint);
  }
}

TEST(QuotaRefresh, ReadsStatusesAndBodies) {
  qt_in_netns([](Rig& rig) {
    testing_support::LogCapture log;
    rig.sign_in(R"("tok")");
    struct Row {
      HttpAnswer answer;
      Outcome outcome;
      std::string_view line;  // the log line's end after "gui.quota "
    };
    const Row rows[] = {
        {{429, "{\"limits\":[]}", {}, 0}, Outcome::refused, "outcome=refused status=429 token=present"},
        {{204, "", {}, 0}, Outcome::unparsed, "outcome=unparsed token=present"},
        {{200, "<html>", {}, 0}, Outcome::unparsed, "outcome=unparsed token=present"},
        {{200, R"({"limits":[{"kind":"session","percent":"9"}]})", {}, 0}, Outcome::ok,
         "outcome=ok token=present five_hour=false seven_day=false scoped=false"},
    };
    for (const Row& row : rows) {
      rig.server.route(kUsagePath, row.answer);
      EXPECT_EQ(rig.run(), row.outcome) << row.answer.status;
      const std::string last = log.matching("gui.quota").back();
      EXPECT_NE(last.find(row.line), std::string::npos) << last;
    }
    // Output without the status marker is read as a body as a whole.
    const fs::path fake = rig.dir.path() / "fake-curl";
    qt_write(fake, "#!/bin/sh\ncat >/dev/null\nprintf '%s' '" + std::string(kFullBody) + "'\n", true);
    rig.config.curl = fake.string();
    EXPECT_EQ(rig.run(), Outcome::ok);
    qt_write(fake, "#!/bin/sh\ncat >/dev/null\nexit 7\n", true);
    EXPECT_EQ(rig.run(), Outcome::unreachable);
    rig.config.curl = (rig.dir.path() / "no-such-curl").string();
    EXPECT_EQ(rig.run(), Outcome::unreachable);
  });
}

TEST(QuotaShared, AdoptsNewerReadingsAndAttempts) {
  const std::uint64_t now = 1'800'000'000'000;
  constexpr std::uint64_t kHour = 3'600'000;
  const QuotaSnapshot theirs{QuotaWindow{50, std::nullopt, std::nullopt}, std::nullopt, std::nullopt, 0};
  struct Row {
    std::string_view name;
    std::optional<std::uint64_t> entry_fetched;
    std::uint64_t file_fetched;
    bool adopted;
  };
  const Row rows[] = {
      {"13 hours old", std::nullopt, now - 13 * kHour, false},
      {"a minute old, entry empty", std::nullopt, now - 60'000, true},
      {"a minute old, entry older", now - 2 * kHour, now - 60'000, true},
      {"a minute old, entry newer", now - 1000, now - 60'000, false},
      {"equal to the entry's", now - 60'000, now - 60'000, false},
      {"in the future", std::nullopt, now + 5000, true},
  };
  for (const Row& row : rows) {
    Cache e;
    e.fetched_at = row.entry_fetched;
    SharedCache file;
    file.fetched_at_ms = row.file_fetched;
    file.snapshot = theirs;
    const auto before = std::chrono::steady_clock::now();
    merge_shared(e, file, now);
    EXPECT_EQ(e.snapshot.has_value(), row.adopted) << row.name;
    if (row.adopted) {
      EXPECT_EQ(e.fetched_at, row.file_fetched) << row.name;
      const auto age = std::chrono::steady_clock::now() - *e.fetched_instant;
      const auto want = std::chrono::milliseconds(now > row.file_fetched ? now - row.file_fetched : 0);
      EXPECT_GE(age, want) << row.name;
      EXPECT_LT(age, want + (std::chrono::steady_clock::now() - before) + std::chrono::milliseconds(50)) << row.name;
    }
  }

  // The attempt group comes together, and only from a newer attempt.
  Cache e;
  e.attempted_at = now - 10'000;
  e.failures = 1;
  e.retry_after = now - 5000;
  SharedCache file;
  file.attempted_at_ms = now - 1000;
  file.failures = 3;
  file.retry_after_ms = now + 40'000;
  merge_shared(e, file, now);
  EXPECT_EQ(e.failures, 3u);
  EXPECT_EQ(e.attempted_at, now - 1000);
  ASSERT_TRUE(e.retry_instant);
  const auto left = *e.retry_instant - std::chrono::steady_clock::now();
  EXPECT_GT(left, std::chrono::seconds(39));
  EXPECT_LE(left, std::chrono::seconds(40));
  file.failures = 9;
  file.attempted_at_ms = now - 2000;
  merge_shared(e, file, now);
  EXPECT_EQ(e.failures, 3u);
  file.attempted_at_ms = now;
  file.retry_after_ms.reset();
  merge_shared(e, file, now);
  EXPECT_FALSE(e.retry_after || e.retry_instant);
}

TEST(QuotaShared, RefreshWritesTheFileKeepingNewerPartsOfAnother) {
  qt_in_netns([](Rig& rig) {
    rig.sign_in(R"("tok")");
    const fs::path shared = rig.dir.path() / "quota.json";
    rig.server.route(kUsagePath, HttpAnswer{500, "", {}, 0});
    EXPECT_EQ(rig.run(shared), Outcome::refused);
    auto file = read_shared_cache(shared);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->failures, 1u);
    EXPECT_EQ(file->attempted_at_ms, rig.entry().attempted_at);
    EXPECT_EQ(file->fetched_at_ms, std::nullopt);

    // Another instance read the quota a moment ago, a reading this one does not have.
    SharedCache other = *file;
    other.fetched_at_ms = *file->attempted_at_ms + 10;
    other.snapshot = parse_limits(kFullBody);
    qt_write(shared, shared_cache_json(other));
    EXPECT_EQ(rig.run(shared), Outcome::refused);
    file = read_shared_cache(shared);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fetched_at_ms, other.fetched_at_ms);
    ASSERT_TRUE(file->snapshot && file->snapshot->scoped);
    EXPECT_EQ(file->failures, 2u);
    EXPECT_FALSE(rig.entry().snapshot);  // the entry itself is left as it was
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path()), fs::directory_iterator{}), 2);  // no temporary left

    const std::string text = qt_read(shared);
    EXPECT_EQ(text.substr(0, 15), "{\"fetchedAtMs\":");
    EXPECT_NE(text.find(",\"retryAfterMs\":"), std::string::npos);
    qt_write(shared, "{\"failures\":1,\"failures\":2}");
    EXPECT_EQ(read_shared_cache(shared), std::nullopt);
    qt_write(shared, "{}");
    ASSERT_TRUE(read_shared_cache(shared));
    EXPECT_EQ(read_shared_cache(shared)->failures, 0u);
    qt_write(shared, "{\"failures\":null}");
    EXPECT_EQ(read_shared_cache(shared), std::nullopt);
  });
}

}  // namespace
}  // namespace quota
