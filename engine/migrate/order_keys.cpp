/*
 * Makes text keys that sort bytewise by treating each key as a base-62 fraction. For a key between
 * two bounds, both texts are checked and turned into digit vectors, a digit walk finds a value
 * strictly between, and the result is mapped back through kAlphabet. Even spacing and thread keys
 * skip that walk and write fixed-width numbers instead, so bytewise order equals numeric order. No
 * state is kept between calls.
 */
#include "engine/migrate/order_keys.hpp"

#include <cstddef>

namespace store::order {
namespace {

using Digits = std::vector<int>;

constexpr int kBase = 62;

// The three ranges ascend in ASCII as their values do, so comparing digits and comparing bytes
// agree.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

// A final '0' is refused because "x0" and "x" are the same fraction, with no room between them.
std::expected<Digits, KeyError> digits_of(std::string_view key) {
  if (key.empty() || key.back() == '0') return std::unexpected(KeyError::invalid_key);
  Digits out;
  out.reserve(key.size());
  for (char c : key) {
    const int d = digit_value(c);
    if (d < 0) return std::unexpected(KeyError::invalid_key);
    out.push_back(d);
  }
  return out;
}

// Digits strictly between the fractions 0.a and 0.b (b absent: 1). Requires
// a < b and neither ending in 0, which keeps every step below well defined: the
// common prefix never covers all of b, and past it b's first digit exceeds a's.
Digits between(Digits a, std::optional<Digits> b) {
  Digits out;
  std::size_t ai = 0;  // a is a[ai..], b is (*b)[bi..]
  std::size_t bi = 0;
  const auto a_at = [&](std::size_t i) { return ai + i < a.size() ? a[ai + i] : 0; };
  for (;;) {
    if (b) {
      std::size_t p = 0;
      while (bi + p < b->size() && (*b)[bi + p] == a_at(p)) ++p;
      for (std::size_t i = 0; i < p; ++i) out.push_back((*b)[bi + i]);
      // a may be shorter than the shared prefix, its missing digits reading as 0: for "1" and
      // "101" the prefix is "10", so ai stops at 1 while bi reaches 2.
      ai = std::min(a.size(), ai + p);
      bi += p;
    }
    const int a0 = ai < a.size() ? a[ai] : 0;
    const int b0 = b ? (*b)[bi] : kBase;
    if (b0 - a0 >= 2) {
      out.push_back((a0 + b0) / 2);
      return out;
    }
    // b0 alone is above a and, as a proper prefix of b, below b: "A" and "B1" give "B".
    if (b && b->size() - bi >= 2) {
      out.push_back(b0);
      return out;
    }
    // Keeping a0 already puts the result below b, so b is dropped and only a still binds: "A" and
    // "B" give 'A', then (0 + 62) / 2 = 31, hence "AV".
    out.push_back(a0);
    if (ai < a.size()) ++ai;
    b.reset();
  }
}

std::string text_of(const Digits& digits) {
  std::string out;
  out.reserve(digits.size());
  for (int d : digits) out.push_back(kAlphabet[static_cast<std::size_t>(d)]);
  return out;
}

}  // namespace

std::expected<std::string, KeyError> order_key_between(std::optional<std::string_view> lower,
                                                       std::optional<std::string_view> upper) {
  Digits a;
  if (lower) {
    auto d = digits_of(*lower);
    if (!d) return std::unexpected(d.error());
    a = std::move(*d);
  }
  std::optional<Digits> b;
  if (upper) {
    auto d = digits_of(*upper);
    if (!d) return std::unexpected(d.error());
    b = std::move(*d);
  }
  // string_view compares bytewise with a shorter prefix first, which is the
  // alphabet's order.
  if (lower && upper && !(*lower < *upper)) return std::unexpected(KeyError::not_ascending);
  return text_of(between(std::move(a), std::move(b)));
}

std::vector<std::string> evenly_spaced_keys(std::uint64_t n) {
  std::vector<std::string> keys;
  if (n == 0) return keys;
  using u128 = unsigned __int128;
  int width = 1;
  u128 span = kBase;
  // Stops at the first power of 62 above n, so step is at least 1 and n * step stays below span.
  // For n = 62, span is 3844 and step 61.
  while (span <= n) {
    span *= kBase;
    ++width;
  }
  const u128 step = span / (static_cast<u128>(n) + 1);
  keys.reserve(n);
  std::string digits(static_cast<std::size_t>(width), '0');
  for (std::uint64_t k = 1; k <= n; ++k) {
    u128 v = static_cast<u128>(k) * step;
    for (int i = width - 1; i >= 0; --i) {
      digits[static_cast<std::size_t>(i)] = kAlphabet[static_cast<std::size_t>(v % kBase)];
      v /= kBase;
    }
    // Dropping trailing zeros keeps the fraction and makes the key valid; k and step are at least
    // 1, so a nonzero digit exists.
    const std::size_t last = digits.find_last_not_of('0');
    keys.emplace_back(digits, 0, last + 1);
  }
  return keys;
}

std::string thread_key(bool important, std::optional<std::int64_t> primary, std::int64_t fallback,
                       std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Flipping every bit but the sign reverses the order: INT64_MAX becomes 0, and INT64_MIN the
  // largest unsigned value.
  std::uint64_t v = static_cast<std::uint64_t>(primary.value_or(fallback)) ^ 0x7FFFFFFFFFFFFFFFull;
  std::string key;
  key.reserve(14 + 2 * id.size());
  key.push_back(important ? '1' : '2');
  char digits[11];
  // Eleven digits hold any 64-bit value, since 62^11 exceeds 2^64; leading zeros keep the width
  // fixed.
  for (int i = 10; i >= 0; --i) {
    digits[i] = kAlphabet[v % kBase];
    v /= kBase;
  }
  key.append(digits, sizeof digits);
  key.push_back(primary ? '1' : '2');
  for (unsigned char c : id) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 0xF]);
  }
  // The hex text may end in '0', which a valid key must not.
  key.push_back('V');
  return key;
}

}  // namespace store::order
