// The engine identity file engine.json: a stable engine id per engine directory,
// read at start-up, created when missing and replaced when damaged (the damaged
// file is kept aside, never overwritten). A new file is published complete
// through a hard link, so engines starting together on one directory agree on
// one identity without a lock file.
//
// Both calls block on file work: run them in the start-up task or on the
// blocking pool, never on an io_context thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/dirs/family.hpp"
#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace identity {

// Name of the identity file directly in the engine directory.
inline constexpr std::string_view kFileName = "engine.json";
// Permission bits of a created engine.json, whatever the umask.
inline constexpr unsigned kFileMode = 0600;

struct EngineIdentity {
  enum class Outcome : std::uint8_t { loaded, created, reset };
  enum class ResetReason : std::uint8_t { unreadable, invalid };

  std::string engine_id;            // lowercase hyphenated UUID, 36 characters
  std::string generation;           // "2"
  std::string family;               // "channels" or "dev"
  std::int64_t created_at = 0;      // milliseconds since the Unix epoch
  std::uint64_t schema_version = 1;
  json::Object extra;               // keys of the file beyond the five above, in file order; never written back

  Outcome outcome = Outcome::created;
  // Set when outcome is reset: why the earlier file was set aside and where it went.
  ResetReason reset_reason = ResetReason::unreadable;
  std::filesystem::path kept;
};

// "loaded", "created", "reset"; "unreadable", "invalid".
std::string_view outcome_name(EngineIdentity::Outcome outcome);
std::string_view reason_name(EngineIdentity::ResetReason reason);

// Reads <dir>/engine.json, creating `dir` and the file as needed, setting a
// damaged file aside as engine.json.corrupt-<ms>[-N]. Logs nothing. Errors
// carry the I/O kind; "engine.json kept changing" (Other) when three rounds
// all lost to other writers, "no free engine.json.corrupt name" (AlreadyExists).
kit::IoResult<EngineIdentity> load_or_create_identity(const std::filesystem::path& dir,
                                                      engine::EngineFamily family);

// The start-up step: the engine directory from "--engine-dir" (none -> none,
// silently), the family from `flavor` or else from the directory's name, then
// load_or_create_identity. Logs the engine_identity line of the outcome; every
// failure is logged ("outcome=failed err=<kind name>" or "err=unknownFamily")
// and gives none: an engine without an identity still runs.
std::optional<EngineIdentity> startup_identity(std::span<const std::string> args,
                                               const std::optional<std::string>& flavor);

}  // namespace identity
