// Small text and file helpers shared by the transcript readers: UTF-8 steps
// over text already made valid, Unicode white space, trimming, tail reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hydrate {

// Length of the UTF-8 sequence starting at `i` of valid UTF-8 `text`.
inline std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// The code point of the `len`-byte sequence at `i` of valid UTF-8 `text`.
inline std::uint32_t decode_utf8(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode White_Space: U+0009..U+000D, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Valid UTF-8 `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

struct Tail {
  std::string bytes{};
  bool cut = false;  // the file is longer than what was read
};
// The last `limit` bytes of a file (all of a shorter one); none on any I/O failure.
std::optional<Tail> read_tail(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace hydrate
