// What the engine client asks when it checks the other engines for an agent,
// and the settings a started engine inherits from the application.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corrald_client {

class CorraldClient;

// Whether `other` (another engine's client) reports a live provider process
// for `agent`; always false when `other` is `current` itself.
bool held_elsewhere(const CorraldClient& current, std::string_view agent, const CorraldClient& other);

// The settings an engine inherits, in this order. The first four are read
// with the product prefix; the last two are test hooks read as they are.
inline constexpr std::array<std::string_view, 6> kEngineEnvNames = {
    "MAX_CLAUDE_PROCS",       "MIN_MEM_FREE_PCT",      "CORRALD_ABANDON_SECS",
    "LAYOUT_PHASE2_DELAY_MS", "FAKE_CLAUDE_BIG_BYTES", "FAKE_CLAUDE_TRANSCRIPT"};

// (name, value) for each of kEngineEnvNames that is set to UTF-8 text with
// something left after trimming white space: "VANTORY_<name>" for the
// settings, the bare name for the test hooks; the value trimmed.
std::vector<std::pair<std::string, std::string>> engine_env();

}  // namespace corrald_client
