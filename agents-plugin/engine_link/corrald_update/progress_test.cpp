/*
 * Pins the exact JSON text of the update state, including member order, nulls and the repair of
 * bad UTF-8. A table runs whole states through to_json, and a second test calls the blockers
 * helper directly inside an object opened by the caller.
 */
#include "agents-plugin/engine_link/corrald_update/progress.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corrald_update {
namespace {

using P = UpdateProgress;

TEST(UpdateProgress, GoldenTexts) {
  struct Case {
    UpdateProgress progress;
    std::string_view want;
  };
  // Covers each kind with absent and present values. The long Waiting case has moved 0, which must
  // not turn into null, and total 4294967295, the largest 32-bit unsigned value, which must not
  // come out negative. In the last case the lone byte 0xC3 starts a two-byte sequence that never
  // finishes, so it becomes U+FFFD, and the quote before it is escaped.
  const Case cases[] = {
      {{P::Current{}}, R"({"kind":"current","commit":null})"},
      {{P::Current{"9f3c2e1"}}, R"({"kind":"current","commit":"9f3c2e1"})"},
      {{P::Unknown{UnknownReason::connecting}}, R"({"kind":"unknown","reason":"connecting"})"},
      {{P::Unknown{UnknownReason::unavailable}}, R"({"kind":"unknown","reason":"unavailable"})"},
      {{P::Unknown{UnknownReason::foreign_daemon}}, R"({"kind":"unknown","reason":"foreignDaemon"})"},
      {{P::Unknown{UnknownReason::cannot_verify}}, R"({"kind":"unknown","reason":"cannotVerify"})"},
      {{P::Waiting{}}, R"({"kind":"waiting","blockers":[],"moved":null,"total":null,"canStop":false})"},
      {{P::Waiting{{{"a1", BlockerWork::workflow}, {"a2", BlockerWork::subagent}, {"a3", BlockerWork::shell}},
                   0,
                   4294967295u,
                   true}},
       R"({"kind":"waiting","blockers":[{"agentId":"a1","work":"workflow"},{"agentId":"a2","work":"subagent"},)"
       R"({"agentId":"a3","work":"shell"}],"moved":0,"total":4294967295,"canStop":true})"},
      {{P::Stopping{2}}, R"({"kind":"stopping","remaining":2})"},
      {{P::Updated{}}, R"({"kind":"updated","commit":null})"},
      {{P::Updated{"abc"}}, R"({"kind":"updated","commit":"abc"})"},
      {{P::Manual{ManualReason::version_skew, {{"agent-1", BlockerWork::turn}}}},
       R"({"kind":"manual","reason":"versionSkew","blockers":[{"agentId":"agent-1","work":"turn"}]})"},
      {{P::Manual{ManualReason::legacy_daemon, {}}}, R"({"kind":"manual","reason":"legacyDaemon","blockers":[]})"},
      {{P::Manual{ManualReason::gave_up, {}}}, R"({"kind":"manual","reason":"gaveUp","blockers":[]})"},
      // Agent ids are escaped and made valid UTF-8.
      {{P::Manual{ManualReason::gave_up, {{"q\"\xc3", BlockerWork::turn}}}},
       "{\"kind\":\"manual\",\"reason\":\"gaveUp\",\"blockers\":[{\"agentId\":\"q\\\"\uFFFD\",\"work\":\"turn\"}]}"},
  };
  for (const Case& c : cases) {
    // A new string for each case, because to_json appends.
    std::string out;
    c.progress.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(UpdateProgress, BlockersMemberInAnObjectOfTheCaller) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("first");
  w.boolean(true);
  // An empty list still writes its key and an empty array.
  write_blockers_member(w, {});
  // The second call follows a finished member, so it shows that the helper leaves the writer ready
  // for another one. The repeated key appears twice in the expected text because the writer does
  // not merge members.
  write_blockers_member(w, {{"x", BlockerWork::shell}});
  w.end_object();
  EXPECT_EQ(out, R"({"first":true,"blockers":[],"blockers":[{"agentId":"x","work":"shell"}]})");
}

}  // namespace
}  // namespace corrald_update
