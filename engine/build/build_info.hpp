// The engine's build identity: the version texts fixed at build time and the
// build id, a digest of the running executable that the application computes
// the same way over an engine file on disk to tell whether two builds are one.
//
// Everything here is safe from any thread. engine_build_id reads the whole
// executable on its first call (main makes it at start-up); later calls only
// read the stored value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Wire protocol version the engine speaks (welcome, /health, the listen line).
inline constexpr std::uint32_t kProtocolVersion = 2;
// The engine's version text (welcome's daemonVersion, the listen line's version=).
inline constexpr std::string_view kDaemonVersion = "0.1.0";
// The source revision the engine was built from (welcome's commit).
inline constexpr std::string_view kCommit = "0a9fc429";

// FNV-1a 64 over the file's bytes as 16 lowercase hex digits, leading zeros
// kept. None when the path holds a NUL byte, or the file cannot be opened or
// read (a failed read never yields a partial digest). Blocking.
std::optional<std::string> binary_build_id(const std::filesystem::path& path);

// The build id of the running executable (/proc/self/exe), computed once per
// process by whichever thread asks first; none when it cannot be read. The
// text lives until the process ends.
std::optional<std::string_view> engine_build_id();

// The build-time stamp text read as a number: white space trimmed at both
// ends, one leading "+" allowed, then decimal digits only; 0 for anything else
// (empty, a lone sign, another character, overflow).
std::uint64_t parse_build_number(std::string_view text);

// The build number of this engine: parse_build_number of the build stamp.
std::uint64_t daemon_build_number();

// The compact JSON object the build-stamp sub-command prints:
// {"buildNumber":<n>,"buildId":"<id>"|null}.
std::string build_stamp_json();

}  // namespace protocol
