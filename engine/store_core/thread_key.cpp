/*
 * Decodes a key by fixed positions, refusing at the first check that fails; the leading byte is
 * checked but not reported.
 */
#include "engine/store_core/thread_key.hpp"

#include <cstddef>

namespace store::order {

namespace {

int tk_base62(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

bool tk_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<ThreadKeyOrder> decode_thread_key(std::string_view key) {
  // The length test comes first: it makes back() and the fixed positions up to 12 readable.
  if (key.size() < 14 || key.back() != 'V' || (key[0] != '1' && key[0] != '2')) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i <= 11; ++i) {
    const int d = tk_base62(key[i]);
    if (d < 0) return std::nullopt;
    // v * 62 + d must stay within 64 bits.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 62) return std::nullopt;
    v = v * 62 + static_cast<std::uint64_t>(d);
  }
  // Fourteen fixed bytes plus two hex digits per id byte always give an even length.
  if (key.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 13; i + 1 < key.size(); ++i)
    if (!tk_hex(key[i])) return std::nullopt;
  // Undoes the inversion: v = 0 gives INT64_MAX, and v with every bit set gives INT64_MIN.
  const auto order = static_cast<std::int64_t>(v ^ 0x7FFFFFFFFFFFFFFFull);
  if (key[12] == '1') return ThreadKeyOrder{true, order};
  if (key[12] == '2') return ThreadKeyOrder{false, order};
  return std::nullopt;
}

}  // namespace store::order
