#include "app/context/glob.hpp"

#include <cstdint>
#include <cstring>

namespace app_context {

namespace {

// Characters are Unicode code points of UTF-8 text; a byte that begins no
// valid sequence stands for itself, as a value no code point takes, so "?"
// still takes it as one character and only the same byte matches it.
constexpr char32_t kRawByte = 0x110000;

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1f) : length == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      ok = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
               (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)) {
      ok = false;
    }
    if (!ok) {
      out.push_back(kRawByte + b0);
      i += 1;
    } else {
      out.push_back(cp);
      i += length;
    }
  }
  return out;
}

// Compiled tokens: "*", "?", "=" + one character, or a class "[" (or "!"
// when negated) followed by ranges, each two characters; characters are
// stored as four raw bytes.
void put(std::string& token, char32_t c) {
  char bytes[sizeof c];
  std::memcpy(bytes, &c, sizeof c);
  token.append(bytes, sizeof c);
}

char32_t get(const std::string& token, std::size_t at) {
  char32_t c;
  std::memcpy(&c, token.data() + at, sizeof c);
  return c;
}

bool token_matches(const std::string& token, char32_t c) {
  switch (token[0]) {
    case '?':
      return true;
    case '=':
      return get(token, 1) == c;
    default: {
      bool inside = false;
      for (std::size_t at = 1; at + 2 * sizeof(char32_t) <= token.size(); at += 2 * sizeof(char32_t)) {
        if (c >= get(token, at) && c <= get(token, at + sizeof(char32_t))) {
          inside = true;
          break;
        }
      }
      return token[0] == '[' ? inside : !inside;
    }
  }
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  const std::vector<char32_t> chars = decode(pattern);
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'*') {
      // A run of stars matches what one does.
      if (glob.tokens_.empty() || glob.tokens_.back() != "*") glob.tokens_.emplace_back("*");
      ++i;
    } else if (c == U'?') {
      glob.tokens_.emplace_back("?");
      ++i;
    } else if (c == U'[') {
      std::size_t at = i + 1;
      std::string token = "[";
      if (at < chars.size() && (chars[at] == U'!' || chars[at] == U'^')) {
        token = "!";
        ++at;
      }
      // A "]" right after the opening (and its negation) is a member, not the end.
      bool first = true;
      bool closed = false;
      while (at < chars.size()) {
        char32_t lo = chars[at];
        if (lo == U']' && !first) {
          closed = true;
          ++at;
          break;
        }
        first = false;
        if (lo == U'\\' && at + 1 < chars.size()) lo = chars[++at];
        char32_t hi = lo;
        if (at + 2 < chars.size() && chars[at + 1] == U'-' && chars[at + 2] != U']') {
          hi = chars[at + 2];
          if (hi == U'\\' && at + 3 < chars.size()) {
            hi = chars[at + 3];
            ++at;
          }
          at += 2;
        }
        if (hi < lo) return std::unexpected("glob pattern " + glob.pattern_ + ": reversed range in a character class");
        put(token, lo);
        put(token, hi);
        ++at;
      }
      if (!closed) return std::unexpected("glob pattern " + glob.pattern_ + ": unclosed character class");
      glob.tokens_.push_back(std::move(token));
      i = at;
    } else {
      // A backslash takes the next character as itself; a trailing one is itself.
      char32_t literal = c;
      if (c == U'\\' && i + 1 < chars.size()) literal = chars[++i];
      std::string token = "=";
      put(token, literal);
      glob.tokens_.push_back(std::move(token));
      ++i;
    }
  }
  return glob;
}

bool Glob::matches(std::string_view text) const {
  const std::vector<char32_t> chars = decode(text);
  // Greedy match, going back to the last star on a mismatch: each
  // non-star token takes exactly one character, so this is exact.
  std::size_t t = 0, c = 0;
  std::size_t star = tokens_.size(), resume = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t] == "*") {
      star = t++;
      resume = c;
    } else if (t < tokens_.size() && token_matches(tokens_[t], chars[c])) {
      ++t;
      ++c;
    } else if (star != tokens_.size()) {
      t = star + 1;
      c = ++resume;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t] == "*") ++t;
  return t == tokens_.size();
}

}  // namespace app_context
