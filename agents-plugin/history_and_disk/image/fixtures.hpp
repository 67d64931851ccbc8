// Fixture images for tests, made with the real encoders: PNG, JPEG and TIFF
// files of a given size whose pixels form a few flat blocks (so that large
// ones stay small and quick to make), and a PNG header alone claiming any size.
#pragma once

#include <cstdint>
#include <vector>

#include "agents-plugin/history_and_disk/image/image.hpp"

namespace image_fixtures {

// Blocks of four colours, opaque.
image::Rgba blocks(std::uint32_t width, std::uint32_t height);

std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height, int quality = 90);
// Any pixels as JPEG.
std::vector<std::uint8_t> jpeg_of(const image::Rgba& img, int quality);
// Pseudo-random opaque pixels (they compress badly as PNG).
image::Rgba noise(std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> tiff(std::uint32_t width, std::uint32_t height);

// The PNG signature and an IHDR chunk for width × height, nothing after it.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height);

}  // namespace image_fixtures
