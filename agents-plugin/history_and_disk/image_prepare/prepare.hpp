// A pasted or dropped image made ready for an agent: HEIC and HEIF photos
// converted to JPEG, images larger than 2576 pixels on the longer side
// scaled down and re-encoded as PNG when that is smaller, everything else
// passed on as it came. Blocking (file reads, decoding, up to 20 s for a
// HEIC conversion): call it from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/history_and_disk/heic/converter.hpp"

namespace image {

// The largest dropped or attachment file read, from its size on disk.
inline constexpr std::uint64_t kMaxImageFileBytes = 26'214'400;
// The longest side after scaling; only a longer side of 2577 or more is scaled.
inline constexpr std::uint32_t kMaxSide = 2576;
// The largest image decoded for scaling.
inline constexpr std::uint64_t kMaxScalePixels = 64'000'000;

inline constexpr std::string_view kTooLarge = "image exceeds the remote-paste size limit";
inline constexpr std::string_view kNoClipboardImage = "no image on the clipboard";

struct PreparedImage {
  std::vector<std::uint8_t> bytes;
  std::string ext;  // "png" after encoding, "jpg" after a HEIC conversion, else the file's own
  std::uint32_t src_w = 0;  // the source's size before scaling; 0 when unknown
  std::uint32_t src_h = 0;
  bool scaled = false;
  // whole milliseconds of each step (0: it did not run)
  std::uint64_t clip_ms = 0;
  std::uint64_t scale_ms = 0;
  std::uint64_t encode_ms = 0;
  std::uint64_t transcode_ms = 0;
};

// Who converts HEIC photos: the system's converter when null (tests hand
// in a fake sips).
struct PrepareEnv {
  const heic::Converter* heic = nullptr;
};

// Never fails: whatever cannot be converted or scaled comes back as it came.
PreparedImage prepare_dropped_paste_image(std::vector<std::uint8_t> bytes, std::string_view ext,
                                          std::string_view path, const PrepareEnv& env = {});

// The whole file, refused when it grows past `limit` while being read; the
// system's error text otherwise.
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(std::string_view path, std::uint64_t limit);

// Stats (following links), checks the size, reads and prepares the file.
// Errors: "cannot stat dropped file: <error>", "image exceeds the
// remote-paste size limit", "cannot read dropped file: <error>".
std::expected<PreparedImage, std::string> load_dropped_image(std::string_view path, std::string_view ext,
                                                             const PrepareEnv& env = {});

// A clipboard image as the desktop gives it: RGBA pixels with its size.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The clipboard image scaled to 2576 pixels when larger and encoded as PNG.
// "no image on the clipboard" for a zero side, an empty buffer or one that
// is not width × height × 4 bytes; the encoder's error otherwise.
std::expected<PreparedImage, std::string> clipboard_png(ClipboardImage image, std::uint64_t clip_ms);

}  // namespace image
