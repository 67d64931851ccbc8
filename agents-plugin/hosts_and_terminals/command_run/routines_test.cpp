#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

#include <mutex>
#include <random>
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
  for (const Scan scan : {Scan::widest, Scan::avx512, Scan::avx2, Scan::sse2, Scan::bytes}) {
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

// A reference drawing over code points, kept apart from the walk's code.
std::string draw(std::string_view piece) {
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
}

// Each piece alone (the text's last bytes), then all of them split by line
// feeds in one text, against the reference drawing.
void expect_drawn_as_the_terminal(const std::vector<std::string>& pieces) {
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
  expect_drawn_as_the_terminal(pieces);
}

// A line redrawn in place is read a block at a time while each block holds
// at most one return that only replaces the last visible stretch; the rest
// (shorter redraws, two returns in a block, other controls, multi-byte
// characters, the line's end) leaves that loop at any block.
TEST(RenderedLines, RedrawnLinesAgreeWithTheTerminalWhereverTheReadingStops) {
  const auto redraws = [](std::initializer_list<std::size_t> lengths) {
    std::string out;
    char c = 'p';
    for (const std::size_t n : lengths) {
      out += std::string(n, c) + "\r";
      c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    return out;
  };
  std::string bar;  // a progress bar of U+2501 cells
  for (int i = 0; i < 40; ++i) bar += "\xe2\x94\x81";
  const std::vector<std::string> pieces{
      redraws({107, 107, 108, 108, 110, 110, 110, 111}) + "done",
      redraws({70, 90, 100, 40, 60, 120, 30}) + "x",
      redraws({200, 150, 100, 50, 10}) + "end",
      redraws({100, 100, 20, 30, 40, 100, 200}),
      redraws({63, 64, 64, 65, 127, 128}) + "\x1b[K",
      redraws({80, 80, 80}) + std::string(70, 'q'),
      redraws({90, 90, 3, 3, 90, 90}) + "\x1b[K",
      redraws({100, 100, 100}) + "ab\bc\b\bdone",
      redraws({100, 100}) + std::string(30, 'r') + "\b" + redraws({100, 100}) + "z",
      redraws({100, 100, 100}) + "tab\there" + redraws({100, 100}),
      redraws({100, 100}) + bar + "\r" + redraws({100, 100}) + "ok",
      redraws({5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14}) + "100%",
      redraws({100, 5, 5, 100, 5, 100, 100, 5}),
  };
  expect_drawn_as_the_terminal(pieces);
}

// Backspaces are drawn a run at a time with the runs found 64 bytes at a
// time, also in the text's last bytes, where fewer than 64 may be read.
TEST(RenderedLines, BackspacedLinesAgreeWithTheTerminalAcrossBlocks) {
  const std::vector<std::string> pieces{
      "\b",
      "a\b",
      "\b\b\bx",
      std::string(63, 'a') + "\bB",
      std::string(64, 'a') + "\b\bB",
      std::string(65, 'a') + "\b" + std::string(64, 'b') + "\b\b\bC",
      std::string(40, 'a') + std::string(30, '\b') + "xy" + std::string(20, 'c'),
      "Running tests |\bRunning tests /\bRunning tests -\bRunning tests \\\b done   ",
      std::string(130, 'e') + "\r" + std::string(10, 'f') + "\b\bg",
      "12345\b\b\b\b\b\b\b\bhhh",
  };
  expect_drawn_as_the_terminal(pieces);
}

// Pieces of returns, backspaces, tabs, spaces and single- and multi-byte
// characters, of every length up to a few blocks, mostly controls or mostly
// text.
TEST(RenderedLines, MixedPiecesAgreeWithTheTerminal) {
  const std::vector<std::string> alphabet{"a", "b", "\r", "\b", " ", "\t", "\xc3\xa9", "\xe2\x94\x81"};
  std::mt19937 random(20240611);
  for (const std::size_t text_weight : {2, 40}) {
    std::vector<std::string> pieces;
    for (int n = 0; n < 300; ++n) {
      std::string piece;
      const std::size_t length = random() % 260;
      while (piece.size() < length) {
        const std::size_t pick = random() % (alphabet.size() + text_weight);
        piece += pick < alphabet.size() ? alphabet[pick] : std::string(1, static_cast<char>('c' + pick % 20));
      }
      pieces.push_back(piece);
    }
    expect_drawn_as_the_terminal(pieces);
  }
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
