// Lookups of option values in the engine's argument list (the arguments after
// the program's name), for the few options read before the full flag parse.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine {

// The value of `name` in `args`: the argument after the first one equal to
// `name`, or the rest of the first one that begins with `name` and "=". Only
// that first occurrence counts: a missing or empty value there gives none, even
// when a later occurrence has one. A value that starts with "--" is taken as it is.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view name);

// The value of "--engine-dir", by the rules of flag_value.
std::optional<std::filesystem::path> engine_dir_arg(std::span<const std::string> args);

}  // namespace engine
