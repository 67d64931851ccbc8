#include "engine/keeper/limits.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "engine/enginelog/enginelog.hpp"
#include "names/names.hpp"

namespace engine {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// An optional "+" and decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The knob's value: `fallback` when unset; when set but refused by `accept`,
// the fallback with a WARN line naming the knob.
template <class Accept>
std::uint64_t knob(std::string_view name, std::uint64_t fallback, Accept accept) {
  const auto raw = vantory_names::env::var(name);
  if (!raw) return fallback;
  const auto parsed = parse_unsigned(trim(*raw));
  if (parsed && accept(*parsed)) return *parsed;
  enginelog::warn("limits_malformed", "knob=" + std::string(vantory_names::kPrefix) + std::string(name) +
                                          " using_default=" + std::to_string(fallback));
  return fallback;
}

}  // namespace

Limits limits_from_env() {
  Limits limits;
  limits.max_claude_procs = knob("MAX_CLAUDE_PROCS", limits.max_claude_procs, [](std::uint64_t) { return true; });
  limits.min_mem_free_pct = static_cast<std::uint8_t>(
      knob("MIN_MEM_FREE_PCT", limits.min_mem_free_pct, [](std::uint64_t v) { return v <= 100; }));
  return limits;
}

}  // namespace engine
