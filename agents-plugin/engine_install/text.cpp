/*
 * Trims Unicode white space from UTF-8 text and reads unsigned decimal numbers. Trimming works on
 * raw bytes: the front test recognises one encoded white-space character, and the back test tries
 * it on the last one to three bytes.
 */
#include "agents-plugin/engine_install/text.hpp"

namespace engine::install {
namespace {

// The length of the white-space character at the start of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  // char may be signed; without the cast a byte such as 0xc2 would compare as negative and match
  // nothing.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character at the end of `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The character must fill the whole suffix: for "x a" the suffix " a" gives 1, not 2, so the
    // "a" stays.
    if (space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // One leading '+' is accepted; "+" alone and "++1" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace engine::install
