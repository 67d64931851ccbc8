/*
 * Reads strict JSON in a single forward pass, either into buffered handles, into Boost.JSON
 * values, or into nothing when a value is skipped. The three ways share one set of string, number
 * and literal scanners, so they agree on the grammar; they differ in what they do with a finished
 * value. A scanner that fails records the error in the reader and returns false, and the methods
 * that return a Result hand that error to the caller. Nested containers use shared vectors as
 * stacks and cut them back to their own starting size when they close. While the written form is
 * tracked, the scanners also clear a flag as soon as the text departs from the writer's spelling.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include <boost/json/value_stack.hpp>

#include "json/value.hpp"
#include "json/writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

// The container parsers copy these into raw arena memory, where no destructor will ever run for
// them; being trivially copyable makes that correct.
static_assert(std::is_trivially_copyable_v<Buffered>);
static_assert(std::is_trivially_copyable_v<Member>);

// Buffered values hold lengths in 32 bits.
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// The subtraction is taken as unsigned, so one comparison rejects both sides: '/' gives 255 and
// ':' gives 10.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The value of the eight decimal digits at `s`; false when a byte is no digit.
bool eight_digits(const char* s, std::uint64_t& value) {
  // Precondition: eight readable bytes at `s`. The memcpy makes the load valid at any alignment.
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  // A digit byte is 0x30 to 0x39: its high nibble is 3, and still 3 after adding 6. '9' becomes
  // 0x3F and passes, ':' becomes 0x40 and fails. A carry out of a byte needs that byte to be 0xFA
  // or more, which already fails on its own high nibble.
  if ((((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4))) !=
      0x3333333333333333ull)
    return false;
  // The arithmetic below needs the first digit in the lowest byte, which a big-endian load puts in
  // the highest.
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  // Pairs, then quadruples, then the eight digits, with the first digit in the lowest byte.
  w -= 0x3030303030303030ull;
  // For "12345678" bytes 0, 2, 4 and 6 now hold 12, 34, 56 and 78. The odd bytes hold leftovers
  // that the masks below drop; no byte exceeds 99, so nothing carries into its neighbour.
  w = (w * 10) + (w >> 8);
  // The first product puts 12 * 1000000 + 56 * 100 = 12005600 in the upper half, the second 34 *
  // 10000 + 78 = 340078. Their sum, shifted down by 32, is 12345678.
  w = (((w & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((w >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  value = w;
  return true;
}

// Whether a byte ends the plain run of a string body: the closing quote, an
// escape, a control character, or the lead byte of a multi-byte sequence.
bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Index of the first special byte at or after `p`, or `n`.
std::size_t scan_plain(const char* s, std::size_t n, std::size_t p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Whole blocks are loaded while 16 bytes remain, so nothing past `n` is read; the byte loop at
  // the end takes the rest.
  while (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // A signed comparison against 0x20 also flags every byte from 0x80 up.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i of the block, so the lowest set bit is the first special
    // byte.
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (p + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + p, 8);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // The high bit of a byte is set where it equals the quote or the backslash, lies below 0x20,
    // or is 0x80 or more. A borrow can also flag a neighbour of a real hit, but never a word
    // without one. That is why the loop merely stops here and leaves the exact position to the
    // byte loop, which also makes byte order irrelevant.
    const std::uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
    if ((hit & kHigh) != 0) break;
    p += 8;
  }
#endif
  while (p < n && !is_special(static_cast<unsigned char>(s[p]))) ++p;
  // Equal to `n` when no special byte was found; parse_string takes that as an unterminated
  // string.
  return p;
}

// Length of the well-formed UTF-8 sequence of two to four bytes at `s`
// (shortest form, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* s, std::size_t avail) {
  // Needs at least one readable byte; `cont` checks the bounds of the later ones.
  const unsigned char c0 = s[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < avail && s[i] >= lo && s[i] <= hi; };
  // Continuation bytes cannot start a sequence, and 0xC0 and 0xC1 could only start an overlong
  // form of an ASCII character.
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c0 < 0xF0) {
    // The second byte carries the extra limits: after 0xE0 it must be 0xA0 or more, or two bytes
    // would have been enough; after 0xED it must be 0x9F or less, which keeps out the surrogates
    // U+D800 to U+DFFF.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c0 < 0xF5) {
    // After 0xF0 a second byte below 0x90 would be an overlong form; after 0xF4 one above 0x8F
    // would exceed U+10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `s` (which has at least `avail` bytes), or -1.
long hex4(const char* s, std::size_t avail) {
  // -1 cannot be confused with a result, since four hex digits give 0 to 0xFFFF.
  if (avail < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether two of the keys of one object are equal. Objects are mostly small:
// those are compared pair by pair, larger ones through a sorted copy.
bool repeats_a_key(std::span<const std::string_view> keys) {
  // Eight keys need at most 28 comparisons and no allocation.
  constexpr std::size_t kPairwise = 8;
  if (keys.size() <= kPairwise) {
    for (std::size_t i = 1; i < keys.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (keys[i] == keys[j]) return true;
    return false;
  }
  // Copies the views, not the characters; the caller's order of keys stays as it is.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  // Sorting brings equal keys next to each other, so comparing neighbours finds any repeat.
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Expects a code point up to U+10FFFF that is no surrogate, which parse_string has checked before
// it calls. Each range uses the shortest form: U+00E9 becomes C3 A9, and U+1F600 becomes F0 9F 98
// 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void Reader::skip_ws() {
  const std::size_t n = text_.size();
  const char* const s = text_.data();
  // Remembered to tell afterwards whether anything was skipped.
  const std::size_t from = pos_;
  while (pos_ < n) {
    const char c = s[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
#if defined(__SSE2__)
    // Indented text: the run of spaces after a line break, 16 bytes at a time.
    if (c == '\n') {
      const __m128i space = _mm_set1_epi8(' ');
      while (n - pos_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos_));
        // The complement also sets the 16 bits above the block's own; without the mask `other`
        // would never be zero, and a block of spaces would end the run.
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space))) & 0xFFFFu;
        if (other != 0) {
          // Moves to the first byte that is no space. The outer loop then judges it, since it may
          // be a tab or another line break.
          pos_ += static_cast<std::size_t>(__builtin_ctz(other));
          break;
        }
        pos_ += 16;
      }
    }
#endif
  }
  // Whitespace between tokens is taken as a departure from the writer's form, so one skipped byte
  // is enough to rule out reusing the text.
  if (pos_ != from) as_written_ = false;
}

// Leading whitespace stays consumed even when the answer is false; `c` itself is consumed on a
// match alone. Testing at_end() beside peek() keeps whatever peek() gives at the end from passing
// for a real byte.
bool Reader::consume(char c) {
  skip_ws();
  if (peek() != c || at_end()) return false;
  ++pos_;
  return true;
}

Failure Reader::failure_at(std::size_t offset, std::string description) const {
  const std::size_t end = std::min(offset, text_.size());
  const auto lines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(end), '\n');
  return Failure{std::move(description), static_cast<std::size_t>(lines) + 1};
}

Failure Reader::with_line(Failure f) const {
  // A line that is already set is kept; 0 means none was attached, and the reader's own position
  // supplies it.
  if (f.line == 0) f.line = failure(std::string()).line;
  return f;
}

// Printable ASCII is shown as itself in backquotes and other bytes in hex, so a line break reads
// "byte 0x0a" and the message stays on one line.
std::string Reader::found_at(std::size_t offset) const {
  if (offset >= text_.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text_[offset]);
  if (c >= 0x20 && c < 0x7F) return fmt::format("`{}`", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

// Returns false without exception, so that a scanner can record the error and give up in one
// return statement.
bool Reader::set_error(std::size_t offset, std::string description) {
  error_offset_ = offset;
  error_ = failure_at(offset, std::move(description));
  return false;
}

// Expects pos_ on the opening quote and leaves it after the closing one. With kKeep the result
// views the input if there was no escape, otherwise a decoded copy in the arena. Without kKeep the
// same checks run, nothing is stored and `out` may be null. On failure pos_ has not moved; the
// error carries its own offset.
template <bool kKeep>
bool Reader::parse_string(std::string_view* out) {
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_ + 1;
  std::size_t p = start;
  std::size_t run = start;  // first byte of the plain run not yet copied to scratch_
  bool escaped = false;
  for (;;) {
    p = scan_plain(s, n, p);
    if (p >= n) return set_error(n, "end of input inside a string, expected `\"`");
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      if (p - start > kMaxLength) return set_error(start, "string longer than 4 GiB");
      if constexpr (kKeep) {
        if (!escaped) {
          *out = std::string_view(s + start, p - start);
        } else {
          // Adds the plain bytes after the last escape. At least one escape was decoded, so the
          // allocation below is never empty.
          scratch_.append(s + run, p - run);
          char* copy = static_cast<char*>(arena_.allocate(scratch_.size(), 1));
          // scratch_ is reused by the next escaped string, so the result has to move to storage
          // that lasts as long as the arena.
          std::memcpy(copy, scratch_.data(), scratch_.size());
          *out = std::string_view(copy, scratch_.size());
        }
      }
      pos_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if constexpr (kKeep) {
        // Cleared at the first escape, not on entry, so strings without escapes never touch
        // scratch_.
        if (!escaped) scratch_.clear();
        scratch_.append(s + run, p - run);
      }
      escaped = true;
      if (p + 1 >= n) return set_error(n, "end of input inside an escape, expected an escape character");
      const char e = s[p + 1];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default:
          return set_error(p + 1, fmt::format("invalid escape: found {}, expected one of `\"\\/bfnrtu`", found_at(p + 1)));
      }
      if (e != 'u') {
        if constexpr (kKeep) scratch_.push_back(simple);
        if (e == '/') as_written_ = false;  // the writer leaves the solidus as it stands
        p += 2;
      } else {
        // p + 1 is below n here, so n - p - 2 cannot wrap; hex4 itself refuses fewer than four
        // remaining bytes.
        const long hi = hex4(s + p + 2, n - p - 2);
        if (hi < 0) return set_error(p + 2, "invalid \\u escape: expected four hex digits");
        // The writer spells only the control characters without a letter of
        // their own this way, in lower-case hex.
        if (hi >= 0x20 || detail::kEscape[static_cast<std::size_t>(hi)] != 'u' ||
            std::any_of(s + p + 2, s + p + 6, [](char h) { return h >= 'A' && h <= 'F'; }))
          as_written_ = false;
        std::uint32_t cp = static_cast<std::uint32_t>(hi);
        // Past the first escape now, which is why the surrogate errors report p - 6, the position
        // of its backslash.
        p += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error(p - 6, "lone trailing surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A missing or malformed second escape gives -1, which fails the same range test as a
          // wrong code unit.
          const long lo = (p + 1 < n && s[p] == '\\' && s[p + 1] == 'u') ? hex4(s + p + 2, n - p - 2) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF)
            return set_error(p - 6, "lone leading surrogate in \\u escape, expected a trailing surrogate escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
          p += 6;
        }
        if constexpr (kKeep) append_utf8(scratch_, cp);
      }
      run = p;
      continue;
    }
    // The quote and the backslash are dealt with, so scan_plain stopped either at a control
    // character or at a byte of 0x80 or more.
    if (c < 0x20)
      return set_error(p, fmt::format("control character {} inside a string, expected it escaped", found_at(p)));
    const std::size_t len = utf8_length(reinterpret_cast<const unsigned char*>(s + p), n - p);
    if (len == 0) return set_error(p, fmt::format("invalid UTF-8 {} inside a string", found_at(p)));
    // `run` stays where it is: a valid sequence is copied later together with the plain bytes
    // around it.
    p += len;
  }
}

// Expects pos_ on '-' or a digit. The grammar is checked by hand while the integer value is
// gathered; from_chars is used just for numbers that have to be floating-point. What follows the
// number is left for the caller to judge.
template <bool kKeep>
bool Reader::parse_number(Buffered* out) {
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t p = pos_;
  const bool negative = s[p] == '-';
  if (negative) ++p;
  if (p >= n || !is_digit(s[p])) return set_error(p, fmt::format("expected a digit, found {}", found_at(p)));
  std::uint64_t magnitude = 0;
  bool overflow = false;
  int int_digits = 0;  // significant digits before the point
  if (s[p] == '0') {
    ++p;
    if (p < n && is_digit(s[p])) return set_error(p, "number with a leading zero");
  } else {
    // Up to 19 digits cannot overflow: take them eight at a time while they last.
    std::uint64_t chunk = 0;
    // Runs at 0 and 8 digits, so it takes at most 16 digits, which fit 64 bits without a check.
    // Later digits go through the checked loop below.
    while (int_digits <= 11 && n - p >= 8 && eight_digits(s + p, chunk)) {
      magnitude = magnitude * 100000000 + chunk;
      int_digits += 8;
      p += 8;
    }
    while (p < n && is_digit(s[p])) {
      const auto d = static_cast<std::uint64_t>(s[p] - '0');
      // Asks beforehand whether magnitude * 10 + d would pass the maximum. With
      // 1844674407370955161 gathered so far, a final 5 still fits (18446744073709551615), while a
      // 6 overflows.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      // May wrap after an overflow; that is harmless because the number is then read as
      // floating-point from its text.
      magnitude = magnitude * 10 + d;
      ++int_digits;
      ++p;
    }
  }
  bool real = false;
  int lead_zeros = 0;  // zeros after the point before the first other digit, when the integer part is 0
  bool nonzero_fraction = false;
  if (p < n && s[p] == '.') {
    real = true;
    ++p;
    if (p >= n || !is_digit(s[p]))
      return set_error(p, fmt::format("expected a digit after the decimal point, found {}", found_at(p)));
    while (p < n && is_digit(s[p])) {
      if (!nonzero_fraction) {
        if (s[p] == '0') ++lead_zeros;
        else nonzero_fraction = true;
      }
      ++p;
    }
  }
  long exponent = 0;
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    real = true;
    ++p;
    bool exp_negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) exp_negative = s[p++] == '-';
    if (p >= n || !is_digit(s[p]))
      return set_error(p, fmt::format("expected a digit in the exponent, found {}", found_at(p)));
    while (p < n && is_digit(s[p])) {
      // Stops growing once it has seven digits, so any number of exponent digits cannot overflow
      // it, and the value is still far outside the range of a double. The remaining digits are
      // consumed all the same.
      if (exponent < 1000000) exponent = exponent * 10 + (s[p] - '0');
      ++p;
    }
    if (exp_negative) exponent = -exponent;
  }
  pos_ = p;
  // A skipped number is checked for its grammar and not for its range: 1e999 can be skipped but
  // not kept.
  if constexpr (!kKeep) {
    return true;
  } else {
    if (!real && !overflow) {
      if (!negative) {
        *out = Buffered::uint(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // The magnitude 2^63 is valid for the minimum alone, and negating it as a signed value would
      // overflow, so it gets its own case. Zero is excluded because an integer could not keep the
      // sign of "-0".
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        *out = Buffered::sint(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude));
        return true;
      }
      // "-0" and integers below the signed range are floating-point numbers.
    }
    double d = 0;
    // Parses the whole token again, sign included, so the result does not depend on the gathered
    // magnitude.
    const auto [ptr, ec] = std::from_chars(s + start, s + p, d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone; tell underflow (a zero) from overflow by
      // the decimal exponent of the first significant digit.
      const long scale = int_digits > 0 ? int_digits - 1 + exponent : (nonzero_fraction ? -(lead_zeros + 1) + exponent : -1);
      // The scale is 399 + 1 = 400 for "10e399", which is refused, and -3 - 400 = -403 for
      // "0.001e-400", which becomes a zero with its sign kept.
      if (scale >= 0) return set_error(start, "number out of range of a 64-bit floating-point number");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s + p) {
      return set_error(start, "malformed number");
    }
    // Formatting is costly, so it is done only while the answer still matters. Integers kept as
    // such need no check: with leading zeros refused, each has a single spelling.
    if (track_form_ && as_written_ && format_double(d).view() != std::string_view(s + start, p - start))
      as_written_ = false;
    *out = Buffered::real(d);
    return true;
  }
}

bool Reader::parse_literal(std::string_view word) {
  // pos_ never passes the end, so the subtraction cannot wrap. What follows the word is not looked
  // at: in "truex" the literal is read and the caller meets the `x`.
  if (text_.size() - pos_ < word.size() || text_.compare(pos_, word.size(), word) != 0) {
    // Finds the first byte that differs, so "trux" is reported at the `x` and not at the `t`.
    std::size_t p = pos_;
    for (std::size_t i = 0; i < word.size() && p < text_.size() && text_[p] == word[i]; ++i) ++p;
    return set_error(p, fmt::format("expected `{}`, found {}", word, found_at(p)));
  }
  pos_ += word.size();
  return true;
}

// `depth` counts the containers already open around this value. Scalars add no level: with a
// max_depth of 1, [1] is read and [[1]] is refused.
bool Reader::parse_value(Buffered& out, int depth, int max_depth) {
  skip_ws();
  if (pos_ >= text_.size()) return set_error(pos_, "expected a value, found end of input");
  switch (text_[pos_]) {
    case '{':
      return parse_object(out, depth + 1, max_depth);
    case '[':
      return parse_array(out, depth + 1, max_depth);
    case '"': {
      std::string_view sv;
      if (!parse_string<true>(&sv)) return false;
      out = Buffered::string(sv);
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      out = Buffered::boolean(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      out = Buffered::boolean(false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      out = Buffered::null();
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return parse_number<true>(&out);
    default:
      return set_error(pos_, fmt::format("expected a value, found {}", found_at(pos_)));
  }
}

bool Reader::parse_array(Buffered& out, int level, int max_depth) {
  // Checked before anything is consumed; this limit is what bounds the recursion and thus the
  // stack.
  if (level > max_depth)
    return set_error(pos_, fmt::format("nesting deeper than {} levels, expected a shallower value", max_depth));
  ++pos_;
  skip_ws();
  if (peek() == ']' && !at_end()) {
    ++pos_;
    out = Buffered::array({});
    return true;
  }
  // items_ is shared by the nested arrays, each owning the part above its base. In [1,[2,3],4] the
  // inner array starts at base 1, stores 2 and 3, cuts back to 1, and its handle then becomes the
  // second item of the outer one.
  const std::size_t base = items_.size();
  for (;;) {
    // A local, not a slot in items_, because reading a nested array can grow the vector and move
    // its elements.
    Buffered item;
    if (!parse_value(item, level, max_depth)) return false;
    items_.push_back(item);
    skip_ws();
    const char c = peek();
    if (c == ',' && !at_end()) {
      ++pos_;
      skip_ws();
      if (peek() == ']') return set_error(pos_, "trailing comma, expected a value");
      continue;
    }
    if (c == ']' && !at_end()) {
      ++pos_;
      break;
    }
    return set_error(pos_, fmt::format("expected `,` or `]` in an array, found {}", found_at(pos_)));
  }
  const std::size_t count = items_.size() - base;
  // A handle keeps its count in 32 bits; a larger one would be cut off silently.
  if (count > kMaxLength) return set_error(pos_, "container with more than 4294967295 elements");
  auto* stored = static_cast<Buffered*>(arena_.allocate(count * sizeof(Buffered), alignof(Buffered)));
  std::uninitialized_copy(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), stored);
  // Must follow the copy, and gives the enclosing array its own elements back on top.
  items_.resize(base);
  out = Buffered::array({stored, count});
  return true;
}

bool Reader::parse_object(Buffered& out, int level, int max_depth) {
  if (level > max_depth)
    return set_error(pos_, fmt::format("nesting deeper than {} levels, expected a shallower value", max_depth));
  ++pos_;
  skip_ws();
  if (peek() == '}' && !at_end()) {
    ++pos_;
    out = Buffered::object({});
    return true;
  }
  // The same stack discipline as for arrays, on members_.
  const std::size_t base = members_.size();
  for (;;) {
    if (peek() != '"' || at_end())
      return set_error(pos_, fmt::format("expected a string key in an object, found {}", found_at(pos_)));
    std::string_view key;
    if (!parse_string<true>(&key)) return false;
    skip_ws();
    if (peek() != ':' || at_end())
      return set_error(pos_, fmt::format("expected `:` after an object key, found {}", found_at(pos_)));
    ++pos_;
    Buffered value;
    if (!parse_value(value, level, max_depth)) return false;
    // Added after its value is complete, so the members of nested objects have already been
    // removed. No check for repeats: both members are kept in reading order.
    members_.push_back(Member{key, value});
    skip_ws();
    const char c = peek();
    if (c == ',' && !at_end()) {
      ++pos_;
      skip_ws();
      if (peek() == '}') return set_error(pos_, "trailing comma, expected a string key");
      continue;
    }
    if (c == '}' && !at_end()) {
      ++pos_;
      break;
    }
    return set_error(pos_, fmt::format("expected `,` or `}}` in an object, found {}", found_at(pos_)));
  }
  const std::size_t count = members_.size() - base;
  if (count > kMaxLength) return set_error(pos_, "container with more than 4294967295 elements");
  auto* stored = static_cast<Member*>(arena_.allocate(count * sizeof(Member), alignof(Member)));
  std::uninitialized_copy(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), stored);
  members_.resize(base);
  out = Buffered::object({stored, count});
  return true;
}

// Follows the grammar of parse_value, but leaves the finished value on top of `stack`. Children
// are pushed first, and their container then gathers them by count.
bool Reader::build_value(boost::json::value_stack& stack, int depth, int max_depth) {
  skip_ws();
  if (pos_ >= text_.size()) return set_error(pos_, "expected a value, found end of input");
  switch (text_[pos_]) {
    case '{':
      return build_object(stack, depth + 1, max_depth);
    case '[':
      return build_array(stack, depth + 1, max_depth);
    case '"': {
      std::string_view sv;
      if (!parse_string<true>(&sv)) return false;
      stack.push_string(boost::json::string_view(sv.data(), sv.size()));
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      stack.push_bool(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      stack.push_bool(false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      stack.push_null();
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // Goes through a buffered number so that both kinds of read classify integers and
      // floating-point numbers alike.
      Buffered number;
      if (!parse_number<true>(&number)) return false;
      switch (number.kind()) {
        case Kind::uint:
          stack.push_uint64(number.as_uint());
          break;
        case Kind::sint:
          stack.push_int64(number.as_sint());
          break;
        default:
          stack.push_double(number.as_real());
          break;
      }
      return true;
    }
    default:
      return set_error(pos_, fmt::format("expected a value, found {}", found_at(pos_)));
  }
}

bool Reader::build_array(boost::json::value_stack& stack, int level, int max_depth) {
  if (level > max_depth)
    return set_error(pos_, fmt::format("nesting deeper than {} levels, expected a shallower value", max_depth));
  ++pos_;
  skip_ws();
  if (peek() == ']' && !at_end()) {
    ++pos_;
    stack.push_array(0);
    return true;
  }
  std::size_t count = 0;
  for (;;) {
    if (!build_value(stack, level, max_depth)) return false;
    ++count;
    skip_ws();
    const char c = peek();
    if (c == ',' && !at_end()) {
      ++pos_;
      skip_ws();
      if (peek() == ']') return set_error(pos_, "trailing comma, expected a value");
      continue;
    }
    if (c == ']' && !at_end()) {
      ++pos_;
      break;
    }
    return set_error(pos_, fmt::format("expected `,` or `]` in an array, found {}", found_at(pos_)));
  }
  if (count > kMaxLength) return set_error(pos_, "container with more than 4294967295 elements");
  // Replaces the top `count` values with one array, so the count must match exactly what was
  // pushed above.
  stack.push_array(count);
  return true;
}

bool Reader::build_object(boost::json::value_stack& stack, int level, int max_depth) {
  if (level > max_depth)
    return set_error(pos_, fmt::format("nesting deeper than {} levels, expected a shallower value", max_depth));
  ++pos_;
  skip_ws();
  if (peek() == '}' && !at_end()) {
    ++pos_;
    stack.push_object(0);
    return true;
  }
  std::size_t count = 0;
  // Marks where this object's keys begin, since the objects around it keep theirs in the same
  // vector.
  const std::size_t key_base = keys_.size();
  for (;;) {
    if (peek() != '"' || at_end())
      return set_error(pos_, fmt::format("expected a string key in an object, found {}", found_at(pos_)));
    std::string_view key;
    if (!parse_string<true>(&key)) return false;
    skip_ws();
    if (peek() != ':' || at_end())
      return set_error(pos_, fmt::format("expected `:` after an object key, found {}", found_at(pos_)));
    ++pos_;
    // The views stay valid until the check at the end: they point into the input or the arena, not
    // into scratch_.
    if (track_form_) keys_.push_back(key);
    stack.push_key(boost::json::string_view(key.data(), key.size()));
    if (!build_value(stack, level, max_depth)) return false;
    ++count;
    skip_ws();
    const char c = peek();
    if (c == ',' && !at_end()) {
      ++pos_;
      skip_ws();
      if (peek() == '}') return set_error(pos_, "trailing comma, expected a string key");
      continue;
    }
    if (c == '}' && !at_end()) {
      ++pos_;
      break;
    }
    return set_error(pos_, fmt::format("expected `,` or `}}` in an object, found {}", found_at(pos_)));
  }
  if (count > kMaxLength) return set_error(pos_, "container with more than 4294967295 elements");
  if (track_form_) {
    // The value keeps a repeated key once, so the writer would not repeat it.
    if (as_written_ && repeats_a_key(std::span(keys_).subspan(key_base))) as_written_ = false;
    keys_.resize(key_base);
  }
  // Boost.JSON builds the object keeping a repeated key in its first
  // position with its last value.
  stack.push_object(count);
  return true;
}

// On failure `out` keeps its old value, since it is assigned only after the whole value was built.
// Exceptions thrown while building, such as a failed allocation, come back as a Failure.
Result<void> Reader::read_value_into(Value& out, int depth, int max_depth) {
  try {
    // Its own working memory starts on this stack and grows in the default
    // resource: `out`'s storage may be a monotonic one that never gives
    // memory back.
    alignas(std::max_align_t) unsigned char temp[1024];
    boost::json::value_stack stack({}, temp, sizeof temp);
    // Builds the result in the storage `out` already uses, so the assignment below can take it
    // over without a deep copy.
    stack.reset(out.storage());
    if (!build_value(stack, depth, max_depth)) return std::unexpected(std::move(error_));
    out = stack.release();
  } catch (const std::exception& e) {
    error_offset_ = pos_;
    return std::unexpected(failure(fmt::format("cannot hold the value: {}", e.what())));
  }
  return {};
}

// Besides filling `out`, returns the stretch of input it came from if that text is already in the
// writer's form, so a caller can reuse it as it stands. An empty optional is no error: the value
// was read, but its spelling differs.
Result<std::optional<std::string_view>> Reader::read_value_into_as_written(Value& out, int depth, int max_depth) {
  // Must come before the flag is set and `start` is taken; otherwise leading whitespace would
  // count as part of the value.
  skip_ws();
  const std::size_t start = pos_;
  track_form_ = true;
  as_written_ = true;
  // A failed read returns before cutting the stack back, so old keys may still be there.
  keys_.clear();
  auto read = read_value_into(out, depth, max_depth);
  // Switched off before the result is examined, so a failure cannot leave later reads tracking.
  track_form_ = false;
  if (!read) return std::unexpected(std::move(read).error());
  if (!as_written_) return std::optional<std::string_view>();
  return text_.substr(start, pos_ - start);
}

// The view points into the input or, after an escape, into the arena, so both must outlive it.
Result<std::string_view> Reader::read_string() {
  skip_ws();
  if (peek() != '"' || at_end()) return std::unexpected(failure(fmt::format("expected a string, found {}", found_at(pos_))));
  std::string_view out;
  if (!parse_string<true>(&out)) return std::unexpected(std::move(error_));
  return out;
}

Result<Buffered> Reader::read_value(int depth, int max_depth) {
  Buffered out;
  if (!parse_value(out, depth, max_depth)) return std::unexpected(std::move(error_));
  return out;
}

// Reads a scalar (string, number or literal) without keeping it.
bool Reader::parse_scalar_skip() {
  // Expects whitespace to be skipped already.
  if (pos_ >= text_.size()) return set_error(pos_, "expected a value, found end of input");
  switch (text_[pos_]) {
    case '"':
      return parse_string<false>(nullptr);
    case 't':
      return parse_literal("true");
    case 'f':
      return parse_literal("false");
    case 'n':
      return parse_literal("null");
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number<false>(nullptr);
      return set_error(pos_, fmt::format("expected a value, found {}", found_at(pos_)));
  }
}

// Reads `"key" :` inside an object being skipped.
bool Reader::expect_key_colon_skip() {
  skip_ws();
  if (peek() != '"' || at_end())
    return set_error(pos_, fmt::format("expected a string key in an object, found {}", found_at(pos_)));
  if (!parse_string<false>(nullptr)) return false;
  skip_ws();
  if (peek() != ':' || at_end())
    return set_error(pos_, fmt::format("expected `:` after an object key, found {}", found_at(pos_)));
  ++pos_;
  return true;
}

// Checks the grammar without recursion and without a depth limit. For {"a":[1,2]} the stack grows
// to object, array; the comma leads back for the 2, then `]` and `}` each remove one entry, and
// the empty stack ends the read. Whitespace after the value is left unread.
Result<void> Reader::skip_value() {
  // One bit per open container (true: object), kept on the heap, so any depth
  // costs constant stack.
  std::vector<bool> open;
  for (;;) {
    // A value is expected here.
    skip_ws();
    const char c = peek();
    // An empty container is already a complete value, so it skips the scalar read and goes
    // straight to the closing loop.
    bool closed_empty = false;
    if ((c == '{' || c == '[') && !at_end()) {
      const bool object = c == '{';
      ++pos_;
      skip_ws();
      if (peek() == (object ? '}' : ']') && !at_end()) {
        ++pos_;
        closed_empty = true;
      } else {
        open.push_back(object);
        // The first key and its colon are taken here, so the outer loop finds a value next in
        // objects and arrays alike.
        if (object && !expect_key_colon_skip()) return std::unexpected(std::move(error_));
        continue;
      }
    }
    if (!closed_empty && !parse_scalar_skip()) return std::unexpected(std::move(error_));
    // A value ended: close containers or move on to the next element.
    for (;;) {
      if (open.empty()) return {};
      skip_ws();
      const bool object = open.back();
      const char d = peek();
      if (d == ',' && !at_end()) {
        ++pos_;
        skip_ws();
        if (peek() == (object ? '}' : ']'))
          return std::unexpected(failure(object ? "trailing comma, expected a string key" : "trailing comma, expected a value"));
        if (object && !expect_key_colon_skip()) return std::unexpected(std::move(error_));
        // Leaves the inner loop alone; the outer one then reads the next value.
        break;
      }
      if (d == (object ? '}' : ']') && !at_end()) {
        ++pos_;
        open.pop_back();
        // The closed container is itself a finished value of the one around it, so the same
        // questions are asked again one level up.
        continue;
      }
      return std::unexpected(failure(object ? fmt::format("expected `,` or `}}` in an object, found {}", found_at(pos_))
                                            : fmt::format("expected `,` or `]` in an array, found {}", found_at(pos_))));
    }
  }
}

// The reader is gone on return, but the value does not refer to it: its strings and elements lie
// in `text` and `arena`, which the caller must keep.
Result<Buffered> read_document(std::string_view text, Arena& arena, int max_depth) {
  Reader reader(text, arena);
  auto value = reader.read_value(0, max_depth);
  if (!value) return value;
  // Whitespace may follow the value; any other byte makes the whole text invalid, as in "1 2".
  reader.skip_ws();
  if (!reader.at_end())
    return std::unexpected(reader.failure("trailing characters after the value, expected the end of input"));
  return value;
}

}  // namespace json
