/*
 * Judges a welcome in a fixed order: a protocol mismatch ends the check at once, then build ids
 * are compared, and build numbers matter only where the ids leave the question open. The judges
 * keep no state, and a missing build number counts as 0.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/welcome_check.hpp"

#include <charconv>

#include "agents-plugin/engine_link/corrald_client/state/status.hpp"

namespace corrald_client {

std::uint64_t parse_build_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "12a" stops early at the "a" and gives 0, as does a number too
  // large for 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

WelcomeVerdict judge_local_welcome(const protocol::Welcome& w, const LocalBuildFacts& facts, bool skip_build_check) {
  WelcomeVerdict v;
  if (w.protocol_version != kAppProtocol) {
    v.kind = WelcomeVerdict::Kind::version_skew;
    return v;
  }
  const std::uint64_t n = w.build_number.value_or(0);
  const std::uint64_t a = facts.app_build_number;
  v.build_unknown = !facts.binary_build_id.has_value();
  v.expected_build = facts.binary_build_id.value_or("");
  bool stale = false;
  if (!skip_build_check) {
    if (facts.installed_build_id) {
      // An installed id decides alone: a differing or missing id is stale even when the engine's
      // number is higher.
      stale = !w.build_id || *w.build_id != *facts.installed_build_id;
    } else if (!facts.dev_family) {
      const bool same_binary = facts.binary_build_id && w.build_id && *facts.binary_build_id == *w.build_id;
      if (!same_binary) {
        // With a = 100, n = 99 is stale, 101 is newer, and 100 is neither and so ready.
        stale = n < a;
        v.newer = n > a;
      }
    } else {
      stale = facts.binary_build_id && (!w.build_id || *w.build_id != *facts.binary_build_id);
    }
  }
  v.kind = stale ? WelcomeVerdict::Kind::stale : WelcomeVerdict::Kind::ready;
  return v;
}

WelcomeVerdict judge_remote_welcome(const protocol::Welcome& w, const std::optional<std::string>& expected,
                                    std::uint64_t app_build_number) {
  WelcomeVerdict v;
  if (w.protocol_version != kAppProtocol) {
    v.kind = WelcomeVerdict::Kind::version_skew;
    return v;
  }
  const std::uint64_t n = w.build_number.value_or(0);
  v.build_unknown = !expected.has_value();
  v.expected_build = expected.value_or("");
  // Needs both a different id and a lower number.
  const bool stale = expected && (!w.build_id || *w.build_id != *expected) && n < app_build_number;
  v.kind = stale ? WelcomeVerdict::Kind::stale : WelcomeVerdict::Kind::ready;
  v.newer = !stale && app_build_number < n;
  return v;
}

std::string_view short_engine_id(std::string_view id) {
  // Also guarantees that id[8] below exists.
  if (id.size() <= 8) return id;
  // Byte 8 is a continuation byte: the cut would split a character.
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return id;
  return id.substr(0, 8);
}

}  // namespace corrald_client
