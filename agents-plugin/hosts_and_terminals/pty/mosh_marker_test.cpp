// The mosh watchdog's marker search: escapes taken out of the output, the
// marker found across reads and inside colour sequences, the tail cut at a
// character boundary, and nothing kept after the deadline or the firing.
#include "agents-plugin/hosts_and_terminals/pty/mosh_marker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

namespace mosh_marker_test {

namespace {

using namespace std::chrono_literals;

TEST(MoshMarker, StripTakesOutEachKindOfEscape) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[?1049hb", "ab"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]0;title\x1b\\after", "after"},            // ST ends the command
      {"\x1b]0;title\x1bXafter", "Xafter"},            // another ESC ends it; what follows is text
      {"\x1b(Bkept", "kept"},                          // intermediate byte, then the final one
      {"\x1b" "7x\x1b" "8y", "xy"},
      {"\x1b(\xc3\xa9z", "z"},                         // a two-byte character as the final one
      {"tail\x1b", "tail"},
      {"tail\x1b[12;", "tail"},                        // unterminated sequence
      {"tail\x1b]0;never ends", "tail"},
      {"caf\xc3\xa9 \x1b[1m\xe2\x9c\x93\x1b[0m", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const Case& c : cases) EXPECT_EQ(pty::strip_terminal_escapes(c.in), c.out) << c.in;
}

TEST(MoshMarker, FoundAcrossReadsAndInsideColours) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int trips_at;  // index of the read that completes it; -1 never
  };
  const std::vector<Case> cases = {
      {"whole", {"mosh: Nothing received. Please verify that UDP port 60001 is open."}, 0},
      {"split", {"Please verify", " that UDP port 60001"}, 1},
      {"coloured", {"\x1b[31mPlease verify that ", "UDP port\x1b[0m 60001"}, 1},
      {"escape split between reads", {"Please verify \x1b[3", "1mthat UDP port"}, -1},
      {"long lead", {std::string(200, 'x') + "Please verify that", " UDP port"}, 1},
      {"other text", {"Connection to host closed.", "Please verify nothing"}, -1},
  };
  for (const Case& c : cases) {
    pty::MarkerTail tail;
    int tripped = -1;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      if (tail.feed(c.reads[i]) && tripped < 0) tripped = static_cast<int>(i);
      EXPECT_LE(tail.held().size(), pty::kMoshUdpMarker.size()) << c.name;
    }
    EXPECT_EQ(tripped, c.trips_at) << c.name;
  }
}

TEST(MoshMarker, TailCutsAtACharacterBoundary) {
  pty::MarkerTail tail;
  // 26 ASCII bytes and a three-byte character: cutting to 27 bytes would
  // start inside the character's successor bytes.
  EXPECT_FALSE(tail.feed("\xe2\x9c\x93" + std::string(26, 'a')));
  EXPECT_EQ(tail.held(), std::string(26, 'a'));
  // Only continuation bytes past the cut: nothing is kept.
  pty::MarkerTail wide;
  EXPECT_FALSE(wide.feed("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                         "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"));
  EXPECT_EQ(wide.held().size(), 24u) << "six whole four-byte characters";
}

TEST(MoshMarker, WatchdogLooksOnlyWhileArmed) {
  const auto now = std::chrono::steady_clock::now();
  pty::MoshWatchdog late;
  late.deadline = now - 5s;  // the marker 50 s after a 45 s window
  EXPECT_FALSE(late.udp_giveup_seen("Please verify that UDP port", now));
  EXPECT_TRUE(late.tail.held().empty());

  pty::MoshWatchdog fired;
  fired.deadline = now + 45s;
  fired.fired->store(true);
  EXPECT_FALSE(fired.udp_giveup_seen("Please verify that UDP port", now));

  pty::MoshWatchdog armed;
  armed.deadline = now + 45s;
  EXPECT_FALSE(armed.udp_giveup_seen("Please verify", now));
  EXPECT_TRUE(armed.udp_giveup_seen(" that UDP port 60001", now));
}

}  // namespace

}  // namespace mosh_marker_test
