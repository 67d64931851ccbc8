/*
 * Reads and writes images held in memory: it finds the format from the first bytes, reads the size
 * from the header, and decodes PNG, JPEG and TIFF to 8-bit RGBA rows from the top down. Decoding
 * goes through the header first, so the pixel limit is checked before a pixel buffer is allocated.
 * The encoders take the same tightly packed layout, four bytes a pixel, and refuse a buffer of any
 * other length. Errors from libpng and libtiff arrive as return values, those from libjpeg as a
 * longjmp, which shapes the code around each library.
 */
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "agents-plugin/history_and_disk/image/image.hpp"

namespace image {

namespace {

// The bytes are widened to unsigned 32 bits before the shift, so in be32 a top byte of 0x80 or
// more does not run into a sign bit.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Relies on guess_format having matched the 8-byte signature. The chunk type then stands at 12,
// after the 4-byte length, the width at 16 and the height at 20, hence at least 24 bytes.
std::optional<Header> png_header(std::span<const std::uint8_t> b) {
  // signature, then the IHDR chunk: length, type, width, height
  if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return Header{Format::png, be32(b.data() + 16), be32(b.data() + 20)};
}

// The start-of-frame markers, which carry the image size. C4 (Huffman tables), C8 (reserved) and
// CC (arithmetic conditioning) lie in the same range but are no frames.
bool is_sof(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks from segment to segment until a frame header gives the size, without decoding anything.
std::optional<Header> jpeg_header(std::span<const std::uint8_t> b) {
  // Skips the two bytes of the start-of-image marker, which guess_format has checked.
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const std::uint8_t marker = b[i++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;          // no frame before the scan
    if (i + 2 > b.size()) return std::nullopt;
    // The length counts its own two bytes but not the marker. With a marker at 2 and its length of
    // 16 at offset 4, the next marker is at 4 + 16 = 20. A length under 2 is refused, as it could
    // not even cover itself.
    const std::uint32_t length = be16(b.data() + i);
    if (length < 2 || i + length > b.size()) return std::nullopt;
    if (is_sof(marker)) {
      // Seven bytes hold the length (2), the sample precision (1), the height (2) and the width
      // (2). The height comes first in the file, so the width is read from the later offset.
      if (length < 7) return std::nullopt;
      return Header{Format::jpeg, be16(b.data() + i + 5), be16(b.data() + i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

// libtiff reads from the bytes in memory through these.
struct TiffSource {
  // A view only: the caller's bytes must outlive the source.
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* out, tmsize_t size) {
  auto* src = static_cast<TiffSource*>(h);
  // At or past the end this reads nothing, which also covers a position that tiff_seek has set
  // beyond the data.
  if (size < 0 || src->at >= src->bytes.size()) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<tmsize_t>(n);
}
// The source is read-only, so a write is reported as failed.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = src->at;
  if (whence == SEEK_END) base = src->bytes.size();
  // The offset type is unsigned, so a step back arrives as a huge number and the sum wraps round
  // to the right place: at 100, an offset of -10 gives 90. SEEK_SET keeps the base at 0.
  src->at = base + off;
  return src->at;
}
// Nothing to release, as the bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// 0 tells libtiff that there is no mapping, so it fetches the data through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from passing it on to its global
// handler.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff keeps the address of `src` for its callbacks, so the source must outlive the returned
// handle; callers declare it first, and it is then destroyed last. Null when the options or the
// file cannot be opened.
TiffPtr tiff_open(TiffSource& src) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  TIFF* t = TIFFClientOpenExt("memory", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap, options);
  // The options are needed only during the open call, so they are freed whether or not it
  // succeeded.
  TIFFOpenOptionsFree(options);
  return TiffPtr(t);
}

std::optional<Header> tiff_header(std::span<const std::uint8_t> b) {
  TiffSource src{b};
  auto t = tiff_open(src);
  if (!t) return std::nullopt;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h) != 1) {
    return std::nullopt;
  }
  return Header{Format::tiff, w, h};
}

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, b.data(), b.size()) == 0) {
    // The text lies inside the png_image, so it is copied before the image is released.
    std::string message = img.message;
    png_image_free(&img);
    return std::unexpected("png: " + message);
  }
  // Must be set between the two read calls: it makes libpng convert any kind of PNG to RGBA, and
  // PNG_IMAGE_SIZE below works from it.
  img.format = PNG_FORMAT_RGBA;
  Rgba out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  // A row stride of 0 means rows packed without gaps, which is the size the buffer was given.
  if (png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    std::string message = img.message;
    png_image_free(&img);
    return std::unexpected("png: " + message);
  }
  return out;
}

// libjpeg reports a fatal error by jumping back here; nothing with a
// destructor is made between the setjmp and the end of the decoding.
struct JpegError {
  // Must stay the first member: jpeg_fail casts the pointer libjpeg holds to this field back to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, so this jumps to the setjmp of the running call.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Drops warnings and trace messages; they neither reach stderr nor end the decoding.
void jpeg_silent(j_common_ptr, int) {}

// Writes width × height × 4 bytes to `pixels`, which the caller has sized from the header. On
// false the buffer may be partly filled.
bool jpeg_decode_into(std::span<const std::uint8_t> b, std::uint32_t width, std::uint32_t height,
                      std::uint8_t* pixels) {
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_silent;
  // Set before the decompressor is created, so that a failure there lands here too; the zeroed
  // struct lets the destroy call cope with one that was never set up.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Goes after jpeg_read_header, which fills in its own default, and before the start, which fixes
  // the output layout.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  // Guards the buffer: rows are written at offsets made from the caller's size, so a different
  // size or pixel width in libjpeg would write outside it.
  if (info.output_width != width || info.output_height != height || info.output_components != 4) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines moves output_scanline on, so the row address is worked out anew on each
    // pass.
    JSAMPROW row = pixels + static_cast<std::size_t>(info.output_scanline) * width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::expected<Rgba, std::string> decode_tiff(std::span<const std::uint8_t> b, const Header& header) {
  TiffSource src{b};
  auto t = tiff_open(src);
  if (!t) return std::unexpected("tiff: unreadable");
  const std::size_t count = std::size_t{header.width} * header.height;
  std::vector<std::uint32_t> raster(count);
  // Asks for the top row first, since libtiff's plain RGBA read puts the bottom row first. The
  // final 0 lets it carry on after a read error where it can.
  if (TIFFReadRGBAImageOriented(t.get(), header.width, header.height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    return std::unexpected("tiff: undecodable");
  }
  Rgba out{header.width, header.height, std::vector<std::uint8_t>(count * 4)};
  for (std::size_t i = 0; i < count; ++i) {
    // Each raster value packs four channels in one integer; the macros take them out by shifts, so
    // the result does not depend on the machine's byte order.
    const std::uint32_t p = raster[i];
    out.pixels[i * 4] = static_cast<std::uint8_t>(TIFFGetR(p));
    out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return out;
}

}  // namespace

std::optional<Format> guess_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t png_sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return Format::png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::jpeg;
  // "II" marks little-endian and "MM" big-endian files, so the number 42 after it has its bytes in
  // the matching order.
  if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
    return Format::tiff;
  }
  return std::nullopt;
}

std::optional<Header> read_header(std::span<const std::uint8_t> bytes) {
  const auto format = guess_format(bytes);
  if (!format) return std::nullopt;
  std::optional<Header> header;
  switch (*format) {
    case Format::png: header = png_header(bytes); break;
    case Format::jpeg: header = jpeg_header(bytes); break;
    case Format::tiff: header = tiff_header(bytes); break;
  }
  // A zero side is treated as unreadable, so the decoders never get an empty image from here.
  if (header && (header->width == 0 || header->height == 0)) return std::nullopt;
  return header;
}

std::expected<Rgba, std::string> decode_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  const auto header = read_header(bytes);
  if (!header) return std::unexpected("unknown image format or unreadable header");
  // Multiplied in 64 bits: 65536 × 65536 would come out as 0 in 32 bits and pass any limit.
  if (std::uint64_t{header->width} * header->height > max_pixels) {
    return std::unexpected("image has more pixels than allowed");
  }
  switch (header->format) {
    case Format::png: {
      auto decoded = decode_png(bytes);
      // The limit was checked against the size png_header read, so a decoded image of another size
      // is refused.
      if (decoded && (decoded->width != header->width || decoded->height != header->height)) {
        return std::unexpected("png: size differs from its header");
      }
      return decoded;
    }
    case Format::jpeg: {
      Rgba out{header->width, header->height,
               std::vector<std::uint8_t>(std::size_t{header->width} * header->height * 4)};
      if (!jpeg_decode_into(bytes, header->width, header->height, out.pixels.data())) {
        return std::unexpected("jpeg: undecodable");
      }
      return out;
    }
    case Format::tiff: return decode_tiff(bytes, *header);
  }
  return std::unexpected("unknown image format");
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(std::span<const std::uint8_t> pixels,
                                                                      std::uint32_t width, std::uint32_t height) {
  static constexpr std::string_view prefix = "failed to PNG-encode clipboard image: ";
  if (pixels.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string(prefix) + "the pixel buffer is not width × height × 4 bytes");
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the PNG can have; asking
  // for the size first would encode the image twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  std::vector<std::uint8_t> out(size);
  // `size` goes in as the room in the buffer and comes back as the bytes written, which the resize
  // below cuts the buffer to.
  if (png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    std::string message = img.message;
    png_image_free(&img);
    return std::unexpected(std::string(prefix) + message);
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg(std::span<const std::uint8_t> pixels,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       int quality) {
  static constexpr std::string_view prefix = "failed to JPEG-encode image: ";
  // Zero sides are named here because an empty buffer would pass the length check: 0 × height × 4
  // is 0.
  if (width == 0 || height == 0 || pixels.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string(prefix) + "the pixel buffer is not width × height × 4 bytes");
  }
  jpeg_compress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_silent;
  // libjpeg owns the buffer it grows; it is freed on every way out
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump) != 0) {
    char text[JMSG_LENGTH_MAX] = {};
    // The message is built from the state in `info`, so it has to be formatted before the destroy
    // call.
    err.mgr.format_message(reinterpret_cast<j_common_ptr>(&info), text);
    jpeg_destroy_compress(&info);
    std::free(out);
    return std::unexpected(std::string(prefix) + text);
  }
  jpeg_create_compress(&info);
  // libjpeg keeps the addresses of `out` and `size` and settles both when the compression
  // finishes, so they are read only after that.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on the input colour space set above, and they reset the quality, so the
  // order of these three steps matters.
  jpeg_set_defaults(&info);
  // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 150 becomes 100.
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    // libjpeg's row type is not const, though the compressor only reads the row. JPEG has no
    // alpha, so the fourth byte of each pixel is dropped.
    auto* row = const_cast<JSAMPLE*>(pixels.data() + std::size_t{info.next_scanline} * width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

}  // namespace image
