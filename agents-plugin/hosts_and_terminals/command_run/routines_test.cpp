#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace routines_test {

namespace {

using namespace std::chrono;

using Scan = command_run::RenderedLines::Scan;

// The lines of `text`, the same whichever way the walk scans (else a failure).
std::vector<std::string> rendered(std::string_view text) {
  std::vector<std::string> widest;
  for (const Scan scan : {Scan::widest, Scan::avx2, Scan::sse2, Scan::bytes}) {
    if (!command_run::RenderedLines::supported(scan)) continue;
    std::vector<std::string> out;
    command_run::RenderedLines walk(text, scan);
    while (auto line = walk.next()) out.push_back(*line);
    if (scan == Scan::widest)
      widest = out;
    else
      EXPECT_EQ(out, widest) << "scan " << static_cast<int>(scan) << ": " << text;
  }
  return widest;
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

// The walk draws a piece in one of three ways (as it is, stretches laid over
// each other, character by character); each must give what the plain
// character-by-character drawing gives, also when a buffer is reused.
TEST(RenderedLines, EveryWayOfDrawingAgreesWithTheTerminal) {
  const std::string wide = "\xe2\x94\x80";  // U+2500, three bytes, one column
  const std::vector<std::string> pieces{
      "plain text that is longer than one block of sixteen bytes  ",
      "a much longer first stretch\rshort\rmid length\r",
      "\r\r\rx",
      "progress 10%\rprogress 100%\rdone",
      "tab\tseparated\rTAB",
      wide + wide + wide + "\rab",
      "ab" + wide + "\r" + wide,
      "abc\b\rZ",
      std::string(40, 'x') + "\r" + std::string(17, 'y') + "\r" + std::string(33, 'z'),
      // Across the scan's 16- and 64-byte blocks, controls at their edges.
      std::string(70, 'a') + "\r" + std::string(65, 'b') + "\r" + "c",
      std::string(63, 'd') + "\r" + std::string(15, 'D'),
      std::string(100, 'e') + "\b\b" + "E",
      // A spinner redrawn after a backspace, then a carriage return over it.
      "Running tests |\bRunning tests /\bRunning tests -\b done   \rOK",
      [&] {
        std::string w;
        for (int i = 0; i < 30; ++i) w += wide;
        return w + "\rxy";
      }(),
  };
  // A reference drawing over code points, kept apart from the walk's code.
  const auto draw = [](std::string_view piece) {
    std::vector<std::string> cols;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < piece.size();) {
      std::size_t len = 1;
      while (i + len < piece.size() && (static_cast<unsigned char>(piece[i + len]) & 0xC0) == 0x80) ++len;
      const std::string ch(piece.substr(i, len));
      i += len;
      if (ch == "\r") {
        cursor = 0;
      } else if (ch == "\b") {
        if (cursor > 0) --cursor;
      } else {
        if (cursor == cols.size()) cols.push_back(ch);
        else cols[cursor] = ch;
        ++cursor;
      }
    }
    std::string out;
    for (const auto& c : cols) out += c;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
  };
  std::string all;
  std::vector<std::string> want;
  for (const auto& p : pieces) {
    EXPECT_EQ(rendered(p), (std::vector<std::string>{draw(p)})) << p;
    all += p + "\n";
    want.push_back(draw(p));
  }
  want.push_back("");
  EXPECT_EQ(rendered(all), want);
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

}  // namespace routines_test
