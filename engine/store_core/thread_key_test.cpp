/*
 * Runs the decoder on keys built by thread_key and on keys assembled by hand. The first kind shows
 * that flag and order survive the round trip; the second fixes the shortest accepted form and
 * which malformed keys are refused.
 */
#include "engine/store_core/thread_key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/migrate/order_keys.hpp"

namespace {

using store::order::decode_thread_key;
using store::order::ThreadKeyOrder;

TEST(ThreadKey, DecodesWhatThreadKeyMakes) {
  struct Case {
    bool important;
    std::optional<std::int64_t> primary;
    std::int64_t fallback;
    std::string id;
  };
  // Zero and negative orders count as present; only the nullopt row has its fallback encoded and
  // the flag cleared. INT64_MAX and INT64_MIN are the ends of the range the digits must hold.
  const Case cases[] = {
      {false, 0, 0, "a"},
      {true, 42, 7, "agent-1"},
      {false, std::nullopt, 1700000000000, "x"},
      {true, -5, 0, "\xc3\xa9t\xc3\xa9"},
      {false, INT64_MAX, 0, "z"},
      {false, INT64_MIN, 0, "z"},
  };
  for (const auto& c : cases) {
    const std::string key = store::order::thread_key(c.important, c.primary, c.fallback, c.id);
    const auto decoded = decode_thread_key(key);
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(decoded->carries_order, c.primary.has_value()) << key;
    EXPECT_EQ(decoded->order, c.primary.value_or(c.fallback)) << key;
  }
}

TEST(ThreadKey, EdgeForms) {
  // No id part: 14 characters, no order carried.
  EXPECT_EQ(decode_thread_key("2" + std::string(11, '0') + "2V"), (ThreadKeyOrder{false, INT64_MAX}));
  EXPECT_EQ(decode_thread_key("1" + std::string(11, '0') + "1V"), (ThreadKeyOrder{true, 9223372036854775807}));
  // The hex digits of the id may mix cases.
  EXPECT_EQ(decode_thread_key("1" + std::string(11, '0') + "1aBV"), (ThreadKeyOrder{true, INT64_MAX}));
  // The non-ASCII row has an even length, so it gets as far as the hex check.
  const std::string refused[] = {
      "",
      "1" + std::string(11, '0') + "V",        // 13 bytes
      "3" + std::string(11, '0') + "1V",       // first byte
      "1" + std::string(11, '0') + "1W",       // last byte
      "1" + std::string(11, '0') + "3V",       // flag byte
      "1" + std::string(11, '0') + "1aV",      // odd length
      "1" + std::string(11, '0') + "1agV",     // not hex
      "1" + std::string(11, '0') + "1\xc3\xa9V",  // not ASCII
      "10000000000-1V",                        // not base 62
      "1" + std::string(11, 'z') + "1V",       // beyond 64 bits
  };
  for (const auto& key : refused) EXPECT_FALSE(decode_thread_key(key)) << key;
}

}  // namespace
