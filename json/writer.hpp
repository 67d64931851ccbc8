// The byte-exact JSON writer: compact output in the caller's order, with the
// system's one string form and one number form, written straight into a sink.
//
// Contract: the sink outlives the writer. The caller issues a well-formed token
// sequence (a key before each object member, balanced begin/end); the writer
// places the commas and colons itself and checks nothing else. It never fails
// on its own; when the sink refuses bytes, writing stops and status() says so.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/value.hpp"

namespace json {

// A sink takes bytes through `write(std::string_view)`, which returns one of:
//   void         - it takes every byte, always;
//   bool         - false when it refused the bytes;
//   std::size_t  - the count of bytes taken; a short count is a refusal.
// The writer calls it once per token or unescaped run, never per character.
template <class S>
concept Sink = requires(S& s, std::string_view bytes) { s.write(bytes); };

// Why writing stopped: only a sink's refusal ends a write early.
struct WriteError {
  std::string description;
};

// Appends to a string owned by the caller; never refuses.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  void write(std::string_view bytes) { out_->append(bytes); }

 private:
  std::string* out_;  // not owned
};

// A sink that lends its buffer: `ensure(n)` gives room for at least n bytes
// at the write position and `advance(k)` (k at most that n) keeps the first k
// of them. Writer and PrettyWriter write their tokens in place into such a
// sink; it takes every byte, so a write into it never stops early.
template <class S>
concept BufferSink = Sink<S> && requires(S& s, std::size_t n) {
  { s.ensure(n) } -> std::same_as<char*>;
  s.advance(n);
};

// Appends to a string owned by the caller, sized ahead by `expected` bytes;
// the caller leaves the string alone until finish() or the destructor. Never
// refuses. For large texts of many small tokens: no call per token. When the
// expected bytes run out, the rest goes into blocks of the sink's own, which
// finish() appends to the string in one copy: a text of many megabytes is
// never moved while it grows, and the string ends at its exact size.
class StringBufferSink {
 public:
  StringBufferSink(std::string& out, std::size_t expected) : out_(&out) {
    const std::size_t base = out.size();
    // The new bytes are written before they are read, or cut off by finish();
    // the string may come out longer than asked, and all of it is room.
    out.resize_and_overwrite(base + std::max<std::size_t>(expected, 256), [](char*, std::size_t n) { return n; });
    cur_ = out.data() + base;
    end_ = out.data() + out.size();
  }
  StringBufferSink(const StringBufferSink&) = delete;
  StringBufferSink& operator=(const StringBufferSink&) = delete;
  ~StringBufferSink() { finish(); }

  void write(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(ensure(bytes.size()), bytes.data(), bytes.size());
    cur_ += bytes.size();
  }
  char* ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) next_block(n);
    return cur_;
  }
  void advance(std::size_t n) { cur_ += n; }

  // Cuts the string to the bytes written; nothing may be written after.
  void finish() {
    if (out_ == nullptr) return;
    if (blocks_.empty()) {
      out_->resize(static_cast<std::size_t>(cur_ - out_->data()));
    } else {
      blocks_.back().used = static_cast<std::size_t>(cur_ - blocks_.back().bytes.get());
      std::size_t total = in_string_;
      for (const Block& b : blocks_) total += b.used;
      out_->resize(in_string_);
      // libstdc++ 12 hands the operation the grown capacity, not `total`.
      out_->resize_and_overwrite(total, [this, total](char* p, std::size_t) {
        p += in_string_;
        for (const Block& b : blocks_) {
          std::memcpy(p, b.bytes.get(), b.used);
          p += b.used;
        }
        return total;
      });
      blocks_.clear();
    }
    out_ = nullptr;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };
  static constexpr std::size_t kMinBlock = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

  // Ends the current run of bytes and starts a block with room for `n`:
  // twice the run before it, from 64 KiB up to 1 MiB, or n when more.
  void next_block(std::size_t n) {
    std::size_t before;
    if (blocks_.empty()) {
      in_string_ = static_cast<std::size_t>(cur_ - out_->data());
      before = out_->size();
    } else {
      Block& last = blocks_.back();
      last.used = static_cast<std::size_t>(cur_ - last.bytes.get());
      before = static_cast<std::size_t>(end_ - last.bytes.get());
    }
    const std::size_t size = std::max(n, std::clamp(2 * before, kMinBlock, kMaxBlock));
    Block& block = blocks_.emplace_back(Block{std::make_unique_for_overwrite<char[]>(size), 0});
    cur_ = block.bytes.get();
    end_ = cur_ + size;
  }

  std::string* out_;         // not owned; null once finished
  char* cur_ = nullptr;      // the write position, in out_ or in the last block
  char* end_ = nullptr;      // the end of the room there
  std::size_t in_string_ = 0;  // bytes of out_ written before the first block
  std::vector<Block> blocks_;  // the bytes after out_'s, in order
};

namespace detail {

// For each byte: 0 when it is copied as it stands, else the letter written after
// the backslash ('u' for the \u00XX form).
inline constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <Sink S>
bool put(S& sink, std::string_view bytes) {
  using R = decltype(sink.write(bytes));
  if constexpr (std::is_void_v<R>) {
    sink.write(bytes);
    return true;
  } else if constexpr (std::same_as<std::remove_cvref_t<R>, bool>) {
    return sink.write(bytes);
  } else {
    return static_cast<std::size_t>(sink.write(bytes)) == bytes.size();
  }
}

// True when one of the 8 bytes of `w` may need an escape (a byte below 0x20, a
// quotation mark or a backslash). Never false when one does; it serves only to
// skip clean words, the table decides each byte.
constexpr bool may_need_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((below_space | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh) != 0;
}

// True when `s` needs no escape.
inline bool clean(std::string_view s) {
#if defined(__SSE2__)
  if (s.size() >= 16) {
    // Sixteen bytes at a time; the last block overlaps the one before.
    const auto special = [](const char* q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
      const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      return _mm_movemask_epi8(_mm_or_si128(control, marks)) != 0;
    };
    const char* p = s.data();
    const char* const end = p + s.size();
    for (; end - p >= 16; p += 16)
      if (special(p)) return false;
    return p == end || !special(end - 16);
  }
#endif
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (may_need_escape(w)) break;
  }
  if (i == s.size()) return true;
  if (s.size() >= 8 && i + 8 > s.size()) {
    // The rest in one word that overlaps the part already checked.
    std::uint64_t w;
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    if (!may_need_escape(w)) return true;
  }
  for (; i < s.size(); ++i)
    if (kEscape[static_cast<unsigned char>(s[i])] != 0) return false;
  return true;
}

// Copies `s` to `p` and gives the end of the copy; an empty view may have no data.
inline char* copy(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The escaped content of a string, without its quotation marks.
template <Sink S>
bool put_escaped(S& sink, std::string_view text) {
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    // Long texts (event payloads) are mostly clean: step over them a word at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (may_need_escape(w)) break;
      p += 8;
    }
    if (p == end) break;
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    if (p != run && !put(sink, std::string_view(run, static_cast<std::size_t>(p - run)))) return false;
    char esc[6] = {'\\', e, '0', '0', 0, 0};
    std::size_t len = 2;
    if (e == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(*p);
      esc[4] = kHex[byte >> 4];
      esc[5] = kHex[byte & 0xf];
      len = 6;
    }
    if (!put(sink, std::string_view(esc, len))) return false;
    run = p + 1;
  }
  return run == end || put(sink, std::string_view(run, static_cast<std::size_t>(end - run)));
}

// "00" to "99", two bytes per value.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Exactly eight digits of `v` (below 10^8), leading zeros included.
inline char* eight_digits(char* p, std::uint32_t v) {
  const std::uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(p, &kDigitPairs[2 * (hi / 100)], 2);
  std::memcpy(p + 2, &kDigitPairs[2 * (hi % 100)], 2);
  std::memcpy(p + 4, &kDigitPairs[2 * (lo / 100)], 2);
  std::memcpy(p + 6, &kDigitPairs[2 * (lo % 100)], 2);
  return p + 8;
}

// The decimal digits of `n` at `p` (room for 20), as std::to_chars writes
// them; long numbers (fingerprints) go eight digits at a time in 32 bits.
inline char* unsigned_digits(char* p, std::uint64_t n) {
  constexpr std::uint64_t k8 = 100000000, k16 = k8 * k8;
  if (n < k8) return std::to_chars(p, p + 8, static_cast<std::uint32_t>(n)).ptr;
  if (n < k16) {
    p = std::to_chars(p, p + 8, static_cast<std::uint32_t>(n / k8)).ptr;
    return eight_digits(p, static_cast<std::uint32_t>(n % k8));
  }
  p = std::to_chars(p, p + 4, static_cast<std::uint32_t>(n / k16)).ptr;
  const std::uint64_t rest = n % k16;
  p = eight_digits(p, static_cast<std::uint32_t>(rest / k8));
  return eight_digits(p, static_cast<std::uint32_t>(rest % k8));
}

inline char* integer_digits(char* p, std::uint64_t n) { return unsigned_digits(p, n); }
inline char* integer_digits(char* p, std::int64_t n) {
  if (n >= 0) return unsigned_digits(p, static_cast<std::uint64_t>(n));
  *p++ = '-';
  return unsigned_digits(p, ~static_cast<std::uint64_t>(n) + 1);
}

}  // namespace detail

// Writes `text` as a quoted JSON string: quotation mark and backslash escaped,
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r,
// other bytes below 0x20 as \u00xx (lower-case hex), every other byte (solidus,
// DEL, UTF-8 sequences) as it stands. False when the sink refused bytes.
template <Sink S>
bool write_quoted(S& sink, std::string_view text) {
  return detail::put(sink, "\"") && detail::put_escaped(sink, text) && detail::put(sink, "\"");
}

// `text` as a quoted JSON string.
std::string quote(std::string_view text);

// A number's text, held inline.
struct NumberText {
  char data[32];
  std::uint8_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// The shortest text that reads back as `d`, always with a fraction or an
// exponent: 1.0, 2.5, 0.001234, 1000000000000000.0, 1e16, 1.234e33, 1e-7, -0.0.
// A value that is not finite gives "null".
NumberText format_double(double d);

template <Sink S>
class Writer {
 public:
  explicit Writer(S& sink) : sink_(sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object() { open(",{"); }
  void end_object() { close("}"); }
  void begin_array() { open(",["); }
  void end_array() { close("]"); }

  // The key of the next object member.
  void key(std::string_view k) {
    if constexpr (BufferSink<S>) {
      if (detail::clean(k)) {
        char* const start = sink_.ensure(k.size() + 4);
        char* p = start;
        if (comma_) *p++ = ',';
        *p++ = '"';
        p = detail::copy(p, k);
        p[0] = '"';
        p[1] = ':';
        sink_.advance(static_cast<std::size_t>(p + 2 - start));
        comma_ = false;
        return;
      }
    }
    put(comma_ ? std::string_view(",\"") : std::string_view("\"")) && escaped(k) && put("\":");
    comma_ = false;
  }

  void string(std::string_view s) {
    if constexpr (BufferSink<S>) {
      if (detail::clean(s)) {
        char* const start = sink_.ensure(s.size() + 3);
        char* p = start;
        if (comma_) *p++ = ',';
        *p++ = '"';
        p = detail::copy(p, s);
        *p++ = '"';
        sink_.advance(static_cast<std::size_t>(p - start));
        comma_ = true;
        return;
      }
    }
    separate() && put("\"") && escaped(s) && put("\"");
    comma_ = true;
  }
  void u64(std::uint64_t u) { integer(u); }
  void i64(std::int64_t i) { integer(i); }
  // Not finite: null.
  void f64(double d) { scalar(format_double(d).view()); }
  void boolean(bool b) { scalar(b ? std::string_view("true") : std::string_view("false")); }
  void null() { scalar("null"); }
  // A JSON text copied unchanged, as one value; the caller vouches for it.
  void raw(std::string_view json_text) { scalar(json_text); }

  // A whole value tree: object members in their stored order, numbers kept in
  // their own kind. Recurses once per nesting level; the values the system
  // holds come from readers that limit nesting to 127 levels.
  void value(const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        null();
        return;
      case boost::json::kind::bool_:
        boolean(v.get_bool());
        return;
      case boost::json::kind::int64:
        i64(v.get_int64());
        return;
      case boost::json::kind::uint64:
        u64(v.get_uint64());
        return;
      case boost::json::kind::double_:
        f64(v.get_double());
        return;
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        string(std::string_view(s.data(), s.size()));
        return;
      }
      case boost::json::kind::array:
        begin_array();
        for (const Value& item : v.get_array()) {
          if (!ok_) return;
          value(item);
        }
        end_array();
        return;
      case boost::json::kind::object:
        begin_object();
        for (const auto& member : v.get_object()) {
          if (!ok_) return;
          const auto k = member.key();
          key(std::string_view(k.data(), k.size()));
          value(member.value());
        }
        end_object();
        return;
    }
  }

  // False once the sink has refused bytes; nothing more is written after that.
  bool ok() const { return ok_; }
  std::expected<void, WriteError> status() const {
    if (ok_) return {};
    return std::unexpected(WriteError{"the output refused bytes"});
  }

 private:
  // A lending sink takes every byte: its tokens go in place, ok_ stays true.
  bool put(std::string_view bytes) {
    if constexpr (BufferSink<S>) {
      detail::copy(sink_.ensure(bytes.size()), bytes);
      sink_.advance(bytes.size());
      return true;
    } else {
      if (ok_ && !detail::put(sink_, bytes)) ok_ = false;
      return ok_;
    }
  }
  bool escaped(std::string_view text) {
    if (ok_ && !detail::put_escaped(sink_, text)) ok_ = false;
    return ok_;
  }
  bool separate() { return !comma_ || put(","); }

  // `token` is the opening bracket with a comma before it.
  void open(std::string_view token) {
    if constexpr (BufferSink<S>) {
      char* const p = sink_.ensure(2);
      if (comma_) *p = ',';
      p[comma_ ? 1 : 0] = token[1];
      sink_.advance(comma_ ? 2 : 1);
    } else {
      put(comma_ ? token : token.substr(1));
    }
    comma_ = false;
  }
  void close(std::string_view token) {
    put(token);
    comma_ = true;
  }
  void scalar(std::string_view text) {
    if constexpr (BufferSink<S>) {
      char* const start = sink_.ensure(text.size() + 1);
      char* p = start;
      if (comma_) *p++ = ',';
      p = detail::copy(p, text);
      sink_.advance(static_cast<std::size_t>(p - start));
    } else {
      separate() && put(text);
    }
    comma_ = true;
  }
  template <class Int>
  void integer(Int n) {
    if constexpr (BufferSink<S>) {
      // A comma and at most 20 characters.
      char* const start = sink_.ensure(24);
      char* p = start;
      if (comma_) *p++ = ',';
      p = detail::integer_digits(p, n);
      sink_.advance(static_cast<std::size_t>(p - start));
    } else {
      char buf[24];
      char* first = buf;
      if (comma_) *first++ = ',';
      const auto end = std::to_chars(first, buf + sizeof buf, n).ptr;
      put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }
    comma_ = true;
  }

  S& sink_;            // not owned; outlives the writer
  bool comma_ = false;  // a value ended last, so the next member or element needs a comma
  bool ok_ = true;      // false once the sink refused bytes
};


// The two-space pretty form of the same token stream: each object member and
// each array element on a line of its own, indented by two spaces per level,
// ": " between key and value, empty containers as {} and [], and no newline
// after the last closing bracket. Strings and numbers are written as Writer
// writes them. Same contract as Writer.
template <Sink S>
class PrettyWriter {
 public:
  explicit PrettyWriter(S& sink) : sink_(sink) {}
  PrettyWriter(const PrettyWriter&) = delete;
  PrettyWriter& operator=(const PrettyWriter&) = delete;

  void begin_object() { open("{"); }
  void end_object() { close("}"); }
  void begin_array() { open("["); }
  void end_array() { close("]"); }

  void key(std::string_view k) {
    after_key_ = true;
    if constexpr (BufferSink<S>) {
      if (!open_.empty() && detail::clean(k)) {
        const std::size_t indent = 2 * open_.size();
        char* const start = sink_.ensure(indent + k.size() + 6 + kBlanks.size());
        char* p = start;
        if (open_.back()) *p++ = ',';
        open_.back() = true;
        *p++ = '\n';
        p = blanks(p, indent);
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        std::memcpy(p, "\": ", 3);
        sink_.advance(static_cast<std::size_t>(p + 3 - start));
        return;
      }
    } else {
      // Most keys are short and need no escape: one write for the line break,
      // the indentation and the key.
      if (!open_.empty() && k.size() <= kShort && 2 * open_.size() <= kShort && detail::clean(k)) {
        char buf[3 * kShort + 8];
        char* p = buf;
        if (open_.back()) *p++ = ',';
        open_.back() = true;
        *p++ = '\n';
        std::memset(p, ' ', 2 * open_.size());
        p += 2 * open_.size();
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        std::memcpy(p, "\": ", 3);
        p += 3;
        put(std::string_view(buf, static_cast<std::size_t>(p - buf)));
        return;
      }
    }
    next_line();
    put("\"") && escaped(k) && put("\": ");
  }

  void string(std::string_view s) {
    element();
    if constexpr (BufferSink<S>) {
      if (detail::clean(s)) {
        char* const p = sink_.ensure(s.size() + 2);
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        sink_.advance(s.size() + 2);
        return;
      }
    } else {
      if (s.size() <= kShort && detail::clean(s)) {
        char buf[kShort + 2];
        buf[0] = '"';
        std::memcpy(buf + 1, s.data(), s.size());
        buf[s.size() + 1] = '"';
        put(std::string_view(buf, s.size() + 2));
        return;
      }
    }
    put("\"") && escaped(s) && put("\"");
  }
  void u64(std::uint64_t u) { integer(u); }
  void i64(std::int64_t i) { integer(i); }
  void f64(double d) { scalar(format_double(d).view()); }
  void boolean(bool b) { scalar(b ? std::string_view("true") : std::string_view("false")); }
  void null() { scalar("null"); }
  void raw(std::string_view json_text) { scalar(json_text); }

  // A whole value tree, as Writer::value.
  void value(const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        null();
        return;
      case boost::json::kind::bool_:
        boolean(v.get_bool());
        return;
      case boost::json::kind::int64:
        i64(v.get_int64());
        return;
      case boost::json::kind::uint64:
        u64(v.get_uint64());
        return;
      case boost::json::kind::double_:
        f64(v.get_double());
        return;
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        string(std::string_view(s.data(), s.size()));
        return;
      }
      case boost::json::kind::array:
        begin_array();
        for (const Value& item : v.get_array()) {
          if (!ok_) return;
          value(item);
        }
        end_array();
        return;
      case boost::json::kind::object:
        begin_object();
        for (const auto& member : v.get_object()) {
          if (!ok_) return;
          const auto k = member.key();
          key(std::string_view(k.data(), k.size()));
          value(member.value());
        }
        end_object();
        return;
    }
  }

  bool ok() const { return ok_; }
  std::expected<void, WriteError> status() const {
    if (ok_) return {};
    return std::unexpected(WriteError{"the output refused bytes"});
  }

 private:
  bool put(std::string_view bytes) {
    if constexpr (BufferSink<S>) {
      std::memcpy(sink_.ensure(bytes.size()), bytes.data(), bytes.size());
      sink_.advance(bytes.size());
      return true;
    } else {
      if (ok_ && !detail::put(sink_, bytes)) ok_ = false;
      return ok_;
    }
  }
  bool escaped(std::string_view text) {
    if (ok_ && !detail::put_escaped(sink_, text)) ok_ = false;
    return ok_;
  }
  static constexpr std::size_t kShort = 120;
  static constexpr std::array<char, 32> kBlanks = [] {
    std::array<char, 32> a{};
    a.fill(' ');
    return a;
  }();
  // Writes `n` spaces at `p` in whole blocks of 32 (the room after them must
  // hold a block) and gives the end of the n.
  static char* blanks(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += kBlanks.size()) std::memcpy(p + i, kBlanks.data(), kBlanks.size());
    return p + n;
  }
  // A line break and the indentation of the current level, in one write.
  void newline_indent(std::size_t level) {
    std::size_t width = 2 * level;
    if constexpr (BufferSink<S>) {
      char* const p = sink_.ensure(width + 1 + kBlanks.size());
      *p = '\n';
      blanks(p + 1, width);
      sink_.advance(width + 1);
      return;
    }
    static constexpr std::string_view kSpaces =
        "\n                                                                "
        "                                                                ";
    const std::size_t chunk = kSpaces.size() - 1;
    if (width <= chunk) {
      put(kSpaces.substr(0, width + 1));
      return;
    }
    put(kSpaces);
    width -= chunk;
    while (width > 0 && ok_) {
      const std::size_t n = std::min(width, chunk);
      put(kSpaces.substr(1, n));
      width -= n;
    }
  }
  // Starts a member or element of the innermost container on its own line.
  void next_line() {
    if (open_.empty()) return;
    if (open_.back()) put(",");
    open_.back() = true;
    newline_indent(open_.size());
  }
  // Before a value: after a key it follows on the same line.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    next_line();
  }
  void open(std::string_view token) {
    element();
    put(token);
    open_.push_back(false);
  }
  void close(std::string_view token) {
    const bool had_items = open_.back() != 0;
    open_.pop_back();
    if (had_items) newline_indent(open_.size());
    put(token);
  }
  void scalar(std::string_view text) {
    element();
    put(text);
  }
  template <class Int>
  void integer(Int n) {
    element();
    if constexpr (BufferSink<S>) {
      char* const p = sink_.ensure(24);
      sink_.advance(static_cast<std::size_t>(detail::integer_digits(p, n) - p));
    } else {
      char buf[24];
      const char* const end = detail::integer_digits(buf, n);
      put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }
  }

  S& sink_;                 // not owned; outlives the writer
  std::vector<std::uint8_t> open_;  // per open container: whether it holds a member or element yet
  bool after_key_ = false;  // a key was written; its value goes on the same line
  bool ok_ = true;          // false once the sink refused bytes
};

// `v` in the pretty form.
std::string pretty(const Value& v);
// `v` in the compact form: no whitespace between tokens.
std::string compact(const Value& v);

}  // namespace json
