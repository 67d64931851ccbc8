// Images from RGBA bytes, from encoded bytes (PNG, JPEG and the other
// formats GdkPixbuf reads) and from files. Needs no display.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/api/result.hpp"
#include "app/platform/modules/resources.hpp"

namespace platform::modules {

// Images larger than this many pixels a side are refused.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// `rgba` must hold exactly width * height * 4 bytes.
api::Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
api::Result<Image> image_from_bytes(std::span<const std::uint8_t> bytes);
api::Result<Image> image_from_path(const std::string& path);

}  // namespace platform::modules
