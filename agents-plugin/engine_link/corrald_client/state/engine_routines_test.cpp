/*
 * Checks that held_elsewhere compares the two clients before it looks at live children, and that
 * engine_env filters, trims and orders what it reads. Both environment tests set or clear all six
 * names through EnvGuard objects, whose scope decides what a given engine_env call sees.
 */
#include "agents-plugin/engine_link/corrald_client/state/engine_routines.hpp"

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "testing/env_guard.hpp"

namespace corrald_client {
namespace {

using testing_support::EnvGuard;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HeldElsewhere, AsksOnlyAnotherEngine) {
  auto own = CorraldClient::create(Endpoint::local(3044));
  auto other = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy);
  own->live_children.with([](IdSet& s) { s.insert("a1"); });
  // own does have a1 live, so this false comes from the identity check alone; asked on behalf of
  // other, the same client answers true below.
  EXPECT_FALSE(held_elsewhere(*own, "a1", *own));
  EXPECT_FALSE(held_elsewhere(*other, "a1", *other));
  EXPECT_TRUE(held_elsewhere(*other, "a1", *own));
  EXPECT_FALSE(held_elsewhere(*own, "a1", *other));
}

TEST(EngineEnv, PassesPrefixedSettingsAndBareTestHooksTrimmed) {
  // Whatever the machine has set is cleared for the test.
  EnvGuard c1("MAX_CLAUDE_PROCS", std::nullopt), c2("MIN_MEM_FREE_PCT", std::nullopt),
      c3("CORRALD_ABANDON_SECS", std::nullopt), c4("LAYOUT_PHASE2_DELAY_MS", std::nullopt);
  EnvGuard h1(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_BIG_BYTES", std::nullopt);
  EnvGuard h2(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_TRANSCRIPT", std::nullopt);
  // A setting under its bare name must not count: 9 is set without the prefix and the result stays
  // empty.
  EnvGuard bare(EnvGuard::Unprefixed{}, "MAX_CLAUDE_PROCS", "9");
  EXPECT_EQ(engine_env(), Pairs{});
  {
    EnvGuard procs("MAX_CLAUDE_PROCS", " 4 ");
    // Space, tab, space trims to nothing, so the hook is dropped although it is set.
    EnvGuard blank(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_TRANSCRIPT", " \t ");
    EXPECT_EQ(engine_env(), (Pairs{{"VANTORY_MAX_CLAUDE_PROCS", "4"}}));
  }
  EnvGuard layout("LAYOUT_PHASE2_DELAY_MS", "250");
  EnvGuard big(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_BIG_BYTES", "1048576\n");
  EnvGuard transcript(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_TRANSCRIPT", "/tmp/t.jsonl");
  // A hook under the prefixed name is ignored: the result below keeps 1048576, not 7.
  EnvGuard prefixed_hook("FAKE_CLAUDE_BIG_BYTES", "7");
  // The byte 0xff never occurs in UTF-8, so the whole setting is dropped rather than cut to 1.
  EnvGuard bad("MIN_MEM_FREE_PCT", std::string("1\xff"));
  EXPECT_EQ(engine_env(), (Pairs{{"VANTORY_LAYOUT_PHASE2_DELAY_MS", "250"},
                                 {"FAKE_CLAUDE_BIG_BYTES", "1048576"},
                                 {"FAKE_CLAUDE_TRANSCRIPT", "/tmp/t.jsonl"}}));
}

TEST(EngineEnv, KnobsAreTrimmedAndBlankOnesDropped) {
  EnvGuard a("MAX_CLAUDE_PROCS", "   ");
  EnvGuard b("MIN_MEM_FREE_PCT", " 12 ");
  EnvGuard c("CORRALD_ABANDON_SECS", std::nullopt);
  EnvGuard d("LAYOUT_PHASE2_DELAY_MS", "5");
  EnvGuard e(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_BIG_BYTES", std::nullopt);
  EnvGuard f(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_TRANSCRIPT", "/t.jsonl");
  EXPECT_EQ(engine_env(), (Pairs{{"VANTORY_MIN_MEM_FREE_PCT", "12"},
                                 {"VANTORY_LAYOUT_PHASE2_DELAY_MS", "5"},
                                 {"FAKE_CLAUDE_TRANSCRIPT", "/t.jsonl"}}));
}

}  // namespace
}  // namespace corrald_client
