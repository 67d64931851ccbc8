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
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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
    put(comma_ ? std::string_view(",\"") : std::string_view("\"")) && escaped(k) && put("\":");
    comma_ = false;
  }

  void string(std::string_view s) {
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
  bool put(std::string_view bytes) {
    if (ok_ && !detail::put(sink_, bytes)) ok_ = false;
    return ok_;
  }
  bool escaped(std::string_view text) {
    if (ok_ && !detail::put_escaped(sink_, text)) ok_ = false;
    return ok_;
  }
  bool separate() { return !comma_ || put(","); }

  // `token` is the opening bracket with a comma before it.
  void open(std::string_view token) {
    put(comma_ ? token : token.substr(1));
    comma_ = false;
  }
  void close(std::string_view token) {
    put(token);
    comma_ = true;
  }
  void scalar(std::string_view text) {
    separate() && put(text);
    comma_ = true;
  }
  template <class Int>
  void integer(Int n) {
    char buf[24];
    char* first = buf;
    if (comma_) *first++ = ',';
    const auto end = std::to_chars(first, buf + sizeof buf, n).ptr;
    put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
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
    // Most keys are short and need no escape: one write for the line break,
    // the indentation and the key.
    if (!open_.empty() && k.size() <= kShort && 2 * open_.size() <= kShort && clean(k)) {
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
    next_line();
    put("\"") && escaped(k) && put("\": ");
  }

  void string(std::string_view s) {
    element();
    if (s.size() <= kShort && clean(s)) {
      char buf[kShort + 2];
      buf[0] = '"';
      std::memcpy(buf + 1, s.data(), s.size());
      buf[s.size() + 1] = '"';
      put(std::string_view(buf, s.size() + 2));
      return;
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
    if (ok_ && !detail::put(sink_, bytes)) ok_ = false;
    return ok_;
  }
  bool escaped(std::string_view text) {
    if (ok_ && !detail::put_escaped(sink_, text)) ok_ = false;
    return ok_;
  }
  static constexpr std::size_t kShort = 120;
  // True when `s` needs no escape.
  static bool clean(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (detail::may_need_escape(w)) break;
    }
    for (; i < s.size(); ++i)
      if (detail::kEscape[static_cast<unsigned char>(s[i])] != 0) return false;
    return true;
  }
  // A line break and the indentation of the current level, in one write.
  void newline_indent(std::size_t level) {
    static constexpr std::string_view kSpaces =
        "\n                                                                "
        "                                                                ";
    std::size_t width = 2 * level;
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
    const bool had_items = open_.back();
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
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    scalar(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  S& sink_;                 // not owned; outlives the writer
  std::vector<bool> open_;  // per open container: whether it holds a member or element yet
  bool after_key_ = false;  // a key was written; its value goes on the same line
  bool ok_ = true;          // false once the sink refused bytes
};

// `v` in the pretty form.
std::string pretty(const Value& v);

}  // namespace json
