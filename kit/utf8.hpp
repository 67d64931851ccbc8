// UTF-8 sequences as the engine reads outside text: where a lossy conversion
// puts its replacement characters, and trimming by Unicode's white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kit {

// Length of the valid UTF-8 sequence at the start of `s` (which is not empty),
// or 0 when it is not one; `maximal` gets the length of its longest valid
// prefix, at least 1 (the bytes one replacement character stands for).
std::size_t utf8_sequence(std::string_view s, std::size_t& maximal);

// Whether all of `s` is valid UTF-8 (ASCII runs checked eight bytes at a time).
bool valid_utf8(std::string_view s);

// `bytes` with every maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's bytes as text, as lossy_utf8 makes them.
std::string lossy_path(const std::filesystem::path& path);

// `text` without white space at either end, as Unicode's White_Space property
// lists it: U+0009..U+000D, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view trim_white_space(std::string_view text);

// The byte length of the White_Space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s);

}  // namespace kit
