// Which dropped files count as images (by extension alone), and where a
// pasted image goes in a remote agent's clone:
// <clone>/.git/vantory-pasted-images/<32 hex digits>.<ext>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace remote_paste {

// The lowercase extension of the path's file name when it is one of png,
// jpg, jpeg, gif, webp, bmp, tiff, heic, heif (compared without regard to
// ASCII case); nothing otherwise ("tif" included).
std::optional<std::string> image_ext_of(std::string_view path);

// The file name without its last extension when that is valid UTF-8, else
// "dropped" (the name a dropped image is answered under).
std::string dropped_stem(std::string_view path);

bool valid_utf8(std::string_view text);

// Leading dots dropped, then at most 5 ASCII letters and digits, lowercased;
// "png" when nothing is left.
std::string sanitize_ext(std::string_view ext);

// The clone path joined (plain POSIX style) with ".git",
// "vantory-pasted-images" and "<name>.<sanitize_ext(ext)>".
std::string remote_paste_image_path(std::string_view clone_path, std::string_view name, std::string_view ext);

}  // namespace remote_paste
