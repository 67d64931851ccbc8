/*
 * Walks bytes to find where they stop being valid UTF-8, and strips white space from the ends of a
 * text. valid_utf8 and lossy_utf8 share one loop shape: ascii_run skips the plain bytes, then
 * utf8_sequence judges the sequence that follows. The first stops at a bad sequence, the second
 * replaces it and goes on. Trimming works on its own, by matching the exact bytes of each
 * white-space character.
 */
#include "kit/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace kit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from `i` on are ASCII, looked at eight at a time: provider
// records are mostly ASCII, and this keeps validation off the per-byte path.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
    // hit the byte loop below finds the exact end of the run.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t& maximal) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds hold for the second byte only. Narrowing them rejects overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4). ED A0 80 fails at its
  // second byte, so maximal stays 1 and lossy_utf8 writes three replacements.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // Raised only once byte k has passed: E2 82 41 returns 0 with maximal 2, so one replacement
    // covers two bytes and the 41 is kept as "A".
    maximal = k + 1;
  }
  return len;
}


bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i += ascii_run(s, i);
    // utf8_sequence reads s[0] unchecked, so it must not be handed an empty rest.
    if (i == s.size()) break;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_run(bytes, i);
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes.substr(i), bad);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  // When the input ends in a bad sequence, run equals the size, and substr gives an empty view
  // there instead of throwing.
  out.append(bytes.substr(run));
  return out;
}

std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

namespace {

// The length of the white-space character at the start of `s`, or 0.
std::size_t white_space_at_front(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;                                               // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character at the end of `s`, or 0.
std::size_t white_space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must fill the whole suffix: for " a" the two-byte suffix starts with a space of
    // length 1, which is not white space at the end.
    if (white_space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t white_space_length(std::string_view s) { return white_space_at_front(s); }

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = white_space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kit
