/*
 * Checks the clock from both sides: what tick leaves in Clock::last, and the text it returns,
 * which is read back with parse_stamp. Table rows each start from a fresh clock, while the counter
 * and observe tests run several calls on one clock, so there the order of the calls decides the
 * expected values.
 */
#include "engine/store_core/hlc.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace store::hlc {
namespace {

// Thirteen digits, the width parse_stamp demands, so stamps at kT and kT + 1 survive the round
// trip through text.
constexpr std::uint64_t kT = 1'700'000'000'000;

TEST(Hlc, TickAdvancesStrictlyWhateverTheWallClockDoes) {
  const struct {
    std::optional<Stamp> last;
    std::uint64_t now;
    Stamp want;
  } cases[] = {
      {std::nullopt, kT, {kT, 0}},
      {Stamp{kT, 5}, kT - 10, {kT, 6}},
      {Stamp{kT, 5}, kT, {kT, 6}},
      {Stamp{kT, 0xFFFF}, kT, {kT + 1, 0}},
      {Stamp{kT, 0xFFFF}, kT - 1, {kT + 1, 0}},
      {Stamp{kT, 0xFFFF}, kT + 1, {kT + 1, 0}},
      {Stamp{kT, 5}, kT + 1, {kT + 1, 0}},
      {Stamp{kT, 5}, 0, {kT, 6}},
  };
  // With last {kT, 5} and now kT - 10 the wall clock is behind, so the milliseconds stay and the
  // counter goes to 6. With the counter at 0xFFFF it cannot grow, so the stamp borrows the next
  // millisecond: {kT + 1, 0}.
  for (const auto& c : cases) {
    Clock clock{c.last, "0123abcd"};
    const std::string text = tick(clock, c.now);
    EXPECT_EQ(clock.last, c.want) << text;
    EXPECT_EQ(text, stamp_text(c.want, "0123abcd"));
    EXPECT_EQ(parse_stamp(text), c.want);
  }
}

TEST(Hlc, TicksInOneMillisecondDifferInTheCounter) {
  Clock clock{std::nullopt, "0123abcd"};
  EXPECT_EQ(tick(clock, kT), "1700000000000-0000-0123abcd");
  EXPECT_EQ(tick(clock, kT), "1700000000000-0001-0123abcd");
  // A wall clock 500 ms back changes nothing but the counter; high_text then reads the stamp
  // without issuing another.
  EXPECT_EQ(tick(clock, kT - 500), "1700000000000-0002-0123abcd");
  EXPECT_EQ(high_text(clock), "1700000000000-0002-0123abcd");
}

TEST(Hlc, TickNeverGoesBackAtTheTopOfTheRange) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Clock clock{Stamp{kMax, 0xFFFF}, "n"};
  // Neither part can grow here, so this is the one case where a tick repeats the last stamp.
  tick(clock, kMax);
  EXPECT_EQ(clock.last, (Stamp{kMax, 0xFFFF}));
}

TEST(Hlc, StampTextPadsTheMillisecondsAndTheCounter) {
  EXPECT_EQ(stamp_text({0, 0}, "0123abcd"), "0000000000000-0000-0123abcd");
  EXPECT_EQ(stamp_text({999'999'999'999, 0xab}, "n"), "0999999999999-00ab-n");
  // Thirteen is a minimum width: fourteen digits are written whole, giving a 28-character text
  // that parse_stamp would refuse.
  EXPECT_EQ(stamp_text({12'345'678'901'234, 0xFFFF}, "0123abcd"), "12345678901234-ffff-0123abcd");
  EXPECT_EQ(high_text(Clock{std::nullopt, "0123abcd"}), std::nullopt);
}

TEST(Hlc, ParseStampAcceptsOnlyTheExactForm) {
  EXPECT_EQ(parse_stamp("1700000000000-00ff-0123abcd"), (Stamp{kT, 0xff}));
  EXPECT_EQ(parse_stamp("0000000000001-ffff-ffffffff"), (Stamp{1, 0xFFFF}));
  EXPECT_EQ(parse_stamp("9999999999999-0000-00000000"), (Stamp{9'999'999'999'999, 0}));
  for (const char* bad : {
           "",
           "x",
           "170000000000-0000-0123abcd",     // 12 digits
           "17000000000000-0000-0123abcd",   // 14 digits
           "1700000000000-00FF-0123abcd",    // uppercase counter
           "1700000000000-00ff-0123ABCD",    // uppercase node
           "1700000000000-00ff-0123abcg",    // letter past f
           "1700000000000-00ff-0123abc",     // short node
           "1700000000000-00ff-0123abcd0",   // long node
           "1700000000000-00ff-0123-bcd",    // a third hyphen
           "1700000000000-00ff-0123abcd-x",  // a fourth part
           "1700000000000-0ff-00123abcd",    // short counter
           "170000000000a-0000-0123abcd",    // letter among the digits
           "+700000000000-0000-0123abcd",
           "1700000000000_0000_0123abcd",
       }) {
    EXPECT_EQ(parse_stamp(bad), std::nullopt) << bad;
  }
}

TEST(Hlc, NodeOfTakesEightCharactersNotBytes) {
  EXPECT_EQ(node_of("0123abcd-4567-89ab-cdef-0123456789ab"), "0123abcd");
  EXPECT_EQ(node_of("abc"), "abc");
  EXPECT_EQ(node_of(""), "");
  EXPECT_EQ(node_of("01234567"), "01234567");
  // é is two bytes, 日 three, 😀 four: eight characters, all kept whole.
  EXPECT_EQ(node_of("é日😀abcde-more"), "é日😀abcde");
  // Nine characters of two bytes: the cut falls at byte 16, where the ninth begins.
  EXPECT_EQ(node_of("ééééééééé"), "éééééééé");
  // A short id gives a short node, and its stamps do not parse.
  Clock clock{std::nullopt, node_of("abc")};
  EXPECT_EQ(parse_stamp(tick(clock, kT)), std::nullopt);
}

TEST(Hlc, ObserveOnlyRaises) {
  Clock clock{std::nullopt, "n"};
  observe(clock, {kT, 3});
  EXPECT_EQ(clock.last, (Stamp{kT, 3}));
  observe(clock, {kT, 2});
  // Milliseconds are compared first, so even the highest counter does not lift kT - 1 above kT.
  observe(clock, {kT - 1, 0xFFFF});
  EXPECT_EQ(clock.last, (Stamp{kT, 3}));
  observe(clock, {kT, 4});
  EXPECT_EQ(clock.last, (Stamp{kT, 4}));
  observe(clock, {kT + 1, 0});
  EXPECT_EQ(clock.last, (Stamp{kT + 1, 0}));
}

}  // namespace
}  // namespace store::hlc
