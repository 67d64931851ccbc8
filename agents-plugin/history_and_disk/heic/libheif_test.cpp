// libheif's converter on photos made at test time: what reaches the agent is
// a JPEG of the photo as it is shown (turned as the file says), scaled to
// 2576 pixels only when larger, and nothing for what is not a photo.
#include "agents-plugin/history_and_disk/heic/libheif.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "agents-plugin/history_and_disk/heic/converter.hpp"
#include "agents-plugin/history_and_disk/heic/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

// The sips stand-ins of this build tree (the generated unit of
// testing/programs.hpp's paths holds them): the test build's, and the one
// built as it ships (no sanitizers, so its memory cap holds).
extern "C" const char vantory_program_vantory_sips[];
extern "C" const char vantory_program_vantory_sips_shipped[];

namespace heic_libheif_test {

namespace fs = std::filesystem;

std::span<const std::uint8_t> lt_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LibheifConvert, APhotoBecomesAJpegOfItsShownSizeScaledOnlyPastTheBound) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool turned;
    std::uint32_t shown_w, shown_h;  // the photo as shown
    std::uint32_t jpeg_w, jpeg_h;    // the JPEG
  };
  const Case cases[] = {
      {"small", 64, 48, false, 64, 48, 64, 48},
      {"turned upright", 64, 48, true, 48, 64, 48, 64},
      {"at the bound", 2576, 16, false, 2576, 16, 2576, 16},
      {"past the bound", 2578, 16, false, 2578, 16, 2576, 16},
  };
  testing_support::TempDir tmp("heic-libheif");
  for (const auto& c : cases) {
    const fs::path photo = tmp.path() / (std::string(c.name) + ".heic");
    ASSERT_TRUE(heic_fixtures::write_heic(photo, c.w, c.h, c.turned)) << c.name;
    auto jpeg = heic::libheif_to_jpeg(photo.string());
    ASSERT_TRUE(jpeg) << c.name;
    EXPECT_EQ(jpeg->width, c.shown_w) << c.name;
    EXPECT_EQ(jpeg->height, c.shown_h) << c.name;
    EXPECT_EQ(jpeg->resampled, c.jpeg_w != c.shown_w) << c.name;
    const auto header = image::read_header(lt_bytes(jpeg->jpeg));
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->format, image::Format::jpeg) << c.name;
    EXPECT_EQ(header->width, c.jpeg_w) << c.name;
    EXPECT_EQ(header->height, c.jpeg_h) << c.name;
  }
}

TEST(LibheifConvert, ThePixelsSurviveTheTurn) {
  // red grows left to right in the stored pixels; turned a quarter clockwise
  // it grows top to bottom in the photo shown
  testing_support::TempDir tmp("heic-libheif");
  const fs::path photo = tmp.path() / "upright.heic";
  ASSERT_TRUE(heic_fixtures::write_heic(photo, 64, 48, true));
  auto jpeg = heic::libheif_to_jpeg(photo.string());
  ASSERT_TRUE(jpeg);
  auto rgba = image::decode_rgba(lt_bytes(jpeg->jpeg), 1'000'000);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->width, 48u);
  const auto red = [&](std::uint32_t x, std::uint32_t y) { return rgba->pixels[(std::size_t(y) * rgba->width + x) * 4]; };
  EXPECT_LT(red(24, 2), 40);
  EXPECT_GT(red(24, 61), 215);
}

TEST(LibheifConvert, WhatIsNoPhotoOrTooLargeGivesNothing) {
  testing_support::TempDir tmp("heic-libheif");
  const fs::path text = tmp.path() / "notes.heic";
  testing_support::spill(text, "not a photo");
  const fs::path photo = tmp.path() / "photo.heic";
  ASSERT_TRUE(heic_fixtures::write_heic(photo, 64, 48));
  EXPECT_FALSE(heic::libheif_to_jpeg(text.string()));
  EXPECT_FALSE(heic::libheif_to_jpeg((tmp.path() / "missing.heic").string()));
  EXPECT_FALSE(heic::libheif_to_jpeg(photo.string(), 64 * 48 - 1));  // refused before decoding
  EXPECT_TRUE(heic::libheif_to_jpeg(photo.string(), 64 * 48));
}

// The conversion as the program runs it: the sips stand-in in a process of
// its own, probed for the size, then asked for the JPEG; what is no photo
// gives nothing, and the stand-in lies beside the program that runs it.
TEST(SipsStandIn, ConvertsAPhotoInAProcessOfItsOwnAndGivesNothingForWhatIsNone) {
  testing_support::TempDir tmp("heic-stand-in");
  const fs::path photo = tmp.path() / "IMG_0042.HEIC";
  ASSERT_TRUE(heic_fixtures::write_heic(photo, 2600, 20));
  const heic::SipsConverter converter{std::string(VANTORY_SIPS_STAND_IN)};
  auto jpeg = converter.to_jpeg(photo.string());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(image::guess_format(lt_bytes(jpeg->jpeg)), image::Format::jpeg);
  EXPECT_EQ(jpeg->width, 2600u) << "the probe read the photo's own size";
  EXPECT_EQ(jpeg->height, 20u);
  EXPECT_TRUE(jpeg->resampled);
  auto rgba = image::decode_rgba(lt_bytes(jpeg->jpeg), 1'000'000);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->width, 2576u);

  // a photo cut short, and a text named .heic: nothing, and the caller runs on
  const fs::path cut = tmp.path() / "cut.heic";
  const std::string whole = testing_support::slurp(photo);
  testing_support::spill(cut, whole.substr(0, whole.size() / 2));
  const fs::path text = tmp.path() / "notes.heic";
  testing_support::spill(text, "not a photo");
  EXPECT_FALSE(converter.to_jpeg(cut.string()));
  EXPECT_FALSE(converter.to_jpeg(text.string()));

  // without /usr/bin/sips the program's own stand-in, from its folder
  EXPECT_EQ(heic::system_sips("/opt/vantory/bin/vantory"), "/opt/vantory/bin/vantory-sips");
}

// The stand-in as it ships caps the memory a conversion may take: a photo
// that needs more than the cap gives fails cleanly (status 1, its words, no
// abort and no JPEG), and the same photo converts within the cap.
TEST(SipsStandIn, APhotoPastTheMemoryCapFailsCleanlyAsItShips) {
  testing_support::TempDir tmp("heic-memory-cap");
  const fs::path photo = tmp.path() / "IMG_0043.HEIC";
  ASSERT_TRUE(heic_fixtures::write_heic(photo, 3000, 3000));
  const auto convert = [&](const fs::path& out, std::optional<std::string> cap_mb) {
    auto cmd = spawn_gate::command(VANTORY_SIPS_SHIPPED);
    cmd.args({"-s", "format", "jpeg", photo.string(), "--out", out.string()});
    if (cap_mb) cmd.env("VANTORY_SIPS_MEMORY_MB", *cap_mb);
    subprocess::CaptureBudget budget;
    budget.timeout = std::chrono::seconds(120);
    return subprocess::capture_until(cmd, std::nullopt, budget);
  };
  const fs::path capped = tmp.path() / "capped.jpg";
  auto failed = convert(capped, "48");
  ASSERT_TRUE(failed) << failed.error().describe();
  EXPECT_EQ(failed->status.code(), std::optional<int>(1)) << failed->status.describe() << failed->stderr_bytes;
  EXPECT_FALSE(fs::exists(capped) && fs::file_size(capped) > 0);

  const fs::path whole = tmp.path() / "whole.jpg";
  auto converted = convert(whole, std::nullopt);
  ASSERT_TRUE(converted) << converted.error().describe();
  EXPECT_TRUE(converted->status.success()) << converted->status.describe() << converted->stderr_bytes;
  EXPECT_EQ(image::guess_format(lt_bytes(testing_support::slurp(whole))), image::Format::jpeg);
}

}  // namespace heic_libheif_test
