// Reading a thread order key back: the key made by store::order::thread_key
// ("1"/"2", eleven base-62 digits, "1"/"2", the id in hex, "V") carries the
// thread's order, or says that it carries none. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace store::order {

struct ThreadKeyOrder {
  bool carries_order = false;  // position 12 is "1"
  std::int64_t order = 0;      // the value with its 63 low bits inverted
  friend bool operator==(const ThreadKeyOrder&, const ThreadKeyOrder&) = default;
};

// None for anything that is not a whole thread key: shorter than 14 bytes, a
// wrong first or last byte, a digit outside base 62, eleven digits beyond
// 64 bits, an odd length, a non-hex byte in the id part, or a flag byte other
// than "1" and "2".
std::optional<ThreadKeyOrder> decode_thread_key(std::string_view key);

}  // namespace store::order
