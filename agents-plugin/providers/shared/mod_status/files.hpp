// Mod status files: the directory agents' mods report into, the files' names,
// the capped read and the record reader, the report time, and one agent's
// statuses as `gui_mod_statuses` returns them.
//
// The status directory is "mod-status" in the data directory. When the data
// directory cannot be used it is kit::private_fallback_dir
// ("vantory-mod-status" in the temporary directory) or nothing at all: a
// directory another account could write into is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents-plugin/providers/shared/mod_status/status.hpp"
#include "json/failure.hpp"
#include "kit/dirs.hpp"

namespace mod_status {

// Status files larger than this are not read.
inline constexpr std::size_t kMaxStatusBytes = 65536;

// Every character but ASCII letters, digits and "-" replaced by "_" (byte by
// byte: a character of several bytes becomes as many "_").
std::string sanitize(std::string_view text);
// "<agent>.<plugin>.json", both sanitised.
std::string status_file_name(std::string_view agent_id, std::string_view plugin);
// Whether a directory entry is a status file: valid UTF-8, longer than 4
// bytes, ending in ".json", not beginning with ".".
bool is_status_file_name(std::string_view name);

// A status file's text: an object with "agentId", "plugin", "state" and "at"
// required and "event", "message", "sessionId" optional (absent or null),
// other members ignored and a member given twice refused; or an array of the
// seven values in that order.
json::Result<ModStatus> read_status_file(std::string_view text);

struct TooLarge {};
struct Missing {};
struct Unreadable {};
// A file's text (valid UTF-8, at most kMaxStatusBytes), or why not. Only
// regular files are read; a FIFO planted at the name does not block.
using CappedRead = std::variant<std::string, TooLarge, Missing, Unreadable>;
CappedRead read_capped(const std::filesystem::path& path);

// The Unix seconds of a report time: date "T" time zone, the zone "Z" or
// "+hh:mm" / "-hh:mm", a fraction of the seconds ignored. None for any other
// text (a time without a zone among them).
std::optional<std::int64_t> parse_at(std::string_view at);

// The statuses of one agent in `dir`: the status files named with the agent's
// sanitised id and ".", in name order, kept when they parse and name exactly
// this agent; sorted by plugin, then by "at". A file over the limit is logged
// "mod_status.oversize"; an unreadable one or a listing failure is skipped.
std::vector<ModStatus> statuses_for_agent_with(const std::filesystem::path& dir, std::string_view agent_id);

// Where statuses are reported: <data dir>/mod-status (the data directory is
// created, mod-status is not), else the private fallback directory.
kit::DirResult<std::filesystem::path> status_dir(const kit::AppHandle& app);
// The same, created with its parents (0777 before the umask).
kit::DirResult<std::filesystem::path> ensure_status_dir(const kit::AppHandle& app);
// What a launch names to an agent in VANTORY_MOD_STATUS_DIR: the created
// status directory, or none after logging
// "mod_status.dir_unavailable dir=<dir> err=<error>".
std::optional<std::filesystem::path> status_dir_for_launch(const kit::AppHandle& app);

// The JSON array of records (compact) that `gui_mod_statuses` answers.
std::string statuses_json(const std::vector<ModStatus>& statuses);

// A text for a log field: control characters and backslashes escaped, so a
// name from a file cannot end a line.
std::string log_value(std::string_view text);

}  // namespace mod_status
