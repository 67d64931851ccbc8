// The line and number reading that the fleet's parsers share: ASCII white
// space, tokens, unsigned numbers with an optional leading "+", and lines
// split at line feeds with a carriage return before the feed removed.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fleet::text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline std::string_view trim_front(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

inline std::string_view trim(std::string_view s) {
  s = trim_front(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The next white-space separated token of `s`, consumed from it.
inline std::string_view next_token(std::string_view& s) {
  s = trim_front(s);
  std::size_t end = 0;
  while (end < s.size() && !is_space(s[end])) ++end;
  const std::string_view token = s.substr(0, end);
  s.remove_prefix(end);
  return token;
}

// The whole token as an unsigned number in `base` (10 or 16), with an
// optional leading "+"; none for anything else or a value that does not fit.
template <class T = std::uint32_t>
std::optional<T> parse_unsigned(std::string_view token, int base = 10) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  const char c = token.front();
  const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  if (!digit) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Calls `fn` with each line of `text`; a final empty line is no line.
template <class F>
void each_line(std::string_view text, F&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    at = end + 1;
  }
}

}  // namespace fleet::text
