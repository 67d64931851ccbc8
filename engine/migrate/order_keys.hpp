// Order keys: short texts that sort bytewise like base-62 fractions in (0, 1),
// so that a key can always be made between two others without renumbering.
// Every ordered list of the store maps item id -> key. Pure functions.
//
// A valid key is non-empty, uses only "0-9A-Za-z" and does not end in '0'.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::order {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

enum class KeyError {
  invalid_key,    // a bound is empty, holds a character outside the alphabet, or ends in '0'
  not_ascending,  // both bounds given and lower is not strictly below upper
};

// A new valid key strictly between the bounds (an absent bound is open; an
// empty text is not absent but invalid). At most one character longer than
// the longer bound.
std::expected<std::string, KeyError> order_key_between(std::optional<std::string_view> lower,
                                                       std::optional<std::string_view> upper);

// `n` strictly ascending valid keys spread evenly over (0, 1), as short as n
// allows (one character up to 61 items, two up to 3,843).
std::vector<std::string> evenly_spaced_keys(std::uint64_t n);

// The key of a thread in a merged list: important first, then descending
// position (`primary`, else `fallback`), then own position before fallback,
// then id bytes. 14 + 2 * id.size() characters, ending in 'V'.
std::string thread_key(bool important, std::optional<std::int64_t> primary, std::int64_t fallback,
                       std::string_view id);

}  // namespace store::order
