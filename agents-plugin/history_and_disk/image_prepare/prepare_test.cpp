// Dropped and pasted images made ready: which are scaled, which pass on as
// they came, HEIC through a fake sips, the size limit of a dropped file and
// the clipboard's image.
#include "agents-plugin/history_and_disk/image_prepare/prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents-plugin/history_and_disk/heic/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

// The sips stand-in of this build tree (the generated unit of
// testing/programs.hpp's paths holds it).
extern "C" const char vantory_program_vantory_sips[];

namespace image_prepare_test {

namespace fs = std::filesystem;
namespace fx = image_fixtures;
using image::PreparedImage;

// Copies the characters one for one. A literal passed here ends at its first zero byte, because
// the view is built from a plain char pointer.
std::vector<std::uint8_t> pt_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PrepareDropped, LargeImagesAreScaledToPngWhenThatIsSmaller) {
  // 4000 × 3000 is 12,000,000 pixels, under the 64,000,000 limit for decoding, and its longer side
  // is above 2576, so scaling is tried.
  const auto jpeg = fx::jpeg(4000, 3000);
  const auto p = image::prepare_dropped_paste_image(jpeg, "jpg", "/d/photo.jpg");
  EXPECT_EQ(p.ext, "png");
  EXPECT_TRUE(p.scaled);
  EXPECT_EQ(p.src_w, 4000u);
  EXPECT_EQ(p.src_h, 3000u);
  const auto header = image::read_header(p.bytes);
  // Stops the test here when the header cannot be read, since the lines below dereference it.
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, image::Format::png);
  EXPECT_EQ(header->width, 2576u);
  // The shorter side keeps the ratio: 3000 × 2576 / 4000 is exactly 1932, so rounding plays no
  // part.
  EXPECT_EQ(header->height, 1932u);
  EXPECT_LT(p.bytes.size(), jpeg.size());
  // Only the steps that cannot have run are checked for 0; scaling and encoding did run, but
  // either may round down to 0 ms.
  EXPECT_EQ(p.transcode_ms, 0u);
  EXPECT_EQ(p.clip_ms, 0u);
}

TEST(PrepareDropped, APngThatIsNotSmallerKeepsTheOriginal) {
  // noise compresses far better as a rough JPEG than as PNG
  const auto jpeg = fx::jpeg_of(fx::noise(3000, 2000), 10);
  // The side of 3000 is large enough for scaling, so the result depends on the size comparison
  // alone.
  const auto p = image::prepare_dropped_paste_image(jpeg, "jpeg", "/d/noise.jpeg");
  EXPECT_EQ(p.bytes, jpeg);
  EXPECT_EQ(p.ext, "jpeg");
  EXPECT_FALSE(p.scaled);
  // The source size is reported even though the original bytes are kept.
  EXPECT_EQ(p.src_w, 3000u);
  EXPECT_EQ(p.src_h, 2000u);
  // The discarded attempt leaves no times behind: scale_ms and encode_ms both stay 0.
  EXPECT_EQ(p.scale_ms + p.encode_ms, 0u);
}

TEST(PrepareDropped, SmallHugeAndUnknownImagesPassOnUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* ext;
    std::uint32_t w, h;
  };
  // Each row stops for another reason. A side of 2576 is not above the bound; 9000 × 8000 is over
  // the 64,000,000 pixels allowed for decoding; 5000 × 100 is large enough to scale but has no
  // picture data to decode. The size is still reported where the header can be read, and is 0 for
  // the GIF and the text.
  const Case cases[] = {
      {"at the bound", fx::png(2576, 100), "png", 2576, 100},
      {"small tiff", fx::tiff(300, 200), "tiff", 300, 200},
      {"72,000,000 pixels", fx::png_header_only(9000, 8000), "png", 9000, 8000},
      {"gif", pt_bytes("GIF89a\x10\x27\x10\x27"), "gif", 0, 0},
      {"text named png", pt_bytes("just some notes"), "png", 0, 0},
      {"broken large png", fx::png_header_only(5000, 100), "png", 5000, 100},
  };
  for (const auto& c : cases) {
    const auto p = image::prepare_dropped_paste_image(c.bytes, c.ext, "/d/x");
    EXPECT_EQ(p.bytes, c.bytes) << c.name;
    EXPECT_EQ(p.ext, c.ext) << c.name;
    EXPECT_FALSE(p.scaled) << c.name;
    EXPECT_EQ(p.src_w, c.w) << c.name;
    EXPECT_EQ(p.src_h, c.h) << c.name;
  }
}

TEST(PrepareDropped, HeicGoesThroughItsConverterOrPassesOnAsHeic) {
  testing_support::TempDir tmp;
  // Temporary files that honour TMPDIR land in the test's own directory.
  testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string());
  const fs::path sips = tmp.path() / "sips";
  // Called with -g, the script prints a fixed size. Otherwise it walks its arguments, takes the
  // one after --out as the output path and writes "JPEG!" there, whatever the input holds.
  testing_support::spill_executable(
      sips,
      "#!/bin/sh\nif [ \"$1\" = -g ]; then printf 'pixelWidth: 4032\\npixelHeight: 3024\\n'; exit 0; fi\n"
      "while [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=\"$2\"; shift; done\nprintf 'JPEG!' > \"$out\"\n");
  const auto heic = pt_bytes("heic photo");
  const std::string photo = (tmp.path() / "IMG_0042.HEIC").string();
  testing_support::spill(photo, "heic photo");
  // PrepareEnv keeps a bare pointer, so the converter has to outlive the call.
  const heic::SipsConverter fake_sips(sips.string());
  const auto p = image::prepare_dropped_paste_image(heic, "HEIC", photo, {&fake_sips});
  EXPECT_EQ(p.bytes, pt_bytes("JPEG!"));
  EXPECT_EQ(p.ext, "jpg");
  // 4032 is above 2576, so the result counts as scaled, although the conversion does the work and
  // scale_ms stays 0.
  EXPECT_TRUE(p.scaled);
  EXPECT_EQ(p.src_w, 4032u);
  EXPECT_EQ(p.src_h, 3024u);
  EXPECT_EQ(p.clip_ms + p.scale_ms + p.encode_ms, 0u);

  const auto kept = image::prepare_dropped_paste_image(heic, "heic", photo);  // libheif: not a photo
  EXPECT_EQ(kept.bytes, heic);
  EXPECT_EQ(kept.ext, "heic");
  EXPECT_EQ(kept.src_w, 0u);
}

TEST(LoadDropped, AHeicPhotoArrivesAsAJpegThroughTheSipsStandIn) {
  testing_support::TempDir tmp;
  const fs::path photo = tmp.path() / "IMG_0042.HEIC";
  ASSERT_TRUE(heic_fixtures::write_heic(photo, 64, 48));
  // The braces matter: with parentheses this line would declare a function instead of an object.
  const heic::SipsConverter stand_in{std::string(vantory_program_vantory_sips)};
  auto p = image::load_dropped_image(photo.string(), "heic", {&stand_in});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ext, "jpg");
  EXPECT_EQ(image::guess_format(p->bytes), image::Format::jpeg);
  EXPECT_EQ(p->src_w, 64u);
  EXPECT_EQ(p->src_h, 48u);
  // A longer side of 64 needs no scaling, so a converted photo is not automatically a scaled one.
  EXPECT_FALSE(p->scaled);
}

TEST(LoadDropped, TheSizeLimitIsCheckedBeforeReading) {
  testing_support::TempDir tmp;
  const auto at_limit = tmp.path() / "at.png";
  const auto over = tmp.path() / "over.png";
  for (const auto& [path, size] : {std::pair{at_limit, image::kMaxImageFileBytes},
                                   std::pair{over, image::kMaxImageFileBytes + 1}}) {
    // resize_file needs an existing file, so an empty one is created first and then stretched to
    // the exact size.
    std::ofstream(path).close();
    fs::resize_file(path, size);
  }
  auto read = image::load_dropped_image(at_limit.string(), "png");
  ASSERT_TRUE(read) << read.error();
  // The stretched file is no image, so it comes back whole, which shows that the limit itself is
  // still allowed.
  EXPECT_EQ(read->bytes.size(), image::kMaxImageFileBytes);
  EXPECT_EQ(image::load_dropped_image(over.string(), "png").error(), "image exceeds the remote-paste size limit");
  EXPECT_EQ(image::load_dropped_image((tmp.path() / "none.png").string(), "png").error(),
            "cannot stat dropped file: No such file or directory");
  // A directory passes the stat and the size check and fails only when read. Just the prefix is
  // compared, as the rest is the system's text.
  fs::create_directory(tmp.path() / "dir.png");
  EXPECT_TRUE(image::load_dropped_image((tmp.path() / "dir.png").string(), "png")
                  .error()
                  .starts_with("cannot read dropped file: "));
}

TEST(ClipboardPng, ScaledOnlyAbove2576AndRefusedWhenNotAnImage) {
  const auto wide = [](std::uint32_t w) {
    auto img = fx::blocks(w, 100);
    return image::ClipboardImage{w, 100, std::move(img.pixels)};
  };
  auto kept = image::clipboard_png(wide(2576), 7);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->scaled);
  EXPECT_EQ(kept->scale_ms, 0u);
  EXPECT_EQ(kept->clip_ms, 7u);
  EXPECT_EQ(kept->ext, "png");
  EXPECT_EQ(image::read_header(kept->bytes)->width, 2576u);

  auto scaled = image::clipboard_png(wide(2577), 0);
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_TRUE(scaled->scaled);
  EXPECT_EQ(scaled->src_w, 2577u);
  const auto header = image::read_header(scaled->bytes);
  EXPECT_EQ(header->width, 2576u);
  // 100 × 2576 / 2577 is about 99.96, which has to round to 100; cutting off the fraction would
  // give 99.
  EXPECT_EQ(header->height, 100u);
  EXPECT_EQ(scaled->transcode_ms, 0u);

  // One byte short of the 3000 × 100 × 4 = 1,200,000 that the size calls for.
  auto short_buffer = wide(3000);
  short_buffer.pixels.pop_back();
  for (auto& bad : {image::ClipboardImage{}, image::ClipboardImage{0, 10, std::vector<std::uint8_t>(40)},
                    short_buffer}) {
    EXPECT_EQ(image::clipboard_png(bad, 0).error(), "no image on the clipboard");
  }
}

}  // namespace image_prepare_test
