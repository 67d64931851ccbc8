// Muse's user settings file, settings.json in its configuration directory:
// where it lies, its shape and size limit, the permission profile it names,
// and the locked read-modify-write that edits it. Writers on this computer
// serialise through an advisory lock on .settings.json.lock beside it (the
// same name the host scripts lock); readers take no lock, since every write
// replaces the file in one rename.
//
// Every call here is synchronous and answers a value; file work blocks its
// thread (a writer for up to the 2 s lock wait): call it on the blocking
// pool, never on an io thread. Refusals are the stable codes below, logged
// where the comments say.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace muse_config {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kLockFile = ".settings.json.lock";

// A settings document above this many bytes is refused, here and on hosts.
inline constexpr std::uint64_t kMaxSettingsBytes = 67'108'864;

// How long a writer waits for the lock before it answers kBusy.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// Refusal codes.
inline constexpr std::string_view kTooLarge = "museSettingsTooLarge";
inline constexpr std::string_view kCorrupt = "museSettingsCorrupt";
inline constexpr std::string_view kSchema = "museSettingsSchema";
inline constexpr std::string_view kProfile = "museSettingsProfile";
inline constexpr std::string_view kBusy = "museSettingsBusy";
inline constexpr std::string_view kRemote = "museSettingsRemote";
inline constexpr std::string_view kUnreadable = "museSettingsUnreadable";
inline constexpr std::string_view kNoHome = "configWriteFailed:NoHome";
inline constexpr std::string_view kWriteFailed = "configWriteFailed:";  // then a kind name or a message
inline constexpr std::string_view kInvalidValue = "harnessInvalidValue";

// A result or a refusal code.
template <class T>
using Result = std::expected<T, std::string>;

// ---- permission profiles ----------------------------------------------------

// Muse's permission profile ids and the application's Muse permission modes
// they stand for, one to one. Ids compare byte for byte.
struct ProfileMode {
  std::string_view profile;
  std::string_view mode;
};
inline constexpr std::array<ProfileMode, 4> kProfileModes = {{
    {":read-only", "readOnly"},
    {":ask-me", "askMe"},
    {":auto-review", "auto"},
    {":unrestricted", "unrestricted"},
}};
inline constexpr std::string_view kAutoReviewProfile = ":auto-review";

// Whether `profile` is one of the four ids.
bool is_profile_id(std::string_view profile);

// none for none; the mode of one of the four ids; kProfile for any other text.
Result<std::optional<std::string_view>> mode_for_profile(const std::optional<std::string>& profile);

// ---- reading ------------------------------------------------------------------

// The configuration directory on this computer: <XDG_CONFIG_HOME>/muse, else
// <HOME>/.config/muse (variables set, valid UTF-8 and not empty), else
// kNoHome. With `remote` set (the agent runs on a host, whose settings live
// there) it answers kRemote without looking.
Result<std::filesystem::path> settings_dir(bool remote);

// What reading settings.json found.
struct Absent {};
struct TooLarge {};
struct Corrupt {};  // not a regular file, not JSON, or not an object at the top
struct IoFailure {
  kit::IoKind kind = kit::IoKind::Other;
};
using FileRead = std::variant<Absent, json::Value, TooLarge, Corrupt, IoFailure>;  // json::Value: an object

// Reads the document at `path` (links followed); never logs.
FileRead read_file(const std::filesystem::path& path);

// The document in bytes fetched from a host: none for none; kTooLarge above
// the limit; kCorrupt for bytes that are not JSON or not an object.
Result<std::optional<json::Value>> parse_settings(const std::optional<std::string_view>& bytes);

// The profile a document names, in this order: none for no document (or no
// object); kSchema when schema_version is present and not exactly 1; none
// without permissions, kCorrupt when it is no object; kSchema when
// permissions.schema_version is present and not exactly 1; none without
// permissions.default_profile, its text when it is a string (any text),
// kProfile otherwise. "Exactly 1" is the integer 1: 1.0 and "1" are not.
Result<std::optional<std::string>> profile_of(const std::optional<json::Value>& document);

// settings.json in `dir` through read_file and profile_of; a read refusal is
// kTooLarge, kCorrupt or "io:<kind>". Logs every refusal as
// "[vantory] WARN muse_config.profile_refused file=settings.json reason=<code>".
Result<std::optional<std::string>> read_profile(const std::filesystem::path& dir);

// ---- editing ------------------------------------------------------------------

// Dotted key paths ("permissions.default_profile") to values, applied in
// ascending byte order of the path; a null value removes the key.
using EditSet = std::map<std::string, json::Value>;

// The document (an empty object for none) with `edits` applied; pure. The
// root's schema_version must be exactly 1 or is appended as 1; an edit path
// whose intermediate keys meet a value that is no object is kCorrupt (all
// paths are checked before anything changes). With `ensure_schema`,
// permissions.schema_version is set to 1 when missing or null and must be
// exactly 1 otherwise. Unknown keys keep their values and their order; new
// keys go after the existing ones.
Result<json::Value> apply_edits(std::optional<json::Value> document, const EditSet& edits, bool ensure_schema);

// The locked read-modify-write of settings.json in `dir`: creates the
// directory, takes the lock (kBusy after kLockWait), reads the document,
// applies `edits` and replaces the file atomically, pretty-printed with a
// final newline; an existing file keeps its permission bits, a new one gets
// 0600. An empty edit set succeeds without touching anything. A refusal
// leaves settings.json as it was. Logs "[vantory] INFO muse_config.write
// keys=<paths> created=<bool>" on success and "[vantory] WARN
// muse_config.write_refused file=settings.json reason=<code>" when the
// directory or the lock fails; later refusals are only answered.
Result<void> write_keys(const std::filesystem::path& dir, const EditSet& edits, bool ensure_schema);

// Sets (or, for none, removes) permissions.default_profile through write_keys
// with ensure_schema. A profile that is not one of the four ids is refused
// with kInvalidValue (logged as a write refusal) before anything is touched.
Result<void> write_profile(const std::filesystem::path& dir, const std::optional<std::string>& profile);

// The edit set write_profile writes: permissions.default_profile to the
// profile as a string, or to null for none. The host writer uses it too.
EditSet profile_edit(const std::optional<std::string>& profile);

// A document as written to settings.json: two-space pretty form and one
// newline at the end.
std::string serialise(const json::Value& document);

}  // namespace muse_config
