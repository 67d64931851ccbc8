// The store backend decision: the facts it is made from, the rule (a pure
// function of one record of facts), the state of the user's workspace file
// and its fingerprint. The run with engine contact and the cut-over are in
// cutover.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "json/value.hpp"

namespace store::cutover {

struct FileState {
  enum class Kind { absent, plain, stamped, unreadable };
  Kind kind = Kind::absent;
  bool matches_engine = true;  // stamped: the stamp names the engine (true when no engine id is known)
  std::uint64_t stamp_at = 0;  // stamped: the stamp's "at", 0 when absent

  static FileState of(Kind kind) { return FileState{kind, true, 0}; }
  friend bool operator==(const FileState&, const FileState&) = default;
};

enum class EngineSupport { without_store, has_store, unreachable };
enum class LastAttempt { none, migrate_refused, cutover_failed };
enum class EngineStoreState { no_export, not_migrated, unsealed, cut_over, other_mode };

struct DecisionFacts {
  FileState file;
  std::uint64_t readable_schema_version = 1;
  bool dev_family = false;
  bool dev_data_dir = false;
  bool held = false;
  EngineSupport engine = EngineSupport::unreachable;
  LastAttempt last_attempt = LastAttempt::none;
  EngineStoreState engine_store = EngineStoreState::no_export;
  // Facts this build never gathers (a WSL distribution and a remembered
  // engine replacement); the rule still honours them when they are given.
  bool distro_absent = false;                         // the engine's WSL distribution is gone
  std::optional<std::uint64_t> engine_replaced_at;    // when the engine was last replaced, ms
};

struct Decision {
  enum class Kind { cutover, use_store, stay_file, read_only, revert, rehome };
  Kind kind = Kind::stay_file;
  std::string_view reason;  // empty for cutover and use_store
  friend bool operator==(const Decision&, const Decision&) = default;

  // "cutover", "useStore", "stayFile", "readOnly", "revert", "rehome".
  std::string_view word() const;
  // The reason, "-" when there is none (revert "distroAbsent", rehome "engineReplaced").
  std::string_view reason_word() const { return reason.empty() ? std::string_view("-") : reason; }
};

// The rule, first match wins: held; a stamped file (brought home when the
// distribution is gone, or when its engine was replaced) by what the engine offers;
// cut-over enabled; an earlier failed attempt; an absent or unreadable file;
// a plain file by what the engine offers. Pure.
Decision decide(const DecisionFacts& facts);

// The state of the file at `path`; `engine_id` decides whether a stamp matches.
FileState file_state(const std::filesystem::path& path, std::optional<std::string_view> engine_id);

// The engine store's origin from its "migratedFrom".
EngineStoreState engine_store_state(const json::Value& migrated_from);

// The build's release gate (its readable schema version, 1 when unreadable)
// and flavour.
inline constexpr std::string_view kReleaseGate = "{ \"tag\": \"v0.6.0\", \"readableSchemaVersion\": 2 }\n";
inline constexpr std::string_view kFlavor = "stable";
std::uint64_t readable_schema_version(std::string_view gate = kReleaseGate);
// True for "dev" and "devpeer".
bool dev_family(std::string_view flavor = kFlavor);

// SipHash-1-3, zero keys, over the little-endian length and the bytes.
inline workspace_lock::Fingerprint fingerprint(std::string_view bytes) { return workspace_lock::fingerprint(bytes); }

}  // namespace store::cutover
