// Product-prefixed environment lookup: callers name a knob by its bare name
// ("DEV_WINDOW") and never spell the prefix themselves.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantory_names {

// Prefix of every environment variable the product reads or sets.
inline constexpr std::string_view kPrefix = "VANTORY_";

namespace env {

// Value of VANTORY_<name>, read now (never cached). Absent when unset or when
// the value is not valid UTF-8; an empty value is present and empty.
std::optional<std::string> var(std::string_view name);

// The same lookup without the UTF-8 check: the raw bytes, absent only when unset.
std::optional<std::string> var_os(std::string_view name);

// The lock that serialises every read and change of the process environment
// made through this code base (setenv, unsetenv, getenv of our knobs).
std::mutex& environment_lock();

}  // namespace env

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vantory_names
