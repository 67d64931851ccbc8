#include "agents-plugin/providers/claude/login_expiry/login_expiry.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace login_expiry {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;

std::string le_doc(std::uint64_t refresh_ends, std::optional<std::uint64_t> access_ends = std::nullopt) {
  std::string doc = R"({"claudeAiOauth":{"accessToken":"t","refreshTokenExpiresAt":)" + std::to_string(refresh_ends);
  if (access_ends) doc += R"(,"expiresAt":)" + std::to_string(*access_ends);
  return doc + "}}";
}

CredentialsReader le_fixed(std::expected<std::optional<std::string>, std::string> answer, std::atomic<int>* calls = nullptr) {
  return [answer, calls](const std::optional<std::filesystem::path>&) {
    if (calls) ++*calls;
    return answer;
  };
}

// A cache of the test's own, kept to the end of the program: read threads may
// still wake its waiters after the test saw their result.
Expiries& le_cache() {
  static std::list<Expiries> caches;
  return caches.emplace_back();
}

// A wall clock the test moves.
struct Clock {
  std::atomic<std::uint64_t> ms{kNow};
  Limits limits() {
    Limits l;
    l.wall_ms = [this] { return ms.load(); };
    return l;
  }
};

TEST(LoginExpiry, WarnsOnlyInTheLastThreeDays) {
  struct Row {
    std::string_view name;
    std::expected<std::optional<std::string>, std::string> doc;
    std::optional<std::uint8_t> days;
  };
  const Row rows[] = {
      {"36 hours", le_doc(kNow + 36 * kHour), 2},
      {"exactly 72 hours", le_doc(kNow + 72 * kHour), 3},
      {"72 hours and 1 ms", le_doc(kNow + 72 * kHour + 1), std::nullopt},
      {"1 ms", le_doc(kNow + 1), 1},
      {"24 hours", le_doc(kNow + 24 * kHour), 1},
      {"now", le_doc(kNow), std::nullopt},
      {"already past", le_doc(kNow - kHour), std::nullopt},
      {"access token 3 days and 1 ms beyond", le_doc(kNow + kHour, kNow + 73 * kHour + 1), std::nullopt},
      {"access token exactly 3 days beyond", le_doc(kNow + kHour, kNow + 73 * kHour), 1},
      {"access token earlier", le_doc(kNow + kHour, kNow), 1},
      {"negative", std::optional<std::string>(R"({"claudeAiOauth":{"refreshTokenExpiresAt":-5}})"), std::nullopt},
      {"a text", std::optional<std::string>(R"({"claudeAiOauth":{"refreshTokenExpiresAt":"1800000000001"}})"),
       std::nullopt},
      {"a float", std::optional<std::string>(R"({"claudeAiOauth":{"refreshTokenExpiresAt":1800000000001.5}})"),
       std::nullopt},
      {"no member", std::optional<std::string>(R"({"claudeAiOauth":{}})"), std::nullopt},
      {"not JSON", std::optional<std::string>("{"), std::nullopt},
      {"nothing", std::optional<std::string>(), std::nullopt},
      {"a reader error", std::unexpected(std::string("unreadable")), std::nullopt},
  };
  for (const Row& row : rows) {
    Expiries& cache = le_cache();
    Clock clock;
    const auto got = expiry_with(cache, std::nullopt, le_fixed(row.doc), 2s, clock.limits());
    ASSERT_EQ(got.has_value(), row.days.has_value()) << row.name;
    if (got) {
      EXPECT_EQ(got->days_left, *row.days) << row.name;
    }
  }
}

TEST(LoginExpiry, OneReadServesTenMinutesPerFolder) {
  testing_support::LogCapture log;
  Expiries& cache = le_cache();
  Clock clock;
  std::atomic<int> calls{0};
  const auto reader = le_fixed(std::optional<std::string>(le_doc(kNow + 60 * kHour)), &calls);
  EXPECT_EQ(expiry_with(cache, std::nullopt, reader, 2s, clock.limits()), (LoginExpiry{kNow + 60 * kHour, 3}));
  clock.ms += 24 * kHour;  // the answer is counted from the current time
  EXPECT_EQ(expiry_with(cache, std::nullopt, reader, 2s, clock.limits()), (LoginExpiry{kNow + 60 * kHour, 2}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(expiry_with(cache, std::filesystem::path("/cfg/bare"), reader, 2s, clock.limits()),
            (LoginExpiry{kNow + 60 * kHour, 2}));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(log.matching("gui.login_expiry"),
            (std::vector<std::string>{"[vantory] WARN gui.login_expiry days_left=3 scope=account",
                                      "[vantory] WARN gui.login_expiry days_left=2 scope=bare"}));

  // A stale entry reads again.
  Limits short_fresh = clock.limits();
  short_fresh.fresh = 1s;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(expiry_with(cache, std::nullopt, reader, 2s, short_fresh));
  EXPECT_EQ(calls.load(), 3);
}

TEST(LoginExpiry, AHangingReadCostsTheFirstCallItsBudgetAndNextOnesNothing) {
  testing_support::LogCapture log;
  Expiries& cache = le_cache();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  const CredentialsReader hanging = [&calls, released](const std::optional<std::filesystem::path>&)
      -> std::expected<std::optional<std::string>, std::string> {
    ++calls;
    released.wait();
    return std::optional<std::string>(le_doc(kNow + kHour));
  };
  Clock clock;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(expiry_with(cache, std::nullopt, hanging, 200ms, clock.limits()), std::nullopt);
  const auto first = std::chrono::steady_clock::now() - before;
  EXPECT_GE(first, 200ms);
  EXPECT_LT(first, 1500ms);
  EXPECT_EQ(log.matching("outcome=deadline"),
            std::vector<std::string>{"[vantory] WARN gui.login_expiry outcome=deadline scope=account deadline_ms=200"});

  before = std::chrono::steady_clock::now();
  EXPECT_EQ(expiry_with(cache, std::nullopt, hanging, 200ms, clock.limits()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_EQ(log.matching("outcome=deadline").size(), 1u);
  EXPECT_EQ(calls.load(), 1);

  // The read finishes in the background and fills the cache for later calls.
  release.set_value();
  std::optional<LoginExpiry> later;
  for (int i = 0; i < 200 && !later; ++i) {
    later = expiry_with(cache, std::nullopt, hanging, 10ms, clock.limits());
    if (!later) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(later, (LoginExpiry{kNow + kHour, 1}));
  EXPECT_EQ(calls.load(), 1);
}

TEST(LoginExpiry, ASignInDuringAReadDropsItsResult) {
  testing_support::LogCapture log;
  Expiries& cache = le_cache();
  Clock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started;
  std::atomic<int> calls{0};
  const CredentialsReader reader = [&](const std::optional<std::filesystem::path>&)
      -> std::expected<std::optional<std::string>, std::string> {
    if (++calls == 1) {
      first_started.set_value();
      released.wait();
      return std::optional<std::string>(le_doc(kNow + 2 * kHour));  // one day left: the old sign-in
    }
    return std::optional<std::string>(le_doc(kNow + 50 * kHour));  // three days left: the new one
  };
  auto waiting = std::async(std::launch::async, [&] { return expiry_with(cache, std::nullopt, reader, 5s, clock.limits()); });
  first_started.get_future().wait();
  clear_after_sign_in(cache);
  // The waiting caller wakes, finds no entry and reads again.
  EXPECT_EQ(waiting.get(), (LoginExpiry{kNow + 50 * kHour, 3}));
  EXPECT_EQ(calls.load(), 2);
  release.set_value();
  // The first read ends: its result is not stored, and it logs nothing.
  for (int i = 0; i < 40 && log.matching("days_left").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.matching("days_left"),
            std::vector<std::string>{"[vantory] WARN gui.login_expiry days_left=3 scope=account"});
  EXPECT_EQ(expiry_with(cache, std::nullopt, reader, 2s, clock.limits()), (LoginExpiry{kNow + 50 * kHour, 3}));
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard lock(cache.mutex);
  EXPECT_EQ(cache.generation, 1u);
}

}  // namespace
}  // namespace login_expiry
