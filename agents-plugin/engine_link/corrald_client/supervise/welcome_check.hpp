// The verdict on an engine's welcome: does it speak our protocol, and is the
// build it runs the one this application would install or deploy? Pure
// functions of the welcome and of what the application knows about its own
// builds; the frame loop turns the verdict into status, flags and log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/build/build_info.hpp"
#include "engine/protocol/server_msg.hpp"

namespace corrald_client {

// The text parsed as an unsigned 64-bit decimal; 0 when it does not parse.
std::uint64_t parse_build_number(std::string_view text);
// The application's own build number: the build stamp it shares with the
// engine it ships.
inline std::uint64_t app_build_number() { return protocol::daemon_build_number(); }

// What the application knows of the local engine build it would start.
struct LocalBuildFacts {
  std::optional<std::string> binary_build_id;     // B: the binary the application would start
  std::optional<std::string> installed_build_id;  // I: recorded for the installed engine build
  std::uint64_t app_build_number = 0;             // A
  bool dev_family = false;                        // else the channels family
};

struct WelcomeVerdict {
  enum class Kind : std::uint8_t { ready, version_skew, stale };
  Kind kind = Kind::ready;
  // The expected build could not be determined (set) or could (clear).
  bool build_unknown = false;
  // The expected build, for the stale line and status (empty when unknown).
  std::string expected_build;
  // The engine reports a higher build number than the application's.
  bool newer = false;
};

// A local engine's welcome. With `skip_build_check` set (the engine on the
// port is of another build family) it is never stale.
WelcomeVerdict judge_local_welcome(const protocol::Welcome& w, const LocalBuildFacts& facts, bool skip_build_check);

// A remote engine's welcome against the build deployed for that host (none
// when it could not be found: never stale, build unknown).
WelcomeVerdict judge_remote_welcome(const protocol::Welcome& w, const std::optional<std::string>& expected,
                                    std::uint64_t app_build_number);

// The first 8 bytes of an engine id, or the whole id when it is shorter or
// byte 8 falls inside a multi-byte character.
std::string_view short_engine_id(std::string_view id);

}  // namespace corrald_client
