// The conversion with a fake sips (a shell script) in a temporary directory
// of the test's own: the arguments it gets, what the result reports, and that
// no working folder is left behind whatever happens.
#include "agents-plugin/history_and_disk/heic/convert.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace heic_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are initialised in the order declared, and that order matters: the paths derive from
// `tmp`, and TMPDIR is set from `scratch`. With TMPDIR there, the conversion makes its working
// folder inside `scratch`, while the script, its log and the photo lie outside it, so whatever is
// found in `scratch` was left by the conversion.
struct SipsWorld {
  testing_support::TempDir tmp{"heic"};
  fs::path scratch = tmp.path() / "tmp";
  testing_support::EnvGuard tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMPDIR", scratch.string()};
  fs::path sips = tmp.path() / "sips";
  fs::path log = tmp.path() / "calls";
  std::string photo = (tmp.path() / "IMG_0042.HEIC").string();

  // The folder must exist before a conversion starts, since temp_directory_path reports an error
  // for a path that is no directory.
  SipsWorld() {
    fs::create_directories(scratch);
    testing_support::spill(photo, "heic bytes");
  }

  // `probe` runs for "-g" calls, `convert` for the conversion with $out set.
  void fake(const std::string& probe, const std::string& convert) const {
    // The script logs its arguments before anything else, one line a call, so a call that later
    // fails or is cut off is still recorded. A probe fragment may end the script with its own
    // status, as "exit 3" does; otherwise it exits 0. The loop shifts through the arguments and
    // keeps the one after --out.
    testing_support::spill_executable(sips, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                                "'\n"
                                                "if [ \"$1\" = -g ]; then\n" +
                                                probe +
                                                "\nexit 0\nfi\n"
                                                "while [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=\"$2\"; shift; done\n" +
                                                convert + "\n");
  }
  // Empty text when the script has not run yet, as there is no log then.
  std::string calls() const { return fs::exists(log) ? testing_support::slurp(log) : ""; }
  bool folders_left() const { return !fs::is_empty(scratch); }
};

TEST(HeicConvert, TheProbedSizeDecidesTheResampleArguments) {
  struct Case {
    const char* name;
    std::string probe;
    bool resampled;
    std::optional<std::uint32_t> w, h;
  };
  // The bound itself is not scaled: 2576 stays as it is, 2577 on either side asks for a resample.
  // The "large" output also carries a path line and a carriage return, which the parser has to
  // pass over. With one side missing or unreadable, neither is reported and nothing is scaled,
  // even though 4032 was read for the width.
  const Case cases[] = {
      {"large", "printf '/x/IMG.HEIC\\n  pixelWidth: 4032\\r\\n  pixelHeight: 3024\\n'", true, 4032, 3024},
      {"at the bound", "printf '  pixelWidth: 2576\\n  pixelHeight: 1932\\n'", false, 2576, 1932},
      {"tall", "printf '  pixelWidth: 100\\n  pixelHeight: +2577\\n'", true, 100, 2577},
      {"no height", "printf '  pixelWidth: 4032\\n'", false, std::nullopt, std::nullopt},
      {"not a number", "printf '  pixelWidth: 4032\\n  pixelHeight: big\\n'", false, std::nullopt, std::nullopt},
      {"later line wins", "printf 'pixelWidth: 9000\\npixelHeight: 9000\\npixelWidth: 10\\npixelHeight: 20\\n'", false,
       10, 20},
      {"probe fails", "exit 3", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SipsWorld w;
    // The fake writes fixed bytes, so the JPEG's content is taken as it comes and never decoded
    // here.
    w.fake(c.probe, "printf 'JPEGDATA' > \"$out\"");
    auto jpeg = heic::convert_to_jpeg(w.photo, w.sips.string());
    ASSERT_TRUE(jpeg) << c.name;
    EXPECT_EQ(jpeg->jpeg, "JPEGDATA") << c.name;
    EXPECT_EQ(jpeg->resampled, c.resampled) << c.name;
    EXPECT_EQ(jpeg->width, c.w) << c.name;
    EXPECT_EQ(jpeg->height, c.h) << c.name;
    const std::string calls = w.calls();
    // The probe has to be the first call in the log.
    EXPECT_TRUE(calls.starts_with("-g pixelWidth -g pixelHeight " + w.photo + "\n")) << c.name << ": " << calls;
    const std::string convert = std::string("-s format jpeg ") + (c.resampled ? "--resampleHeightWidthMax 2576 " : "") +
                                w.photo + " --out ";
    // The leading newline ties the match to the start of a later log line, and the match stops at
    // the folder's prefix because the rest of its name is random.
    EXPECT_NE(calls.find("\n" + convert + w.scratch.string() + "/vantory-heic-"), std::string::npos)
        << c.name << ": " << calls;
    EXPECT_FALSE(w.folders_left()) << c.name;
  }
}

// The script would report 4032 × 3024 after 5 seconds, but the probe may take 300 ms. Finishing in
// under 3 seconds shows that the probe was cut off; the absent width and the unset `resampled`
// show that its answer was not used.
TEST(HeicConvert, ASlowProbeIsSkippedAndTheConversionStillRuns) {
  SipsWorld w;
  w.fake("sleep 5; printf 'pixelWidth: 4032\\npixelHeight: 3024\\n'", "printf 'JPEGDATA' > \"$out\"");
  const auto start = std::chrono::steady_clock::now();
  auto jpeg = heic::convert_to_jpeg(w.photo, w.sips.string(), heic::Budget{20s, 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(jpeg->resampled);
  EXPECT_FALSE(jpeg->width);
  EXPECT_FALSE(w.folders_left());
}

TEST(HeicConvert, EveryFailureYieldsNothingAndLeavesNoFolder) {
  struct Case {
    const char* name;
    std::string convert;
    heic::Budget budget;
  };
  // The first case writes good bytes yet exits with 1, so the status decides before the file is
  // looked at. In the last, the script sleeps 5 seconds against a whole budget of 400 ms.
  const Case cases[] = {
      {"exits non-zero", "printf 'JPEGDATA' > \"$out\"; exit 1", {}},
      {"empty output", ": > \"$out\"", {}},
      {"no output", "true", {}},
      {"past the deadline", "sleep 5; printf 'JPEGDATA' > \"$out\"", {400ms, 100ms}},
  };
  for (const auto& c : cases) {
    SipsWorld w;
    w.fake("printf 'pixelWidth: 10\\npixelHeight: 10\\n'", c.convert);
    EXPECT_FALSE(heic::convert_to_jpeg(w.photo, w.sips.string(), c.budget)) << c.name;
    EXPECT_FALSE(w.folders_left()) << c.name;
  }
  SipsWorld w;
  // A program that does not exist fails both the probe and the conversion, and the folder made
  // before them must still go.
  EXPECT_FALSE(heic::convert_to_jpeg(w.photo, (w.tmp.path() / "no-sips").string()));
  EXPECT_FALSE(heic::convert_to_jpeg(w.photo));  // this system has no /usr/bin/sips
  EXPECT_FALSE(w.folders_left());
}

}  // namespace heic_test
