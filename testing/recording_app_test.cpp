// The recording app behaves as the code under test expects of api::App.
#include "testing/recording_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace recording_app_test {

using testing_support::Answer;
using testing_support::RecordingApp;

// The counter shows when setup runs: it is 1 as soon as register_plugin returns, and still 1 after
// the second try, so a taken name is refused before setup is called.
TEST(RecordingApp, RegistrationRunsSetupAndRefusesATakenNameOrAFailedSetup) {
  RecordingApp app;
  int setups = 0;
  api::Plugin plugin{"agents", [&](api::App&) -> api::Result<> { ++setups; return {}; }, {}, {}, {}};
  ASSERT_TRUE(app.register_plugin(plugin).has_value());
  EXPECT_EQ(setups, 1);
  EXPECT_FALSE(app.register_plugin(plugin).has_value());
  EXPECT_EQ(setups, 1);

  api::Plugin failing{"broken", [](api::App&) -> api::Result<> { return std::unexpected(std::string("no")); }, {}, {}, {}};
  EXPECT_EQ(app.register_plugin(failing).error(), "no");
  // This plugin has no setup of its own, so the error can come from nothing but the failure set
  // here. Neither it nor "broken" shows up in plugin_names below.
  app.fail_registration("refused", "refused by test");
  EXPECT_EQ(app.register_plugin(api::Plugin{"refused", {}, {}, {}, {}}).error(), "refused by test");
  EXPECT_EQ(app.plugin_names(), std::vector<std::string>{"agents"});
}

TEST(RecordingApp, MainThreadTasksQueueUntilPumpedOrRunAtOnce) {
  RecordingApp app;
  std::vector<int> order;
  ASSERT_TRUE(app.run_on_main([&] {
    // Queued from inside a running task, so 3 lands behind 2. The same pump still reaches it,
    // hence a count of 3 for two tasks queued outside.
    order.push_back(1);
    (void)app.run_on_main([&] { order.push_back(3); });
  }).has_value());
  ASSERT_TRUE(app.run_on_main([&] { order.push_back(2); }).has_value());
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(app.pump(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  app.set_run_on_main(RecordingApp::RunOnMain::AtOnce);
  ASSERT_TRUE(app.run_on_main([&] { order.push_back(4); }).has_value());
  EXPECT_EQ(order.back(), 4);

  // The mode is still AtOnce here, so the refusal comes from the exit and not from a full or
  // unpumped queue.
  app.exit(3);
  EXPECT_FALSE(app.run_on_main([] {}).has_value());
  EXPECT_EQ(app.exit_code(), 3);
}

TEST(RecordingApp, MainThreadIsTheMakersAndTheRuntimeRunsElsewhere) {
  RecordingApp app;
  EXPECT_TRUE(app.is_main_thread());
  // 0 means the task has not run, 1 that it ran on the main thread, 2 that it ran elsewhere. The
  // ten-second deadline turns a runtime that does nothing into a failed check and not a hang.
  std::atomic<int> seen{0};
  boost::asio::post(app.runtime(), [&] { seen = app.is_main_thread() ? 1 : 2; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(seen, 2);
}

TEST(RecordingApp, FakeWindowsRecordCallsAndAnswerSetFailures) {
  RecordingApp app;
  auto main = app.add_window("main");
  app.add_window("other");
  main->fail("set_focus", "focus refused");
  EXPECT_TRUE(app.window("main")->show().has_value());
  EXPECT_EQ(app.window("main")->set_focus().error(), "focus refused");
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->focused());
  EXPECT_TRUE(main->set_position({-5, 7}).has_value());
  // The refused set_focus is in the list too: a call is recorded whether or not it was set to
  // fail, while focused() stays false.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "set_focus", "set_position -5,7"}));
  EXPECT_EQ(app.windows().size(), 2u);
  EXPECT_EQ(app.window("missing"), nullptr);
}

TEST(RecordingApp, CallsAreAnsweredOnceIntoTheirBox) {
  auto call = testing_support::make_call("plugin:agents|gui_send", R"({"a":1})", "main");
  EXPECT_EQ(call.invocation.module, "agents");
  EXPECT_EQ(call.invocation.command, "gui_send");
  call.invocation.resolver.json("1");
  call.invocation.resolver.error("late");
  ASSERT_EQ(call.box->answers().size(), 1u);
  EXPECT_EQ(call.box->answers()[0].kind, Answer::Kind::Json);

  // The box is shared and outlives the call. Leaving the scope destroys the unanswered call, which
  // writes the answer itself, so a wait of zero is enough.
  std::shared_ptr<testing_support::AnswerBox> box;
  {
    auto dropped = testing_support::make_call("log_event");
    box = dropped.box;
  }
  ASSERT_TRUE(box->wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(box->answers()[0].text, "log_event ended without an answer");
}

// The application's end lets go of its managed values; one that has work to
// end with the application (threads given it) is ended there, once and while
// the application is still whole, even when a holder keeps the value past
// the end. After it, the presence a holder kept answers that it is gone.
TEST(RecordingApp, ItsEndEndsTheValuesThatEndWithItThoughTheyAreHeldElsewhere) {
  struct Ending final : api::EndsWithApp {
    std::shared_ptr<const api::AppPresence> presence;
    int ends = 0;
    bool whole_at_end = false;
    void end_with_app() override {
      ++ends;
      whole_at_end = presence->with([] {});
    }
  };
  struct Plain {
    int value = 7;
  };
  std::shared_ptr<Ending> ending;
  std::shared_ptr<Plain> plain;
  std::shared_ptr<const api::AppPresence> presence;
  {
    RecordingApp app;
    presence = app.presence();
    auto made = std::make_shared<Ending>();
    // end_with_app goes through this pointer, so it has to be set before the application ends.
    made->presence = presence;
    ASSERT_TRUE(app.manage(made));
    ASSERT_TRUE(app.manage(std::make_shared<Plain>()));
    ending = app.state<Ending>();
    plain = app.state<Plain>();
    EXPECT_EQ(ending->ends, 0);
    EXPECT_TRUE(presence->with([] {}));
  }
  // The test still holds the value, so its destructor has not run: the count of 1 comes from the
  // application's end.
  EXPECT_EQ(ending->ends, 1);
  EXPECT_TRUE(ending->whole_at_end);
  EXPECT_EQ(plain->value, 7);
  EXPECT_FALSE(presence->with([] {}));
}

}  // namespace recording_app_test
