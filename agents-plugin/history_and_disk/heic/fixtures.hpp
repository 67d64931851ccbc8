// HEIC photos for tests, made with libheif's HEVC encoder: a gradient of the
// given size (left to right red, top to bottom green), optionally turned a
// quarter as a camera held upright records it: the pixels are stored width ×
// height and the file says to show them turned, height × width.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace heic_fixtures {

// Writes the photo to `path`; libheif's error text otherwise.
std::expected<void, std::string> write_heic(const std::filesystem::path& path, std::uint32_t width,
                                            std::uint32_t height, bool turned = false);

}  // namespace heic_fixtures
