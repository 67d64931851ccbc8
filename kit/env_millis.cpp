/*
 * Reads a millisecond count from the environment, treating absent, malformed and out-of-range text
 * alike: the caller gets its fallback and no error.
 */
#include "kit/env_millis.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "names/names.hpp"

namespace kit {

std::chrono::milliseconds millis_from_env(std::string_view name, std::chrono::milliseconds fallback) {
  const std::optional<std::string> raw = vantory_names::env::var(name);
  if (!raw || raw->empty()) return fallback;
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), ms);
  // from_chars stops at the first character it cannot use, so "5ms" parses as 5 and is refused
  // only because `end` falls short of the text's end.
  if (ec != std::errc() || end != raw->data() + raw->size() || ms == 0 || ms > 86'400'000) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace kit
