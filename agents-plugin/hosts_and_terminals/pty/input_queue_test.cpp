#include "agents-plugin/hosts_and_terminals/pty/input_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"
#include "agents-plugin/hosts_and_terminals/pty/test_terminal.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace input_queue_test {

namespace {

using namespace std::chrono_literals;

const std::string kMiB2(2 * 1048576, 'k');

TEST(PtyInput, FullQueueRefusesWithOneWarningPerEpisode) {
  testing_support::LogCapture logs;
  pty::PtyInput input("s1");
  ASSERT_TRUE(input.push(kMiB2).has_value());  // an empty queue takes any size
  for (int i = 0; i < 10; ++i) {
    auto refused = input.push("x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "ptyBackpressure");
  }
  EXPECT_TRUE(input.push("").has_value());  // an empty push is no input
  EXPECT_EQ(logs.matching("WARN pty.input_backpressure").size(), 1u);
  EXPECT_EQ(logs.matching("[vantory] WARN pty.input_backpressure session=s1 queued_bytes=2097152 limit=1048576").size(),
            1u);

  ASSERT_EQ(input.next_chunk()->size(), kMiB2.size());  // the writer drains the queue
  EXPECT_EQ(input.queued(), 0u);
  ASSERT_TRUE(input.push("x").has_value());
  ASSERT_TRUE(input.push(std::string(1048575, 'y')).has_value());  // exactly at the cap
  EXPECT_EQ(input.push("z").error(), "ptyBackpressure");
  EXPECT_EQ(logs.matching("WARN pty.input_backpressure").size(), 2u);  // a new episode
}

TEST(PtyInput, CloseDiscardsPendingChunksAndCountsThem) {
  testing_support::LogCapture logs;
  pty::PtyInput busy("busy");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(busy.push(std::string(100, 'a')).has_value());
  busy.close_and_discard();
  busy.close_and_discard();
  pty::PtyInput idle("idle");
  idle.close_and_discard();

  const auto discarded = logs.matching("pty.input_discarded");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0], "[vantory] INFO pty.input_discarded session=busy chunks=3 bytes=300");
  EXPECT_EQ(busy.queued(), 0u);
  EXPECT_FALSE(busy.next_chunk().has_value());  // the writer stops
  for (pty::PtyInput* input : {&busy, &idle}) {
    EXPECT_EQ(input->push("x").error(), "pty input closed");
    EXPECT_EQ(input->push("").error(), "pty input closed");
  }
}

TEST(PtyInputWriter, WriteErrorIsKeptForLaterPushes) {
  testing_support::LogCapture logs;
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto input = std::make_shared<pty::PtyInput>("broken");
  ASSERT_TRUE(pty::spawn_input_writer(input, kit::pty::Writer(read_only)).has_value());
  ASSERT_TRUE(input->push("abc").has_value());
  ASSERT_TRUE(testing_support::eventually([&] { return !logs.matching("pty.input_write_failed").empty(); }, 10s));

  const auto failed = logs.matching("pty.input_write_failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string prefix = "[vantory] WARN pty.input_write_failed session=broken error=";
  ASSERT_EQ(failed[0].rfind(prefix, 0), 0u) << failed[0];
  const std::string error = failed[0].substr(prefix.size());
  EXPECT_NE(error.find("os error 9"), std::string::npos) << error;
  auto refused = input->push("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error);
}

// The writer feeds a real terminal; a child that stops reading stalls only
// the writer: pushes answer at once, and the queue still closes.
TEST(PtyInputWriter, FeedsTheTerminalAndNeverBlocksPushers) {
  testing_support::LogCapture logs;
  auto run = pty_test::start_sh("stty raw -echo; head -c 5; printf ' got\\n'; sleep 30");
  ASSERT_TRUE(run.has_value());
  auto* pair = &run->pair;
  auto* child = &run->child;

  std::mutex mutex;
  std::string shown;
  std::thread pump([&, reader = std::move(*pair->reader())]() mutable {
    pty::pump_output(std::move(reader), {.emit =
                                             [&](std::string_view chunk) {
                                               std::lock_guard lock(mutex);
                                               shown.append(chunk);
                                               return true;
                                             },
                                         .live = std::make_shared<std::atomic<bool>>(true)});
  });
  const auto output = [&] {
    std::lock_guard lock(mutex);
    return shown;
  };

  auto input = std::make_shared<pty::PtyInput>("agent");
  ASSERT_TRUE(pty::spawn_input_writer(input, std::move(*pair->writer())).has_value());
  EXPECT_TRUE(testing_support::eventually([] { return pty_test::has_thread("vantory-pty-wri"); }));
  std::this_thread::sleep_for(200ms);  // the child set its terminal up
  ASSERT_TRUE(input->push("he").has_value());
  ASSERT_TRUE(input->push("llo").has_value());
  EXPECT_TRUE(testing_support::eventually([&] { return output().find("hello got") != std::string::npos; }, 10s))
      << output();

  // the child reads no more: a 2 MiB paste fills the terminal and blocks the writer
  ASSERT_TRUE(input->push(kMiB2).has_value());
  ASSERT_TRUE(testing_support::eventually([&] { return input->queued() == 0; }, 10s));
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(input->push("a").has_value());
  EXPECT_EQ(input->push(kMiB2).error(), "ptyBackpressure");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

  child->killer().kill();
  (void)child->wait();
  // the child's end closes the queue (its exit waiter does so in a session)
  input->close_and_discard();
  EXPECT_EQ(logs.matching("[vantory] INFO pty.input_discarded session=agent").size(), 1u);
  EXPECT_EQ(input->push("b").error(), "pty input closed");
  pump.join();
}

}  // namespace

}  // namespace input_queue_test
