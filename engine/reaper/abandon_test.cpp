/*
 * Runs abandon_reason over a table of cases. Each case starts from a fresh baseline that yields
 * "abandoned", applies a small change to it and compares the result with the expected reason, so a
 * failing row points at the rule its change touches.
 */
#include "engine/reaper/abandon.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace reaper {
namespace {

using namespace std::chrono_literals;

// Idle past the 1800 s grace, nothing running, the executable in place.
AbandonFacts idle_dev() {
  AbandonFacts facts;
  facts.abandon_grace = 1800s;
  // Exactly the grace: abandon_reason rejects only a shorter idle time, so 1800 s already counts,
  // while 1800 s less 1 ns does not.
  facts.idle = 1800s;
  facts.flavor = "dev";
  return facts;
}

TEST(AbandonReason, FollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(AbandonFacts&);
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"dev idle for the grace", [](AbandonFacts&) {}, "abandoned"},
      {"devpeer without a role", [](AbandonFacts& f) { f.flavor = "devpeer"; }, "abandoned"},
      {"a live child", [](AbandonFacts& f) { f.live_children = 1; }, std::nullopt},
      {"unfinished work", [](AbandonFacts& f) { f.unfinished_work = true; }, std::nullopt},
      {"a client connected", [](AbandonFacts& f) { f.idle.reset(); }, std::nullopt},
      {"idle just short of the grace", [](AbandonFacts& f) { f.idle = 1800s - 1ns; }, std::nullopt},
      {"role host", [](AbandonFacts& f) { f.role = "host"; }, std::nullopt},
      {"role host, executable gone",
       [](AbandonFacts& f) {
         // The host role alone gives no reason; the missing executable is tested before it and
         // wins.
         f.role = "host";
         f.executable_present = false;
       },
       "binaryGone"},
      {"no flavour, executable gone",
       [](AbandonFacts& f) {
         f.flavor.reset();
         f.executable_present = false;
       },
       "binaryGone"},
      {"executable gone but a child lives",
       [](AbandonFacts& f) {
         // Two live children end the evaluation before the executable is looked at.
         f.executable_present = false;
         f.live_children = 2;
       },
       std::nullopt},
      {"executable gone before the grace",
       [](AbandonFacts& f) {
         f.executable_present = false;
         f.idle = 10s;
       },
       std::nullopt},
      {"no flavour", [](AbandonFacts& f) { f.flavor.reset(); }, std::nullopt},
      {"another flavour", [](AbandonFacts& f) { f.flavor = "release"; }, std::nullopt},
      {"flavour compared exactly", [](AbandonFacts& f) { f.flavor = "Dev"; }, std::nullopt},
      {"role compared exactly", [](AbandonFacts& f) { f.role = "hosted"; }, "abandoned"},
  };
  for (const Case& c : cases) {
    AbandonFacts facts = idle_dev();
    c.change(facts);
    const std::optional<std::string_view> got = abandon_reason(facts);
    // Copied into an owned string so that both sides have the same optional type; the case name
    // identifies the failing row.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.name;
  }
}

}  // namespace
}  // namespace reaper
