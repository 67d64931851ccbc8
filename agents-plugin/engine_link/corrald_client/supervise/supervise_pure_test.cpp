// The supervisor's back-off, the welcome verdicts, the family probe's verdict
// and the request gates' waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/request_gates.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/backoff.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/welcome_check.hpp"

namespace supervise_pure_test {

namespace {

using namespace std::chrono_literals;
using corrald_client::FamilyVerdict;
using corrald_client::WelcomeVerdict;

TEST(SuperviseBackoff, DoublesFromTwoHundredFiftyAndCapsAtFifteenSeconds) {
  // The delay is 250 ms times two to the power of the attempt: attempt 5 gives 250 * 32 = 8000,
  // and attempt 6 would give 16000 and is capped at 15000. The large attempts check that the
  // doubling neither overflows nor wraps back to a short delay.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 250},  {1, 500},   {2, 1000},   {3, 2000},   {4, 4000},
      {5, 8000}, {6, 15000}, {16, 15000}, {17, 15000}, {UINT32_MAX, 15000}};
  for (const auto& [attempt, ms] : cases) {
    EXPECT_EQ(corrald_client::reconnect_delay(attempt).count(), ms) << "attempt " << attempt;
  }
  // A counter that wrapped to 0 would bring the delay back down to 250 ms after a long outage.
  EXPECT_EQ(corrald_client::saturating_increment(UINT32_MAX), UINT32_MAX);
  // a host's link doubles the same way and stops at 3 s
  const std::vector<std::pair<std::uint32_t, std::int64_t>> host = {
      {0, 250}, {3, 2000}, {4, 3000}, {6, 3000}, {UINT32_MAX, 3000}};
  // Attempt 3 still gives 2000 ms; attempt 4 would give 4000 and is the first to meet the lower
  // cap.
  for (const auto& [attempt, ms] : host) {
    EXPECT_EQ(corrald_client::host_reconnect_delay(attempt).count(), ms) << "attempt " << attempt;
  }
}

// The build id and number are optional because an engine may leave out either one, and the
// verdicts treat a missing value differently from a differing one.
protocol::Welcome pure_welcome(std::uint32_t protocol, std::optional<std::string> build_id,
                               std::optional<std::uint64_t> number) {
  protocol::Welcome w;
  w.protocol_version = protocol;
  w.daemon_version = "0.1.0";
  w.build_id = std::move(build_id);
  w.build_number = number;
  return w;
}

TEST(SuperviseWelcome, LocalVerdicts) {
  using K = WelcomeVerdict::Kind;
  // The cases step around this value: A - 1 is an older engine, A an equal one, A + 1 a newer one.
  constexpr std::uint64_t A = 1793084113;
  struct Case {
    const char* name;
    protocol::Welcome w;
    // The cases fill this by position: the binary's build id, the installed id, the app's build
    // number, then the dev flag. A missing id is nullopt.
    corrald_client::LocalBuildFacts facts;
    bool skip;
    K kind;
    bool newer;
    bool unknown;
  };
  // An installed id decides alone, so a matching id is ready even with number 1. Without one, an
  // id equal to the binary's is ready. If the ids differ, a dev build is stale whatever the
  // number, while a channels build is stale only when the engine's number is lower. An unknown
  // binary id is reported through build_unknown.
  const std::vector<Case> cases = {
      {"protocol 1", pure_welcome(1, "b", A), {"b", std::nullopt, A, false}, false, K::version_skew, false, false},
      {"installed id matches, numbers ignored",
       pure_welcome(2, "inst", 1),
       {"bin", "inst", A, false},
       false,
       K::ready,
       false,
       false},
      {"installed id differs",
       pure_welcome(2, "other", A + 5),
       {"bin", "inst", A, false},
       false,
       K::stale,
       false,
       false},
      {"installed id, welcome without build id",
       pure_welcome(2, std::nullopt, A),
       {"bin", "inst", A, false},
       false,
       K::stale,
       false,
       false},
      {"channels: same binary",
       pure_welcome(2, "bin", 1),
       {"bin", std::nullopt, A, false},
       false,
       K::ready,
       false,
       false},
      {"channels: older number",
       pure_welcome(2, "x", A - 1),
       {"bin", std::nullopt, A, false},
       false,
       K::stale,
       false,
       false},
      {"channels: equal number",
       pure_welcome(2, "x", A),
       {"bin", std::nullopt, A, false},
       false,
       K::ready,
       false,
       false},
      {"channels: newer number logs local_newer",
       pure_welcome(2, "x", A + 1),
       {"bin", std::nullopt, A, false},
       false,
       K::ready,
       true,
       false},
      {"channels: no number reads 0",
       pure_welcome(2, "x", std::nullopt),
       {"bin", std::nullopt, A, false},
       false,
       K::stale,
       false,
       false},
      {"channels: binary unknown",
       pure_welcome(2, "x", A),
       {std::nullopt, std::nullopt, A, false},
       false,
       K::ready,
       false,
       true},
      {"dev: differs from binary",
       pure_welcome(2, "x", A + 9),
       {"bin", std::nullopt, A, true},
       false,
       K::stale,
       false,
       false},
      {"dev: binary unknown is never stale",
       pure_welcome(2, "x", 0),
       {std::nullopt, std::nullopt, A, true},
       false,
       K::ready,
       false,
       true},
      {"skip build check", pure_welcome(2, "other", 0), {"bin", "inst", A, false}, true, K::ready, false, false},
  };
  for (const Case& c : cases) {
    const WelcomeVerdict v = corrald_client::judge_local_welcome(c.w, c.facts, c.skip);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.newer, c.newer) << c.name;
    // For a protocol mismatch this test fixes no value of build_unknown, so the table's entry is
    // ignored there.
    if (c.kind != K::version_skew) {
      EXPECT_EQ(v.build_unknown, c.unknown) << c.name;
    }
  }
}

TEST(SuperviseWelcome, RemoteVerdicts) {
  using K = WelcomeVerdict::Kind;
  constexpr std::uint64_t A = 1793084113;
  // A differing build without a number counts as older (0 < A): stale.
  auto v = corrald_client::judge_remote_welcome(pure_welcome(2, "old", std::nullopt), std::string("new"), A);
  EXPECT_EQ(v.kind, K::stale);
  EXPECT_EQ(v.expected_build, "new");
  // A differing build with a newer number is left alone and logged.
  v = corrald_client::judge_remote_welcome(pure_welcome(2, "old", A + 1), std::string("new"), A);
  EXPECT_EQ(v.kind, K::ready);
  EXPECT_TRUE(v.newer);
  // The deployed build cannot be found: never stale.
  v = corrald_client::judge_remote_welcome(pure_welcome(2, "old", 0), std::nullopt, A);
  EXPECT_EQ(v.kind, K::ready);
  EXPECT_TRUE(v.build_unknown);
  // Build id and number both match here, so protocol 3 alone causes the skew: a higher protocol is
  // refused just like a lower one.
  v = corrald_client::judge_remote_welcome(pure_welcome(3, "new", A), std::string("new"), A);
  EXPECT_EQ(v.kind, K::version_skew);
}

TEST(SuperviseWelcome, ShortEngineIdAndBuildNumberText) {
  EXPECT_EQ(corrald_client::short_engine_id("abcde"), "abcde");
  // Longer ids are cut to their first eight bytes; the five-byte id above stays whole.
  EXPECT_EQ(corrald_client::short_engine_id("0123456789abcdefghij"), "01234567");
  // "é" spans bytes 7 and 8: the cut would split it, so the id prints whole.
  EXPECT_EQ(corrald_client::short_engine_id("abcdefg\xc3\xa9xyz"), "abcdefg\xc3\xa9xyz");
  // This pins the number built into the test binary. The constants named A in the verdict tests
  // repeat it but are passed in as arguments, so they do not depend on it.
  EXPECT_EQ(corrald_client::app_build_number(), 1793084113u);
  // Trailing text voids the whole number; it is not read as 12. The result 0 ranks below every
  // nonzero build number, as does the 0 for the overflowing value below.
  EXPECT_EQ(corrald_client::parse_build_number("12x"), 0u);
  EXPECT_EQ(corrald_client::parse_build_number("99999999999999999999999"), 0u);
}

TEST(SuperviseFamily, VerdictOfHealthAnswers) {
  using K = FamilyVerdict::Kind;
  struct Case {
    std::uint16_t port;
    // No value means that the probe got no HTTP answer at all.
    std::optional<std::uint16_t> status;
    std::string body;
    FamilyVerdict want;
  };
  // Anything but a 200 counts as nobody, even if the body names the right flavor. After a 200,
  // only a readable, non-blank flavor of the other family makes the engine foreign; a blank,
  // non-string or missing flavor and a body that is not JSON count as ours. The flavor is trimmed
  // first, so "  stable \n" is reported as "stable".
  const std::vector<Case> cases = {
      {3044, std::nullopt, "", {K::nobody, ""}},
      {3044, 503, R"({"flavor":"channels"})", {K::nobody, ""}},
      {3044, 200, R"({"flavor":"channels"})", {K::ours, ""}},
      {3045, 200, R"({"flavor":"  stable \n"})", {K::foreign, "stable"}},
      {5026, 200, R"({"flavor":"stable"})", {K::ours, ""}},
      {5026, 200, R"({"flavor":"channels"})", {K::foreign, "channels"}},
      {3044, 200, R"({"flavor":"   "})", {K::ours, ""}},
      {3044, 200, R"({"flavor":7})", {K::ours, ""}},
      {3044, 200, "not json", {K::ours, ""}},
      {3044, 200, R"({})", {K::ours, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corrald_client::family_verdict(c.port, c.status, c.body), c.want) << c.port << " " << c.body;
  }
}

TEST(SuperviseGateSlot, WaitsForItsAnswerOrItsDeadline) {
  corrald_client::PathGate gate;
  auto start = std::chrono::steady_clock::now();
  // Nobody fills this gate, so the wait has to last until its deadline and return nullopt; the
  // check below catches an early return.
  EXPECT_EQ(gate.wait_until(start + 30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  corrald_client::CancelGate cancel;
  std::thread filler([&] {
    std::this_thread::sleep_for(20ms);
    cancel.fill(std::unexpected(std::string("childBusy")));
  });
  // The answer arrives after about 20 ms, and the 10 s deadline only bounds a wait that misses it.
  const auto got = cancel.wait_until(std::chrono::steady_clock::now() + 10s);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the process. The thread also uses the gate by reference.
  filler.join();
  // Two layers: the optional tells whether an answer came before the deadline, and the expected
  // inside it carries that answer, here an error.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), "childBusy");
}

}  // namespace

}  // namespace supervise_pure_test
