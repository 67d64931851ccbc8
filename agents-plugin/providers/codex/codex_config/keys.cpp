/*
 * Compares byte ranges directly, so no locale can widen the accepted letters.
 */
#include "agents-plugin/providers/codex/codex_config/keys.hpp"

#include <algorithm>

namespace codex_config {

bool codex_config_key_valid(std::string_view key) {
  constexpr std::string_view kPrefix = "features.";
  // `<=` also refuses the bare prefix, whose empty name all_of would accept.
  if (key.size() <= kPrefix.size() || !key.starts_with(kPrefix)) return false;
  const std::string_view name = key.substr(kPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace codex_config
