/*
 * Builds repeatable image data for tests: raw RGBA pixels, and encoded files made from the
 * four-block picture. PNG goes through the image library's own encoder, while JPEG and TIFF are
 * written with libjpeg and libtiff directly, so decoding tests on those two do not lean on that
 * library's encoders. A failed PNG encode, TIFF open or TIFF row write aborts the process, so
 * callers get plain bytes with no error to check.
 */
#include "agents-plugin/history_and_disk/image/fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <tiffio.h>

#include "testing/temp_dir.hpp"

namespace image_fixtures {

image::Rgba blocks(std::uint32_t width, std::uint32_t height) {
  static constexpr std::uint8_t colours[4][4] = {
      {200, 30, 30, 255}, {30, 200, 30, 255}, {30, 30, 200, 255}, {230, 230, 40, 255}};
  image::Rgba img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Integer division picks the half: with width 5, x = 0 to 2 gives 0 and x = 3 or 4 gives 1,
      // so an odd middle column joins the left. The lower half adds 2.
      const auto& c = colours[(x * 2 / width) + 2 * (y * 2 / height)];
      std::copy(c, c + 4, img.pixels.begin() + (std::size_t{y} * width + x) * 4);
    }
  }
  return img;
}

std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height) {
  const auto img = blocks(width, height);
  auto bytes = image::encode_rgba_png(img.pixels, width, height);
  if (!bytes) std::abort();
  return *bytes;
}

std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height, int quality) {
  return jpeg_of(blocks(width, height), quality);
}

image::Rgba noise(std::uint32_t width, std::uint32_t height) {
  image::Rgba img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // The xorshift state must start non-zero, since zero would stay zero. A fixed start makes each
  // call give the same pixels for the same size.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    img.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(x);
  }
  return img;
}

std::vector<std::uint8_t> jpeg_of(const image::Rgba& img, int quality) {
  const std::uint32_t width = img.width;
  const std::uint32_t height = img.height;
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates one with malloc. `out` and `size` are final only
  // after jpeg_finish_compress, and the caller frees the buffer.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // jpeg_set_quality follows.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    auto* row = const_cast<JSAMPLE*>(img.pixels.data() + std::size_t{info.next_scanline} * width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::vector<std::uint8_t> tiff(std::uint32_t width, std::uint32_t height) {
  const auto img = blocks(width, height);
  testing_support::TempDir dir("vantory-tiff");
  const auto path = dir.path() / "fixture.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) std::abort();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  // Marks the fourth sample as alpha that is not multiplied into the colours, so a reader can
  // return the RGB values unchanged.
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = const_cast<std::uint8_t*>(img.pixels.data() + std::size_t{y} * width * 4);
    if (TIFFWriteScanline(t, row, y, 0) != 1) std::abort();
  }
  // Closing writes out the last strip and the directory, so it must come before the file is read
  // back.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // The four CRC bytes are plain zeros, not a computed checksum, so this suits only readers that
  // take the size without checking it.
  for (std::uint8_t v : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // depth, RGBA, ..., crc
  return b;
}

}  // namespace image_fixtures
