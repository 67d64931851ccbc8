// The engine's start-up knobs read from the environment that other modules
// read too (the role, the build flavour, the debug switch). Each call reads
// the environment now through the product-prefixed lookup; nothing is cached.
// Header-only, so the modules below the start-up can use it without linking it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "names/names.hpp"

namespace engine {

// Bare names (without the product prefix) of the start-up variables.
inline constexpr std::string_view kDebugVar = "CORRALD_DEBUG";
inline constexpr std::string_view kTokenFileVar = "CORRALD_TOKEN_FILE";
inline constexpr std::string_view kTokenVar = "CORRALD_TOKEN";
inline constexpr std::string_view kRoleVar = "CORRALD_ROLE";
inline constexpr std::string_view kFlavorVar = "CORRALD_FLAVOR";
inline constexpr std::string_view kCacheDirVar = "CORRALD_CACHE_DIR";
inline constexpr std::string_view kClaudeMarkVar = "CORRALD_CLAUDE_MARK";

namespace detail {

// Length of the Unicode white-space character (Unicode's White_Space set) that
// `s` begins with, when it begins with one at `from_end` false, or ends with
// one at `from_end` true; 0 when there is none.
inline std::size_t space_length(std::string_view s, bool from_end) {
  if (s.empty()) return 0;
  auto ascii = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  auto is_space_seq = [](std::string_view seq) {
    static constexpr std::string_view kWide[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    for (std::string_view w : kWide) {
      if (seq == w) return true;
    }
    return false;
  };
  if (!from_end) {
    if (ascii(static_cast<unsigned char>(s.front()))) return 1;
    for (std::size_t n : {2u, 3u}) {
      if (s.size() >= n && is_space_seq(s.substr(0, n))) return n;
    }
    return 0;
  }
  if (ascii(static_cast<unsigned char>(s.back()))) return 1;
  for (std::size_t n : {2u, 3u}) {
    if (s.size() >= n && is_space_seq(s.substr(s.size() - n))) return n;
  }
  return 0;
}

}  // namespace detail

// `text` without the white space (Unicode's White_Space set) at both ends.
inline std::string_view trim_space(std::string_view text) {
  while (std::size_t n = detail::space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = detail::space_length(text, true)) text.remove_suffix(n);
  return text;
}

// VANTORY_<name> trimmed; none when unset, not UTF-8, or blank.
inline std::optional<std::string> trimmed_env(std::string_view name) {
  auto value = vantory_names::env::var(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// VANTORY_CORRALD_ROLE, trimmed ("host" lets --log-file name the log).
inline std::optional<std::string> role_from_env() { return trimmed_env(kRoleVar); }
// VANTORY_CORRALD_FLAVOR, trimmed: the build flavour that picks the engine family.
inline std::optional<std::string> flavor_from_env() { return trimmed_env(kFlavorVar); }
// VANTORY_CORRALD_CLAUDE_MARK, trimmed: the word the machine's count of claude
// processes looks for in place of "vantory-hooks-settings" (a test sets it
// so that its engine counts only the processes the test started).
inline std::optional<std::string> claude_mark_from_env() { return trimmed_env(kClaudeMarkVar); }
// True only when VANTORY_CORRALD_DEBUG is exactly "1".
inline bool debug_from_env() { return vantory_names::env::var(kDebugVar) == std::optional<std::string>("1"); }

}  // namespace engine
