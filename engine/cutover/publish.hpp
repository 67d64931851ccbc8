// Publishing a new file that must never be seen half-written and must never
// replace another: the bytes go into a hidden temporary file (mode 0600),
// which is flushed, hard-linked to the first free final name, and unlinked;
// then the directory is flushed. A kill leaves either no final file or a whole
// one, and at worst a hidden temporary that the next run removes.
//
// Contract: blocking; callers hold the lock that guards the directory's
// final names (the lock beside the application's workspace file), and remove
// leftovers only under that same lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/io_error.hpp"

namespace store::publish {

// The final name to try for attempt 0, 1, 2, ...; none when there is no
// further name to try.
using NameFor = std::function<std::optional<std::string>(std::uint32_t attempt)>;

// Writes `bytes` to "<dir>/.<stem>.publish-tmp-<pid>-<n>", flushes it, links
// it to the first name of `name_for` that does not exist in `dir` (EEXIST
// moves on to the next attempt; any other failure ends the call), unlinks the
// temporary and flushes `dir` (a failing directory flush is ignored). Gives
// the final name. On failure no temporary and no final file is left behind
// by this call. AlreadyExists when every name was taken.
kit::IoResult<std::string> publish_new(const std::filesystem::path& dir, std::string_view stem,
                                       std::string_view bytes, const NameFor& name_for);

// True for a name that publish_new with this `stem` uses for its temporaries.
bool is_publish_temp(std::string_view name, std::string_view stem);

// Removes every temporary of publish_new with this `stem` from `dir`; gives
// how many were removed. Entries that cannot be removed are left.
std::size_t remove_publish_temps(const std::filesystem::path& dir, std::string_view stem);

}  // namespace store::publish
