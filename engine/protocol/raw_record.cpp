#include "engine/protocol/raw_record.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace protocol {
namespace {

constexpr std::string_view kProtoKey = "__proto__";

bool rawrec_is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool rawrec_is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int rawrec_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[p], or -1.
long rawrec_hex4(const char* s, std::size_t n, std::size_t p) {
  if (p > n || n - p < 4) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = rawrec_hex(s[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Index of the first quotation mark, backslash or control character at or
// after `p`, or `n`. Bytes above 0x7F are plain here.
std::size_t rawrec_string_stop(const char* s, std::size_t n, std::size_t p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (n - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) is v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return n;
}

// The escapes of one character after a backslash, "\u" aside.
constexpr auto kRawrecSimpleEscape = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("\"\\/bfnrt")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// One bit per byte of s[0, 64): set for a quotation mark, a backslash or a
// control character.
std::uint64_t rawrec_stop_mask64(const char* s) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) mask |= std::uint64_t{1} << i;
  }
  return mask;
#endif
}

// One pass over a value with an explicit stack: one bit per open container
// (object or array) and, for objects, whether "__proto__" was seen in it.
template <bool kProto>
class RawScan {
 public:
  RawScan(std::string_view text, std::size_t pos) : s_(text.data()), n_(text.size()), p_(pos) {}

  bool value(int depth, int max_depth) {
    int open = 0;  // containers open below the starting depth
    for (;;) {
      // A value is expected at p_.
      ws();
      if (p_ >= n_) return false;
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        if (depth + open + 1 > max_depth) return false;
        const bool object = c == '{';
        ++p_;
        ws();
        if (p_ < n_ && s_[p_] == (object ? '}' : ']')) {
          ++p_;
        } else {
          set_bit(object_bits_, open, object);
          if constexpr (kProto) set_bit(seen_bits_, open, false);
          ++open;
          if (object) {
            if (!key(open - 1)) return false;
          }
          continue;
        }
      } else if (!scalar(c)) {
        return false;
      }
      // A value ended: close containers or go on to the next element.
      for (;;) {
        if (open == 0) return true;
        ws();
        if (p_ >= n_) return false;
        const bool object = get_bit(object_bits_, open - 1);
        const char d = s_[p_];
        if (d == ',') {
          ++p_;
          if (object && !key(open - 1)) return false;
          break;
        }
        if (d != (object ? '}' : ']')) return false;
        ++p_;
        --open;
      }
    }
  }

  std::size_t pos() const { return p_; }
  bool proto_twice() const { return proto_twice_; }

 private:
  static void set_bit(std::uint64_t (&bits)[2], int i, bool on) {
    const std::uint64_t m = std::uint64_t{1} << (i & 63);
    if (on) {
      bits[i >> 6] |= m;
    } else {
      bits[i >> 6] &= ~m;
    }
  }
  static bool get_bit(const std::uint64_t (&bits)[2], int i) { return (bits[i >> 6] >> (i & 63)) & 1u; }

  void ws() {
    while (p_ < n_ && rawrec_is_ws(s_[p_])) ++p_;
  }

  // `"key" :` of the object open at index `at`.
  bool key(int at) {
    ws();
    if (p_ >= n_ || s_[p_] != '"') return false;
    const std::size_t start = p_ + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    if constexpr (kProto) {
      const std::string_view raw(s_ + start, p_ - 1 - start);
      if (escaped ? unescapes_to_proto(raw) : raw == kProtoKey) {
        if (get_bit(seen_bits_, at)) proto_twice_ = true;
        set_bit(seen_bits_, at, true);
      }
    }
    ws();
    if (p_ >= n_ || s_[p_] != ':') return false;
    ++p_;
    return true;
  }

  // Whether the body of a well-formed string (escapes checked) reads as "__proto__".
  static bool unescapes_to_proto(std::string_view raw) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < raw.size();) {
      char c = raw[i];
      if (c == '\\') {
        const char e = raw[i + 1];
        if (e == 'u') {
          const long cp = rawrec_hex4(raw.data(), raw.size(), i + 2);
          if (cp < 0 || cp >= 0x80) return false;  // no letter of the key lies above ASCII
          c = static_cast<char>(cp);
          i += 6;
        } else {
          c = e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          i += 2;
        }
      } else {
        ++i;
      }
      if (out >= kProtoKey.size() || kProtoKey[out] != c) return false;
      ++out;
    }
    return out == kProtoKey.size();
  }

  // The escape whose backslash is at s_[p]: the index after it, or 0 when it is not one.
  std::size_t escape_end(std::size_t p) const {
    if (p + 1 >= n_) return 0;
    const auto e = static_cast<unsigned char>(s_[p + 1]);
    // A table, not a switch: the escapes of a text come in no order a branch predicts.
    if (e != 'u') return kRawrecSimpleEscape[e] ? p + 2 : 0;
    const long hi = rawrec_hex4(s_, n_, p + 2);
    if (hi < 0) return 0;
    p += 6;
    if (hi >= 0xDC00 && hi <= 0xDFFF) return 0;  // a lone trailing surrogate
    if (hi >= 0xD800 && hi <= 0xDBFF) {
      const long lo = (p + 1 < n_ && s_[p] == '\\' && s_[p + 1] == 'u') ? rawrec_hex4(s_, n_, p + 2) : -1;
      if (lo < 0xDC00 || lo > 0xDFFF) return 0;  // a lone leading surrogate
      p += 6;
    }
    return p;
  }

  // A string token at p_ (its opening quote); `escaped` is set when it holds an escape.
  bool string(bool& escaped) {
    std::size_t p = p_ + 1;
    // 64 bytes at a time: the escapes of a block are stepped over within its
    // mask, so a text full of them is not loaded again after each.
    while (n_ - p >= 64) {
      std::uint64_t mask = rawrec_stop_mask64(s_ + p);
      std::size_t next = p + 64;
      while (mask != 0) {
        const std::size_t at = p + static_cast<std::size_t>(__builtin_ctzll(mask));
        const char c = s_[at];
        if (c == '"') {
          p_ = at + 1;
          return true;
        }
        if (c != '\\') return false;  // a control character
        escaped = true;
        const std::size_t after = escape_end(at);
        if (after == 0) return false;
        if (after >= p + 64) {
          next = after;
          break;
        }
        mask &= ~std::uint64_t{0} << (after - p);
      }
      p = next;
    }
    for (;;) {
      p = rawrec_string_stop(s_, n_, p);
      if (p >= n_) return false;
      const char c = s_[p];
      if (c == '"') {
        p_ = p + 1;
        return true;
      }
      if (c != '\\') return false;  // a control character
      escaped = true;
      p = escape_end(p);
      if (p == 0) return false;
    }
  }

  bool literal(std::string_view word) {
    if (n_ - p_ < word.size() || std::memcmp(s_ + p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool scalar(char c) {
    switch (c) {
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // The reader's number grammar; a number that reads as binary64 infinity fails.
  bool number() {
    const std::size_t start = p_;
    std::size_t p = p_;
    if (p < n_ && s_[p] == '-') ++p;
    if (p >= n_ || !rawrec_is_digit(s_[p])) return false;
    long int_digits = 0;  // digits before the point when the integer part is not 0
    if (s_[p] == '0') {
      ++p;
      if (p < n_ && rawrec_is_digit(s_[p])) return false;  // a leading zero
    } else {
      const std::size_t from = p;
      while (p < n_ && rawrec_is_digit(s_[p])) ++p;
      int_digits = static_cast<long>(p - from);
    }
    bool real = int_digits > 19;  // may overflow 64 bits: read as floating point
    long lead_zeros = 0;
    bool nonzero_fraction = false;
    if (p < n_ && s_[p] == '.') {
      real = true;
      ++p;
      if (p >= n_ || !rawrec_is_digit(s_[p])) return false;
      while (p < n_ && rawrec_is_digit(s_[p])) {
        if (!nonzero_fraction) {
          if (s_[p] == '0') {
            ++lead_zeros;
          } else {
            nonzero_fraction = true;
          }
        }
        ++p;
      }
    }
    long exponent = 0;
    bool exponent_capped = false;
    if (p < n_ && (s_[p] == 'e' || s_[p] == 'E')) {
      real = true;
      ++p;
      bool negative = false;
      if (p < n_ && (s_[p] == '+' || s_[p] == '-')) negative = s_[p++] == '-';
      if (p >= n_ || !rawrec_is_digit(s_[p])) return false;
      while (p < n_ && rawrec_is_digit(s_[p])) {
        if (exponent < 1000000) {
          exponent = exponent * 10 + (s_[p] - '0');
        } else {
          exponent_capped = true;
        }
        ++p;
      }
      if (exponent >= 1000000) exponent_capped = true;
      if (negative) exponent = -exponent;
    }
    p_ = p;
    if (!real) return true;
    // Below 10^300 a number is finite; only larger ones (and absurd
    // exponents) are converted to see whether they overflow.
    const long scale = int_digits > 0 ? int_digits - 1 + exponent : (nonzero_fraction ? -(lead_zeros + 1) + exponent : -1);
    if (scale < 300 && !exponent_capped) return true;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(s_ + start, s_ + p, d);
    if (ec == std::errc::result_out_of_range) return scale < 0;
    return ec == std::errc() && ptr == s_ + p;
  }

  const char* s_;
  std::size_t n_;
  std::size_t p_;
  std::uint64_t object_bits_[2] = {0, 0};  // per open container below the start: 1 for an object
  std::uint64_t seen_bits_[2] = {0, 0};    // per open object: "__proto__" seen in it
  bool proto_twice_ = false;
};

static_assert(json::kMaxDepth <= 128, "the scan keeps 128 levels of open containers");

}  // namespace

namespace detail {

bool scan_json_value(std::string_view text, std::size_t& pos, int depth, int max_depth, bool* proto_twice) {
  if (max_depth - depth > 128) max_depth = depth + 128;  // the scan's stack holds 128 levels
  if (proto_twice != nullptr) {
    RawScan<true> scan(text, pos);
    if (!scan.value(depth, max_depth)) return false;
    pos = scan.pos();
    *proto_twice = scan.proto_twice();
    return true;
  }
  RawScan<false> scan(text, pos);
  if (!scan.value(depth, max_depth)) return false;
  pos = scan.pos();
  return true;
}

bool whole_text_is_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

}  // namespace detail

JsonCheck check_json_text(std::string_view text, int max_depth) {
  if (!detail::whole_text_is_utf8(text)) return {};
  std::size_t pos = 0;
  bool twice = false;
  if (!detail::scan_json_value(text, pos, 0, max_depth, &twice)) return {};
  while (pos < text.size() && rawrec_is_ws(text[pos])) ++pos;
  if (pos != text.size()) return {};
  return JsonCheck{.valid = true, .proto_twice = twice};
}

bool has_duplicate_proto_key(std::string_view text) {
  const JsonCheck c = check_json_text(text, json::kMaxDepth);
  return c.valid && c.proto_twice;
}

bool may_name_proto(std::string_view t) {
  const char* p = t.data();
  const char* const end = p + t.size();
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i letter_u = _mm_set1_epi8('u');
  const __m128i underscore = _mm_set1_epi8('_');
  // The pairs starting at the sixteen bytes from p (a second load one byte on).
  for (; end - p > 16; p += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(first, backslash), _mm_cmpeq_epi8(second, letter_u));
    if (_mm_movemask_epi8(escape) != 0) return true;
    auto unders = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, underscore), _mm_cmpeq_epi8(second, underscore))));
    for (; unders != 0; unders &= unders - 1) {
      const char* const at = p + __builtin_ctz(unders);
      if (std::string_view(at, static_cast<std::size_t>(end - at)).starts_with(kProtoKey)) return true;
    }
  }
#endif
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  return rest.find(kProtoKey) != std::string_view::npos || rest.find("\\u") != std::string_view::npos;
}

std::optional<std::string> reencode_json(std::string_view text, int max_depth) {
  json::Arena arena;
  json::Reader reader(text, arena);
  json::Value value;
  if (!reader.read_value_into(value, 0, max_depth)) return std::nullopt;
  reader.skip_ws();
  if (!reader.at_end()) return std::nullopt;
  try {
    return json::compact(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace detail {

RawRecord record_from_scanned(std::string text, bool proto_twice) {
  if (!proto_twice) return RawRecord{std::move(text)};
  auto again = reencode_json(text, json::kMaxDepth);
  if (!again) return RawRecord{std::move(text)};
  again->shrink_to_fit();
  return RawRecord{std::move(*again)};
}

}  // namespace detail

RawRecord RawRecord::from_wire(std::string text) {
  if (!may_name_proto(text) || !has_duplicate_proto_key(text)) return RawRecord{std::move(text)};
  auto again = reencode_json(text, json::kMaxDepth);
  if (!again) return RawRecord{std::move(text)};
  again->shrink_to_fit();
  return RawRecord{std::move(*again)};
}

}  // namespace protocol
