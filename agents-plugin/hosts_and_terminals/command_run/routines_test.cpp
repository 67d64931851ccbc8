#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

std::vector<std::string> rendered(std::string_view text) {
  std::vector<std::string> out;
  auto walk = command_run::rendered_lines(text);
  while (auto line = walk.next()) out.push_back(*line);
  return out;
}

TEST(RenderedLines, DrawsEachLineAsATerminalWould) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"abc\rX", {"Xbc"}},
      {"ab\bc", {"ac"}},
      {"    ", {""}},
      {"\b\bab", {"ab"}},
      {"abc\b\b\b\bX", {"Xbc"}},
      {"12%\r45%\r100% done  ", {"100% done"}},
      {"long line\rshort", {"shortline"}},
      {"a\r\n", {"a", ""}},
      {"one\ntwo\r\n\nthree", {"one", "two", "", "three"}},
      {"", {""}},
      {"\xc3\xa9t\xc3\xa9\rX", {"Xt\xc3\xa9"}},
      {"ab\xe2\x9c\x93\b!", {"ab!"}},
      {"x\r\xe2\x80\xa6y", {"\xe2\x80\xa6y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.text), c.lines) << c.text;
}

TEST(RenderedLines, ReusedBufferGivesTheSameLines) {
  auto walk = command_run::rendered_lines("long progress line\rok\nnext");
  std::string line = "left over";
  ASSERT_TRUE(walk.next(line));
  EXPECT_EQ(line, "okng progress line");
  ASSERT_TRUE(walk.next(line));
  EXPECT_EQ(line, "next");
  EXPECT_FALSE(walk.next(line));
}

TEST(StepErrors, TheRunsStateWinsOverTheStepsError) {
  const auto now = steady_clock::now();
  struct Case {
    bool cancelled;
    steady_clock::time_point deadline;
    std::string want;
  };
  const std::vector<Case> cases{
      {false, now + seconds(5), "tmux: no server"},
      {true, now + seconds(5), "runCancelled"},
      {true, now - seconds(1), "runCancelled"},
      {false, now, "runStartFailed"},
  };
  for (const Case& c : cases) {
    const std::atomic<bool> cancelled{c.cancelled};
    EXPECT_EQ(command_run::probe_step_error(cancelled, c.deadline, "tmux: no server", now), c.want);
    EXPECT_EQ(command_run::build_step_error(cancelled, c.deadline, "tmux: no server", now), c.want);
  }
}

struct FakeHost {
  std::string id;
  std::string label;
};
struct FakeWorkspace {
  std::vector<FakeHost> hosts;
};
struct FakeCell {
  struct Guard {
    std::unique_lock<std::mutex> lock;
    FakeWorkspace* ws;
    FakeWorkspace* operator->() const { return ws; }
  };
  Guard lock() { return Guard{std::unique_lock(mutex), &ws}; }
  std::mutex mutex;
  FakeWorkspace ws;
};

TEST(HostLabelFor, CopiesTheLabelOrGivesNone) {
  FakeCell cell;
  cell.ws.hosts = {{"h1", "Build box"}, {"h2", ""}};
  EXPECT_EQ(command_run::host_label_for(cell, "h1"), "Build box");
  EXPECT_EQ(command_run::host_label_for(cell, "h2"), "");
  EXPECT_EQ(command_run::host_label_for(cell, "h3"), std::nullopt);
  EXPECT_TRUE(cell.mutex.try_lock()) << "the lock is released";
  cell.mutex.unlock();
}

}  // namespace
