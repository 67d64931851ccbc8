/*
 * Checks the key functions in two ways: against literal results that can be traced by hand, and
 * against the properties each key must have, namely validity, strict order and bounded length. The
 * property tests feed results back in as bounds or draw bounds at random, so they reach long keys
 * that no table would list. Random generators are seeded with constants, so a failure repeats on
 * the same standard library.
 */
#include "engine/migrate/order_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace store::order {
namespace {

using Bound = std::optional<std::string_view>;

// States the validity rule apart from the parser in the code under test, so a mistake there cannot
// hide itself here. Emptiness is tested first because back() needs a character.
bool valid_key(const std::string& key) {
  return !key.empty() && key.back() != '0' && key.find_first_not_of(kAlphabet) == std::string::npos;
}

TEST(OrderKeyBetween, WorkedResultsAndRefusals) {
  struct Case {
    Bound lower;
    Bound upper;
    std::expected<std::string, KeyError> want;
  };
  const std::unexpected<KeyError> invalid(KeyError::invalid_key);
  const std::unexpected<KeyError> not_ascending(KeyError::not_ascending);
  // With both bounds absent the digits are 0 and 62, whose middle 31 is 'V'. After "V" comes (31 +
  // 62) / 2 = 46, 'k'; before it (0 + 31) / 2 = 15, 'F'. An empty text is a bound that is present
  // and therefore refused, unlike {}.
  const Case cases[] = {
      {{}, {}, "V"},
      {"V", {}, "k"},
      {{}, "V", "F"},
      {"z", {}, "zV"},
      {"zz", {}, "zzV"},
      {"A", "B", "AV"},
      {"A", "B1", "B"},
      {"AB", "AD", "AC"},
      {"A", "A1", "A0V"},
      {"1", "101", "100V"},
      {{}, "1", "0V"},
      {"k", "l", "kV"},
      {"", {}, invalid},
      {{}, "", invalid},
      {"x0", {}, invalid},
      {"a-b", {}, invalid},
      {"a_b", "z", invalid},
      {{}, "0", invalid},
      {"b", "a", not_ascending},
      {"a", "a", not_ascending},
      {"a1", "a", not_ascending},
      // A bad bound is reported even when the pair is also out of order.
      {"z", "a0", invalid},
  };
  for (const Case& c : cases) {
    // Comparing the whole expected covers the key and the error code at once. In the message an
    // absent bound prints as "-" and an empty one as nothing.
    EXPECT_EQ(order_key_between(c.lower, c.upper), c.want)
        << "lower=" << c.lower.value_or("-") << " upper=" << c.upper.value_or("-");
  }
}

TEST(OrderKeyBetween, AppendingAndSqueezingNeverFail) {
  // After the last key: z, zV, zk, ... stays ascending.
  std::string last = "z";
  // Each round halves the distance of the last digit to 62: 31, 46, 54, 58, 60, 61. Only after 'z'
  // does a digit have to be added, so a key grows by one character in six appends.
  for (int i = 0; i < 200; ++i) {
    auto next = order_key_between(last, std::nullopt);
    // Must be an ASSERT: the lines after it dereference the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(valid_key(*next)) << *next;
    ASSERT_LT(last, *next);
    ASSERT_LE(next->size(), last.size() + 1);
    last = *next;
  }
  EXPECT_EQ(*order_key_between("zV", std::nullopt), "zk");

  // Between a key and its latest successor, over and over.
  const std::string low = "A";
  // Only the upper bound moves, which squeezes the gap from above: AV, AF, A7, A3, A1, then A0V.
  // The last digit halves down to 1, so a character is added every five rounds.
  std::string high = "B";
  for (int i = 0; i < 200; ++i) {
    auto mid = order_key_between(low, high);
    ASSERT_TRUE(mid.has_value()) << high;
    ASSERT_TRUE(valid_key(*mid)) << *mid;
    ASSERT_LT(low, *mid);
    ASSERT_LT(*mid, high);
    ASSERT_LE(mid->size(), std::max(low.size(), high.size()) + 1);
    high = *mid;
  }
}

TEST(OrderKeyBetween, RandomValidBoundsGiveAKeyStrictlyBetween) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> digit(0, 61);
  std::uniform_int_distribution<int> length(1, 5);
  // Draws one to five digits. A final '0' is drawn again until it is another digit, since such a
  // key would be refused as a bound.
  const auto random_key = [&] {
    std::string key;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) key.push_back(kAlphabet[static_cast<std::size_t>(digit(rng))]);
    while (key.back() == '0') key.back() = kAlphabet[static_cast<std::size_t>(digit(rng))];
    return key;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string a = random_key();
    std::string b = random_key();
    // Equal keys have nothing between them and would come back as not_ascending, so the pair is
    // skipped.
    if (a == b) continue;
    if (b < a) std::swap(a, b);
    const auto mid = order_key_between(a, b);
    ASSERT_TRUE(mid.has_value()) << a << " " << b;
    EXPECT_TRUE(valid_key(*mid)) << *mid;
    EXPECT_LT(a, *mid);
    EXPECT_LT(*mid, b);
    EXPECT_LE(mid->size(), std::max(a.size(), b.size()) + 1) << a << " " << b << " -> " << *mid;
    // The smaller key also serves as an upper bound with the lower side open; a key such as "01"
    // forces the result to go deeper than the leading zero.
    const auto below = order_key_between(std::nullopt, a);
    ASSERT_TRUE(below.has_value()) << a;
    EXPECT_LT(*below, a);
    EXPECT_TRUE(valid_key(*below)) << *below;
  }
}

TEST(OrderKeyBetween, RandomInsertsIntoOneListStayValidAndAscending) {
  // 10^5 inserts, each before the first key, after the last or between a
  // random key and its successor, as a list that is edited for a long time.
  std::mt19937 rng(271828);
  // The set gives the neighbours in order and notices duplicates, but cannot be indexed; the
  // vector can. Both must receive every new key.
  std::set<std::string> list;
  std::vector<std::string> keys;  // the same keys, for picking one at random
  keys.reserve(100'001);
  for (int i = 0; i < 100'000; ++i) {
    // Copies, not views: the Bound values made from them below point into these strings, which
    // live until the end of the round.
    std::optional<std::string> lower;
    std::optional<std::string> upper;
    // One draw in twenty goes to the front and one to the back. While the list is empty both
    // bounds stay absent, so the first key is "V".
    const int where = std::uniform_int_distribution<int>(0, 19)(rng);
    if (!keys.empty() && where == 0) {
      upper = *list.begin();
    } else if (!keys.empty() && where == 1) {
      lower = *list.rbegin();
    } else if (!keys.empty()) {
      lower = keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(rng)];
      // The first key strictly above the picked one. When the last key was picked there is none,
      // upper stays absent and the insert is another append.
      const auto next = list.upper_bound(*lower);
      if (next != list.end()) upper = *next;
    }
    const auto key = order_key_between(lower ? Bound(*lower) : Bound(), upper ? Bound(*upper) : Bound());
    ASSERT_TRUE(key.has_value()) << lower.value_or("-") << " " << upper.value_or("-");
    ASSERT_TRUE(valid_key(*key)) << *key;
    if (lower) {
      ASSERT_LT(*lower, *key);
    }
    if (upper) {
      ASSERT_LT(*key, *upper);
    }
    // An absent bound counts as length 0, so the first key may have one character.
    const std::size_t longer = std::max(lower ? lower->size() : 0, upper ? upper->size() : 0);
    ASSERT_LE(key->size(), longer + 1) << lower.value_or("-") << " " << upper.value_or("-") << " -> " << *key;
    // The bounds are neighbours in the list, so a key strictly between them cannot be in it yet.
    ASSERT_TRUE(list.insert(*key).second) << "repeated key " << *key;
    keys.push_back(*key);
  }
}

TEST(EvenlySpacedKeys, SmallListsAndTheWidthSwitch) {
  EXPECT_TRUE(evenly_spaced_keys(0).empty());
  EXPECT_EQ(evenly_spaced_keys(1), (std::vector<std::string>{"V"}));
  // The step is 62 / 3 = 20, rounded down, giving the digits 20 and 40; the remainder is left as
  // extra room at the top.
  EXPECT_EQ(evenly_spaced_keys(2), (std::vector<std::string>{"K", "e"}));
  EXPECT_EQ(evenly_spaced_keys(3), (std::vector<std::string>{"F", "U", "j"}));
  EXPECT_EQ(evenly_spaced_keys(4), (std::vector<std::string>{"C", "O", "a", "m"}));
  EXPECT_EQ(evenly_spaced_keys(5), (std::vector<std::string>{"A", "K", "U", "e", "o"}));

  // The largest one-character list: the step is 62 / 62 = 1, so each digit but '0' is used once.
  const auto k61 = evenly_spaced_keys(61);
  ASSERT_EQ(k61.size(), 61u);
  for (std::size_t i = 0; i < 61; ++i) EXPECT_EQ(k61[i], std::string(1, kAlphabet[i + 1]));

  // One more item needs two characters, and the step becomes 3844 / 63 = 61. The values 61 and 122
  // are "0z" and "1y"; the last, 62 * 61 = 3782, is "z0" and loses its zero.
  const auto k62 = evenly_spaced_keys(62);
  EXPECT_EQ(k62.front(), "0z");
  EXPECT_EQ(k62[1], "1y");
  EXPECT_EQ(k62[2], "2x");
  EXPECT_EQ(k62.back(), "z");

  // The last two-character list: every value 1 .. 3,843 once, trailing zeros dropped.
  const auto k3843 = evenly_spaced_keys(3843);
  ASSERT_EQ(k3843.size(), 3843u);
  EXPECT_EQ(k3843.front(), "01");
  EXPECT_EQ(k3843[60], "0z");
  EXPECT_EQ(k3843[61], "1");
  EXPECT_EQ(k3843[62], "11");
  EXPECT_EQ(k3843.back(), "zz");

  // Now three characters are needed, with the step 238328 / 3845 = 61; the last value is written
  // "z00" and trimmed to "z".
  const auto k3844 = evenly_spaced_keys(3844);
  EXPECT_EQ(k3844.front(), "00z");
  EXPECT_EQ(k3844[1], "01y");
  EXPECT_EQ(k3844.back(), "z");
}

TEST(EvenlySpacedKeys, AscendingDistinctValidAndShort) {
  // The sizes sit on both sides of the width switches at 62 and 3844, with some in between.
  for (std::uint64_t n : {6ull, 60ull, 61ull, 62ull, 63ull, 100ull, 1000ull, 3843ull, 3844ull, 5000ull}) {
    const auto keys = evenly_spaced_keys(n);
    ASSERT_EQ(keys.size(), n);
    const std::size_t width = n <= 61 ? 1 : n < 3844 ? 2 : 3;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(valid_key(keys[i])) << n << ": " << keys[i];
      ASSERT_LE(keys[i].size(), width) << n;
      if (i > 0) {
        // Strict order between neighbours also proves that no key occurs twice.
        ASSERT_LT(keys[i - 1], keys[i]) << n << " at " << i;
      }
    }
  }
}

TEST(ThreadKey, KnownKeysAndTheirOrder) {
  // The parts are "1" for important, eleven position digits, "2" for the fallback position, "01ab"
  // for the id and the closing "V". The byte 0xAB would give a negative shift result if it were
  // read as a signed char.
  EXPECT_EQ(thread_key(true, std::nullopt, 1'700'000'000'000, std::string("\x01\xAB", 2)), "1AzL8J4vGO5P201abV");
  const std::string plain = thread_key(false, 3, 0, "ab");
  EXPECT_EQ(plain, "2AzL8n0Y58m416162V");
  EXPECT_EQ(plain.size(), 18u);

  // Listed in ascending key order: important, then by descending position
  // (negative after non-negative), own position before fallback, then id bytes.
  const std::vector<std::string> ascending = {
      thread_key(true, -5, 0, "z"),
      thread_key(false, INT64_MAX, 0, "a"),
      thread_key(false, 10, 0, "a"),
      thread_key(false, 10, 0, "b"),
      thread_key(false, std::nullopt, 10, "a"),
      thread_key(false, 0, 0, "a"),
      thread_key(false, -1, 0, "a"),
      thread_key(false, INT64_MIN, 0, "a"),
  };
  // The first pair shows that the important flag outweighs even the highest position. The two
  // entries at position 10 with id "a" differ only in the digit that marks own or fallback.
  for (std::size_t i = 1; i < ascending.size(); ++i) EXPECT_LT(ascending[i - 1], ascending[i]) << i;
  for (const auto& key : ascending) {
    // 14 fixed characters plus two for the one-byte id.
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.back(), 'V');
    // Any key can still be placed after a thread key.
    EXPECT_TRUE(order_key_between(key, std::nullopt).has_value());
  }
}

}  // namespace
}  // namespace store::order
