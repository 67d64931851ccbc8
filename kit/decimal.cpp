/*
 * Both readers build the value digit by digit and test each step before taking it, so a number
 * that is too large gives none instead of wrapping.
 */
#include "kit/decimal.hpp"

#include <limits>

namespace kit {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The first test keeps `max - digit` from wrapping below zero. With max 255, 25 then 5 passes
    // (25 <= 25) and 25 then 6 fails (25 > 24).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_decimal_range(std::string_view text, std::size_t start, std::size_t end) {
  if (end <= start || end > text.size()) return std::nullopt;
  const auto on_boundary = [&](std::size_t pos) {
    // Bytes 0x80 to 0xBF continue a UTF-8 character, so no bound may fall just before one.
    return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
  };
  if (!on_boundary(start) || !on_boundary(end)) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    const int digit = ch - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kit
