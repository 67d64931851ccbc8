// The three markers that tell where the user's workspace lives: the stamp in
// the application's version-1 workspace file ("schemaVersion" 2 and
// "migratedTo"), the cut-over markers in the store document's "migratedFrom"
// ("backup", and "sealed": false while a cut-over is unfinished), and the hold
// file <engine dir>/store-hold.json that a rollback leaves. The engine and the
// application both read and write them through these functions; nothing here
// needs the engine's server.
//
// Contract: the readers never fail (malformed input reads as "no marker");
// stamp refuses rather than guesses; the file functions block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace store::cutover {

// The stamp as read from a workspace file.
struct CutoverStamp {
  std::string engine_id;
  std::string backup;    // empty when absent or not a string
  std::uint64_t at = 0;  // 0 when absent or not an unsigned integer
  friend bool operator==(const CutoverStamp&, const CutoverStamp&) = default;
};

// The stamp of a workspace file: a JSON object whose "schemaVersion" is an
// unsigned integer of at least 2 and whose "migratedTo" is an object with a
// string "engineId". None for anything else.
std::optional<CutoverStamp> read_stamp(std::string_view bytes);

// Why stamp refused; the file stays as it was.
enum class StampRefusal {
  not_an_object,    // not JSON, or the root is not an object
  already_stamped,  // "schemaVersion" is already an unsigned integer >= 2
};

// The file's bytes with "schemaVersion" 2 and "migratedTo" {"engineId", "at",
// "backup"} (each set in place when the key exists, else appended), every
// other member in its order, written in the two-space pretty form without a
// trailing newline.
std::expected<std::string, StampRefusal> stamp(std::string_view bytes, std::string_view engine_id, std::uint64_t at,
                                               std::string_view backup);

// The stamped file without its stamp: "migratedTo" removed (the root's last
// member takes its place), "schemaVersion" set to 1 in place, in the pretty
// form. None when the bytes carry no stamp.
std::optional<std::string> unstamp(std::string_view bytes);

// True only for an object whose "sealed" member is the boolean false.
bool is_unsealed(const json::Value& migrated_from);

// The "mode" text of a "migratedFrom" object ("cutover" or "import").
std::optional<std::string> mode_of(const json::Value& migrated_from);

// ---- The hold ------------------------------------------------------------------

inline constexpr std::string_view kHoldFile = "store-hold.json";

// The hold file's exact text: {"since":<since>,"reason":"rollback"}.
std::string hold_text(std::uint64_t since);

// True when <engine dir>/store-hold.json exists and is a regular file
// (links followed); false for anything else, failures included.
bool read_hold(const std::filesystem::path& engine_dir);

// Writes the hold with store::write_atomic (temporary ".store.json.tmp-*" in
// the engine directory, flush, rename, directory flush).
kit::IoResult<> write_hold(const std::filesystem::path& engine_dir, std::uint64_t since);

// Removes the hold: true when it was removed, false when there was none.
kit::IoResult<bool> release_hold(const std::filesystem::path& engine_dir);

}  // namespace store::cutover
