// HEIC and HEIF photos to JPEG through `sips`, scaled to 2576 pixels on the
// longer side when larger, within 20 seconds, in a private folder of the
// temporary directory that is removed afterwards. Linux has no `sips`: there
// converter.hpp's system converter is libheif's.
// Blocking (up to about 20 s): call it from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace heic {

inline constexpr std::string_view kSips = "/usr/bin/sips";

struct HeicJpeg {
  std::string jpeg;
  std::optional<std::uint32_t> width;  // as sips reported them; both or neither
  std::optional<std::uint32_t> height;
  bool resampled = false;  // sips was asked to scale the photo down
  std::uint64_t transcode_ms = 0;
};

// The limits of one conversion; tests shorten them.
struct Budget {
  std::chrono::milliseconds whole{std::chrono::seconds(20)};
  std::chrono::milliseconds probe{std::chrono::seconds(5)};
};

// The JPEG of the photo at `source`, or nothing when any step fails. Throws
// std::runtime_error "could not retrieve random bytes for uuid: <error>" when
// the system has no random bytes for the folder's name.
std::optional<HeicJpeg> convert_to_jpeg(std::string_view source, std::string_view sips = kSips,
                                        const Budget& budget = {});

}  // namespace heic
