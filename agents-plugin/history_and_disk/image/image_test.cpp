/*
 * Checks the image library from header reading through decoding, scaling and PNG encoding to
 * thumbnails, using generated pictures whose pixels are known in advance. Lossless formats are
 * compared byte for byte, JPEG within a tolerance away from the block seams. Damaged input is made
 * by cutting or overwriting valid files, so the failure comes after a good signature. Several
 * expected values follow from the block layout in the fixtures (red, green, blue, yellow from top
 * left to bottom right), so changing that layout or its colours breaks tests here.
 */
#include "agents-plugin/history_and_disk/image/image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agents-plugin/history_and_disk/image/fixtures.hpp"

namespace image_test {

using image::Format;
namespace fx = image_fixtures;

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs guess_format and read_header over the same inputs, so the two must agree on what counts as
// a known image. The header-only case shows that no pixel data is needed to learn the size.
TEST(ImageHeader, FormatAndSizeFromTheHeaderOfEachFormat) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<Format> format;
    std::uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {"png", fx::png(37, 21), Format::png, 37, 21},
      {"jpeg", fx::jpeg(300, 17), Format::jpeg, 300, 17},
      {"tiff", fx::tiff(19, 45), Format::tiff, 19, 45},
      {"png header alone", fx::png_header_only(9000, 8000), Format::png, 9000, 8000},
      {"text", text_bytes("not an image at all"), std::nullopt, 0, 0},
      {"gif", text_bytes("GIF89a\x01\x00\x01\x00"), std::nullopt, 0, 0},
      {"empty", {}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image::guess_format(c.bytes), c.format) << c.name;
    const auto header = image::read_header(c.bytes);
    // Stops the test on a mismatch, so that below this line a present header always belongs to a
    // case with a real expected size.
    ASSERT_EQ(header.has_value(), c.format.has_value()) << c.name;
    if (!header) continue;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
  }
  // cut short: the signature alone is no header
  auto png = fx::png(10, 10);
  // Twelve bytes hold the 8-byte signature and the length field of the first chunk, but not its
  // type or the image size.
  png.resize(12);
  EXPECT_FALSE(image::read_header(png));
  auto jpg = fx::jpeg(10, 10);
  // Four bytes reach only the first markers, well before the frame header that carries the size.
  jpg.resize(4);
  EXPECT_FALSE(image::read_header(jpg));
  EXPECT_FALSE(image::read_header(fx::png_header_only(0, 10)));
}

// `exact` separates the lossless formats, which must return every byte, from JPEG, which is judged
// only at sample points.
TEST(ImageDecode, EachFormatDecodesToItsPixels) {
  const auto want = fx::blocks(40, 30);
  for (const auto& [name, bytes, exact] :
       {std::tuple{"png", fx::png(40, 30), true}, std::tuple{"tiff", fx::tiff(40, 30), true},
        std::tuple{"jpeg", fx::jpeg(40, 30, 95), false}}) {
    auto decoded = image::decode_rgba(bytes, 64'000'000);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 40u) << name;
    EXPECT_EQ(decoded->height, 30u) << name;
    ASSERT_EQ(decoded->pixels.size(), want.pixels.size()) << name;
    if (exact) {
      EXPECT_EQ(decoded->pixels, want.pixels) << name;
      continue;
    }
    // lossy: the middle of each block keeps its colour, alpha is opaque
    for (auto [x, y] : {std::pair{10, 7}, std::pair{30, 7}, std::pair{10, 22}, std::pair{30, 22}}) {
      // The seams of a 40 × 30 picture lie at x = 20 and y = 15, so these points sit near the
      // block centres, away from the blur that compression leaves at edges.
      const std::size_t at = (std::size_t(y) * 40 + x) * 4;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded->pixels[at + c], want.pixels[at + c], 12) << name;
      EXPECT_EQ(decoded->pixels[at + 3], 255) << name;
    }
  }
}

// The limit is inclusive: 100 × 100 is 10,000 pixels, refused at 9,999 and accepted at 10,000.
// Matching the exact message proves that the 72,000,000-pixel header fails on size, as it has no
// data to decode and would fail anyway.
TEST(ImageDecode, RefusesOverThePixelLimitBeforeDecodingAndFailsOnBrokenData) {
  // a header alone over the limit: refused for its size, not as broken data
  auto over = image::decode_rgba(fx::png_header_only(9000, 8000), 64'000'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "image has more pixels than allowed");
  auto small_limit = image::decode_rgba(fx::png(100, 100), 9'999);
  ASSERT_FALSE(small_limit);
  EXPECT_EQ(small_limit.error(), "image has more pixels than allowed");
  EXPECT_TRUE(image::decode_rgba(fx::png(100, 100), 10'000));

  // the header is fine, the data is not
  auto png = fx::png(64, 64);
  png.resize(png.size() / 2);
  EXPECT_FALSE(image::decode_rgba(png, 64'000'000));
  auto jpg = fx::jpeg(64, 64);
  jpg.resize(jpg.size() / 2 + 20);
  // size() is the shortened length here, so the second half of what was kept is overwritten. The
  // headers must stay in the untouched first half for this to test broken data, not a broken
  // header.
  for (std::size_t i = jpg.size() / 2; i < jpg.size(); ++i) jpg[i] = 0xFF;
  EXPECT_FALSE(image::decode_rgba(jpg, 64'000'000));
  auto tif = fx::tiff(64, 64);
  // libtiff puts the directory after the pixel strips, so 40 bytes keep the file header but lose
  // the directory it points to.
  tif.resize(40);
  EXPECT_FALSE(image::decode_rgba(tif, 64'000'000));
  EXPECT_FALSE(image::decode_rgba(text_bytes("hello"), 64'000'000));
}

// Expected sides come from scaling by max / longer side: 2000 × 2576 / 3000 is 1717.33, hence
// 1717.
TEST(ImageFit, LongerSideBecomesTheLimitWithRoundedSides) {
  struct Case {
    std::uint32_t w, h, max, want_w, want_h;
  };
  for (const auto& c : std::vector<Case>{{3000, 2000, 2576, 2576, 1717},
                                         {2577, 100, 2576, 2576, 100},
                                         {100, 2577, 2576, 100, 2576},
                                         {30, 20, 10, 10, 7},    // 6.67 rounds up
                                         {40, 10, 16, 16, 4},
                                         {50, 5, 10, 10, 1},     // 1.0
                                         {400, 1, 10, 10, 1}}) { // 0.025 raised to 1
    auto out = image::fit_within(fx::blocks(c.w, c.h), c.max);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixels.size(), std::size_t{out.width} * out.height * 4);
  }
  // at the limit: the very image comes back
  const auto at_limit = fx::blocks(2576, 100);
  // fit_within takes its image by value, so at_limit is copied and remains available for the
  // comparison.
  const auto same = image::fit_within(at_limit, 2576);
  EXPECT_EQ(same.width, 2576u);
  EXPECT_EQ(same.pixels, at_limit.pixels);
}

TEST(ImageFit, TriangleFilterKeepsFlatAreasAndBlendsEdges) {
  // four flat blocks, shrunk by 8: inside each block the colour stays, the
  // seam between blocks is a blend, alpha stays opaque everywhere
  const auto src = fx::blocks(320, 160);
  const auto out = image::resize_triangle(src, 40, 20);
  ASSERT_EQ(out.pixels.size(), 40u * 20u * 4u);
  auto px = [&](const image::Rgba& img, std::uint32_t x, std::uint32_t y, int c) {
    return int(img.pixels[(std::size_t{y} * img.width + x) * 4 + c]);
  };
  // Output pixel 5 or 35 maps to source column 40 or 280, far from the seam at 160, so the filter
  // reads a single colour and the result must be exact.
  for (auto [x, y] : {std::pair{5u, 5u}, std::pair{35u, 5u}, std::pair{5u, 15u}, std::pair{35u, 15u}}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(px(out, x, y, c), px(src, x * 8, y * 8, c)) << x << "," << y;
  }
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) ASSERT_EQ(px(out, x, y, 3), 255);
  }
  // Output 19 is centred on source 156 and reaches 8 pixels each way. Green columns 160 to 163 get
  // one eighth of the weight, so red comes to about 200 × 7/8 + 30 / 8 = 179.
  const int seam_red = px(out, 19, 5, 0);  // red block meets green at x=20
  EXPECT_LT(seam_red, 200);
  EXPECT_GT(seam_red, 30);
  // growing works as well (support of one pixel)
  const auto up = image::resize_triangle(fx::blocks(4, 4), 9, 9);
  // Each corner takes weight only from the source pixel nearest to it, so it keeps the pure colour
  // of its block.
  EXPECT_EQ(px(up, 0, 0, 0), 200);
  EXPECT_EQ(px(up, 8, 8, 0), 230);
}

TEST(ImagePng, EncodeRoundTripsAndRefusesAWrongBuffer) {
  auto img = fx::blocks(33, 7);
  // Byte 5 is the green of the second pixel and byte 11 the alpha of the third. Exact equality
  // after the round trip also shows that colours are not multiplied by alpha.
  img.pixels[5] = 17;   // a stray value and a translucent pixel survive
  img.pixels[11] = 100;
  auto png = image::encode_rgba_png(img.pixels, img.width, img.height);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 4), (std::vector<std::uint8_t>{137, 80, 78, 71}));
  auto back = image::decode_rgba(*png, 64'000'000);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 33u);
  EXPECT_EQ(back->height, 7u);
  EXPECT_EQ(back->pixels, img.pixels);

  // One byte short of 33 × 7 × 4 must give an error rather than a read past the end.
  auto short_buffer = image::encode_rgba_png(std::span(img.pixels).first(img.pixels.size() - 1), 33, 7);
  ASSERT_FALSE(short_buffer);
  EXPECT_TRUE(short_buffer.error().starts_with("failed to PNG-encode clipboard image: ")) << short_buffer.error();
  auto zero = image::encode_rgba_png({}, 0, 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().starts_with("failed to PNG-encode clipboard image: ")) << zero.error();
}

TEST(ImageThumbnail, LargeImagesBecomeSmallPngsOthersComeBackUnchanged) {
  for (const auto& [name, bytes] : {std::pair{"png", fx::png(4000, 3000)}, std::pair{"jpeg", fx::jpeg(4000, 3000)}}) {
    const auto thumb = image::thumbnail_bytes(bytes);
    const auto header = image::read_header(thumb);
    ASSERT_TRUE(header) << name;
    EXPECT_EQ(header->format, Format::png) << name;
    EXPECT_EQ(header->width, 384u) << name;
    EXPECT_EQ(header->height, 288u) << name;
    EXPECT_LT(thumb.size(), bytes.size()) << name;
  }
  const auto portrait = image::read_header(image::thumbnail_bytes(fx::png(1000, 2000)));
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->width, 192u);
  EXPECT_EQ(portrait->height, 384u);

  const auto small = fx::png(384, 200);
  // One pixel over the limit, although only one row high: the product of the sides counts.
  const auto huge = fx::png_header_only(64'000'001, 1);
  const auto text = text_bytes("plain words, not an image");
  const auto broken = [] {
    auto b = fx::png(1000, 1000);
    b.resize(b.size() / 2);
    return b;
  }();
  // These four leave thumbnail_bytes at different checks: side not above 384, too many pixels, no
  // readable header, and a failed decode.
  for (const auto& unchanged : {small, huge, text, broken}) EXPECT_EQ(image::thumbnail_bytes(unchanged), unchanged);
}

}  // namespace image_test
