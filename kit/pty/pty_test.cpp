#include "kit/pty/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;

// Everything the terminal's primary side gives, read on a thread of its own
// until the end of output.
class PtyOutput {
 public:
  explicit PtyOutput(kit::pty::Reader reader) : reader_(std::move(reader)) {
    thread_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        auto n = reader_.read(buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (!n || *n == 0) {
          ended_ = true;
          return;
        }
        text_.append(buffer, *n);
      }
    });
  }
  PtyOutput(const PtyOutput&) = delete;
  PtyOutput& operator=(const PtyOutput&) = delete;
  ~PtyOutput() { thread_.join(); }

  bool shows(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    return testing_support::eventually([&] { return text().find(needle) != std::string::npos; }, limit);
  }
  bool ends(std::chrono::milliseconds limit = 10s) {
    return testing_support::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return ended_;
        },
        limit);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  kit::pty::Reader reader_;
  std::mutex mutex_;  // guards text_ and ended_
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

spawn_gate::Command pty_sh(const std::string& script) {
  spawn_gate::Command cmd = spawn_gate::command("sh");
  cmd.args({"-c", script});
  return cmd;
}

// The child sees the size asked for, then the new size; the terminal is its
// controlling terminal and its three streams; it leads a session of its own.
TEST(Pty, SizeResizeAndControllingTerminal) {
  auto pair = kit::pty::Pair::open({33, 101});
  ASSERT_TRUE(pair.has_value()) << kit::describe(pair.error());
  auto writer = pair->writer();
  auto reader = pair->reader();
  ASSERT_TRUE(writer && reader);
  auto child = pair->start(pty_sh("echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"; "
                                  "echo ctty >/dev/tty; tty; stty size; read line; stty size; read line; exit 7"));
  ASSERT_TRUE(child.has_value()) << kit::describe(child.error());
  pair->release_secondary();
  PtyOutput out(std::move(*reader));
  const kit::pty::Killer killer = child->killer();
  struct EndChild {
    const kit::pty::Killer& killer;
    ~EndChild() { killer.kill(); }
  } end{killer};

  const std::string pid = std::to_string(child->pid());
  EXPECT_TRUE(out.shows("sid=" + pid + " pid=" + pid)) << out.text();
  EXPECT_TRUE(out.shows("ctty\r\n" + pair->secondary_path() + "\r\n33 101\r\n")) << out.text();
  ASSERT_TRUE(pair->resize({40, 120}).has_value());
  ASSERT_TRUE(writer->write_all("\n").has_value());
  EXPECT_TRUE(out.shows("40 120\r\n")) << out.text();
  ASSERT_TRUE(writer->write_all("\n").has_value());

  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 7);
  EXPECT_EQ(child->wait()->code(), 7);  // a second wait answers the first one's status
  EXPECT_TRUE(out.ends());
}

// The killer ends the whole group (the leader and what it started), and
// does nothing once the child was waited for.
TEST(Pty, KillerEndsTheGroup) {
  auto pair = kit::pty::Pair::open({});
  ASSERT_TRUE(pair.has_value());
  auto reader = pair->reader();
  ASSERT_TRUE(reader.has_value());
  auto child = pair->start(pty_sh("sleep 300 & sleep 300 & echo started; wait"));
  ASSERT_TRUE(child.has_value());
  pair->release_secondary();
  PtyOutput out(std::move(*reader));
  ASSERT_TRUE(out.shows("started")) << out.text();
  const std::vector<pid_t> sleepers = testing_support::children_of(child->pid());
  ASSERT_EQ(sleepers.size(), 2u);

  // a signal to the leader alone reaches it while it is not reaped
  EXPECT_TRUE(child->killer().signal(SIGCONT));
  std::thread waiter_thread;
  kit::IoResult<spawn_gate::ExitStatus> waited = std::unexpected(kit::IoError{});
  waiter_thread = std::thread([&] { waited = child->wait(); });
  child->killer().kill();
  waiter_thread.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->signal(), SIGKILL);
  for (const pid_t p : sleepers) {
    EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::running(static_cast<std::uint32_t>(p)); }))
        << p;
  }
  EXPECT_TRUE(out.ends());
  child->killer().kill();  // after the reap: nothing to signal, nothing happens
  EXPECT_FALSE(child->killer().signal(SIGCONT)) << "the number may be another process's now";
}

// try_wait answers none while the child runs, then its status once it has
// ended; a later wait answers the same status, and the killer stays quiet.
TEST(Pty, TryWaitPollsWithoutBlocking) {
  auto pair = kit::pty::Pair::open({});
  ASSERT_TRUE(pair.has_value());
  auto reader = pair->reader();
  ASSERT_TRUE(reader.has_value());
  auto child = pair->start(pty_sh("read line; exit 3"));
  ASSERT_TRUE(child.has_value());
  pair->release_secondary();
  PtyOutput out(std::move(*reader));
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  auto writer = pair->writer();
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->write_all("go\r").has_value());
  std::optional<spawn_gate::ExitStatus> ended;
  ASSERT_TRUE(testing_support::eventually([&] {
    auto polled = child->try_wait();
    if (polled && *polled) ended = **polled;
    return ended.has_value();
  }));
  EXPECT_EQ(ended->code(), 3);
  EXPECT_EQ(child->wait()->code(), 3);
  child->killer().kill();
  EXPECT_TRUE(out.ends());
}

TEST(Pty, StartFailureIsReported) {
  auto pair = kit::pty::Pair::open({});
  ASSERT_TRUE(pair.has_value());
  auto child = pair->start(spawn_gate::command("/nonexistent/program"));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().os_error, ENOENT);
}

}  // namespace

// A writer blocked on a terminal that nobody reads stays blocked when the
// child is killed; dropping the unread input releases it, and later writes
// do not block.
TEST(Pty, DropUnreadInputReleasesABlockedWriter) {
  auto pair = kit::pty::Pair::open({});
  ASSERT_TRUE(pair.has_value());
  auto reader = pair->reader();
  auto writer = pair->writer();
  ASSERT_TRUE(reader && writer);
  auto child = pair->start(pty_sh("stty raw -echo; echo ready; exec sleep 300"));
  ASSERT_TRUE(child.has_value());
  pair->release_secondary();
  PtyOutput out(std::move(*reader));
  ASSERT_TRUE(out.shows("ready")) << out.text();

  std::atomic<bool> written{false};
  std::thread blocked([&] {
    (void)writer->write_all(std::string(4 << 20, 'x'));
    written = true;
  });
  std::this_thread::sleep_for(200ms);
  child->killer().kill();
  (void)child->wait();
  EXPECT_FALSE(testing_support::eventually([&] { return written.load(); }, 300ms)) << "the kernel woke the writer";
  ASSERT_TRUE(pair->drop_unread_input().has_value());
  EXPECT_TRUE(testing_support::eventually([&] { return written.load(); }, 5s));
  blocked.join();
  EXPECT_TRUE(writer->write_all(std::string(1 << 20, 'y')).has_value());
  EXPECT_TRUE(out.ends());
}
