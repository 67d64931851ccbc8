/*
 * Checks the rules that delivery relies on: which names and payloads pass, when an append asks for
 * a drain, how page generations cut off old calls, and the exact script text for a page's labels
 * and listened names.
 */
#include "app/platform/events.hpp"

#include <gtest/gtest.h>

namespace events_test {

TEST(EventNames, OnlyTheNameAlphabetPasses) {
  for (std::string_view good : {"a", "agent:state", "gui/thread-1_x", "Z9", "a:b/c-d_e"}) {
    EXPECT_TRUE(platform::valid_event_name(good)) << good;
  }
  // The last entry would close the delivery call's brackets if it were let into the script.
  for (std::string_view bad : {"", "a b", "a\"b", "a'b", "a\\b", "é", "a.b", "a\nb", "a]);x(["}) {
    EXPECT_FALSE(platform::valid_event_name(bad)) << bad;
  }
}

TEST(Payloads, OnlyOneWholeJsonValuePasses) {
  for (std::string_view good : {"null", "1", "\"x\"", "{\"a\":[1,2,{\"b\":null}]}", " [true] ", "\"\\u2028\""}) {
    EXPECT_TRUE(platform::valid_json(good)) << good;
  }
  // Covers JavaScript that is not JSON, text after a complete value, and a string with a byte that
  // is not UTF-8.
  for (std::string_view bad :
       {"", "undefined", "1]);alert(1);([", "{a:1}", "'x'", "[1,]", "1 2", "{\"a\":1}}", "\"\xff\"", "NaN"}) {
    EXPECT_FALSE(platform::valid_json(bad)) << bad;
  }
  EXPECT_EQ(platform::check_event("bad name", "1").error(),
            "invalid event name `bad name`: only alphanumeric characters and `-`, `/`, `:`, `_` are allowed");
  EXPECT_EQ(platform::check_event("ok", "{").error(), "invalid payload of event `ok`: not JSON");
}

TEST(EventQueue, TheFirstAppendAsksForADrainAndTakeEmptiesIt) {
  platform::EventQueue queue;
  EXPECT_TRUE(queue.append({std::nullopt, "a", "1"}));
  EXPECT_FALSE(queue.append({std::nullopt, "b", "2"}));
  auto taken = queue.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].name, "a");
  EXPECT_EQ(taken[1].name, "b");
  // take() emptied the queue, so this append is a first one again and needs a new drain.
  EXPECT_TRUE(queue.append({std::nullopt, "c", "3"}));
}

TEST(ListenerRegistry, APageThatIsGoneChangesNothing) {
  platform::ListenerRegistry registry;
  // Without this reset web view 7 would be unknown and both listens below would be refused.
  registry.reset(7, 1);
  auto first = registry.listen(7, 1, "ping");
  auto second = registry.listen(7, 1, "ping");
  ASSERT_TRUE(first && second);
  // Listening twice for one event gives two handlers, each removed by its own id.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(registry.names(7), (std::unordered_set<std::string>{"ping"}));
  EXPECT_TRUE(registry.unlisten(7, 1, "ping", *first));
  EXPECT_FALSE(registry.unlisten(7, 1, "ping", *first));
  EXPECT_EQ(registry.names(7).size(), 1u);  // the second handler still listens
  // the page is reloaded: its listeners go, and calls of the old page do nothing
  registry.reset(7, 2);
  EXPECT_TRUE(registry.names(7).empty());
  EXPECT_FALSE(registry.listen(7, 1, "ping"));
  EXPECT_FALSE(registry.unlisten(7, 1, "ping", *second));
  EXPECT_TRUE(registry.names(7).empty());
  // 0 is also the generation a new entry starts with, so this shows that listen does not create
  // the entry itself.
  EXPECT_FALSE(registry.listen(8, 0, "ping"));  // an unknown web view
  registry.remove(7);
  // Generation 2 was current until the removal; without an entry it no longer counts.
  EXPECT_FALSE(registry.listen(7, 2, "ping"));
}

TEST(DeliveryScript, OnePageGetsWhatItListensForInEmitOrder) {
  std::vector<platform::PendingEvent> events = {
      {std::nullopt, "a", "1"},        {std::nullopt, "b", "{\"x\":2}"}, {std::string("other"), "a", "3"},
      {std::string("main"), "a", "4"}, {std::string("aux"), "a", "5"},   {std::nullopt, "a", "null"},
  };
  // The events for "other" and "aux" match neither label, and b is not listened for, which leaves
  // 1, 4 and null.
  EXPECT_EQ(platform::delivery_script(events, {"a"}, "main", "main"),
            R"(__vantoryDeliver([["a",1],["a",4],["a",null]]);)");
  // With different labels, 4 arrives through the window's label and 5 through the web view's.
  EXPECT_EQ(platform::delivery_script(events, {"a", "b"}, "main", "aux"),
            R"(__vantoryDeliver([["a",1],["b",{"x":2}],["a",4],["a",5],["a",null]]);)");
  EXPECT_EQ(platform::delivery_script(events, {"c"}, "main", "main"), "");
  EXPECT_EQ(platform::delivery_script(events, {}, "main", "main"), "");
}

}  // namespace events_test
