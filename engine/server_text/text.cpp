#include "engine/server_text/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "engine/enginelog/escape.hpp"

namespace server {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
  });
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
  if (n == 0) return std::string(text);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string log_quoted(std::string_view text) { return enginelog::quoted(text); }

std::string log_escaped(std::string_view text) { return enginelog::escaped(text); }

std::string log_value(std::string_view text) { return enginelog::value(text); }

std::optional<std::string> first_present(std::optional<std::string> a, std::optional<std::string> b,
                                         std::optional<std::string> c, bool skip_c) {
  if (a) return a;
  if (b) return b;
  if (skip_c) return std::nullopt;
  return c;
}

std::string letters_or_dash(const json::Object* object, std::string_view key) {
  if (object != nullptr) {
    if (const auto* v = object->if_contains(key); v != nullptr && v->is_string()) {
      const std::string_view s = v->get_string();
      if (is_ascii_letters(s)) return std::string(s);
    }
  }
  return "-";
}

}  // namespace server
