/*
 * Runs the program at `sips` twice under one deadline: first to ask for the photo's size, then to
 * write a JPEG into a fresh folder, from which it is read back. The size query may fail: that
 * costs the reported size and the scaling, not the JPEG. A failure of the folder, the conversion
 * or the read-back gives nothing, and a guard object removes the folder on the way out.
 */
#include "agents-plugin/history_and_disk/heic/convert.hpp"

#include <sys/stat.h>

#include <charconv>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/uuid.hpp"

namespace heic {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kLongestSide = 2576;
constexpr std::uintmax_t kMaxJpegBytes = 26'214'400;

std::string hc_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The whole text must be digits after one optional plus sign, which from_chars does not take
// itself: "+2577" gives 2577, while "big", "12px", "" and values past 32 bits give nothing.
std::optional<std::uint32_t> hc_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct Probed {
  std::optional<std::uint32_t> width, height;
};

// Lines without a colon are skipped. A repeated key overwrites the earlier value, even with
// nothing when the later text is no number.
Probed hc_parse_probe(std::string_view out) {
  Probed p;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = hc_trim(line.substr(0, colon));
    const std::string value = hc_trim(line.substr(colon + 1));
    if (key == "pixelWidth") p.width = hc_u32(value);
    if (key == "pixelHeight") p.height = hc_u32(value);
  }
  return p;
}

// Rounds toward zero, so less than a millisecond left already counts as 0, which the callers treat
// as expired; negative past the deadline.
std::chrono::milliseconds hc_left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

struct FolderGone {
  fs::path dir;
  ~FolderGone() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

std::optional<HeicJpeg> convert_to_jpeg(std::string_view source, std::string_view sips, const Budget& budget) {
  const auto start = Clock::now();
  const auto deadline = start + budget.whole;
  auto uuid = kit::random_uuid_simple();
  if (!uuid) {
    throw std::runtime_error("could not retrieve random bytes for uuid: " +
                             std::error_code(uuid.error(), std::generic_category()).message());
  }
  const std::string name = "vantory-heic-" + *uuid;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / name;
  if (ec || !fs::create_directory(dir, ec) || ec) return std::nullopt;
  // Declared once the folder exists, so each later return, or an exception, removes it with its
  // contents.
  const FolderGone gone{dir};
  ::chmod(dir.c_str(), 0700);
  const fs::path out = dir / "out.jpg";

  auto convert = spawn_gate::command(sips);
  convert.args({"-s", "format", "jpeg"});
  subprocess::CaptureBudget caps;
  HeicJpeg result;

  if (hc_left(deadline).count() > 0) {
    auto probe = spawn_gate::command(sips);
    probe.args({"-g", "pixelWidth", "-g", "pixelHeight", source}).stdin_to(spawn_gate::Stdio::Null);
    caps.timeout = std::min(hc_left(deadline), budget.probe);
    auto ran = subprocess::capture_until(probe, std::nullopt, caps);
    // Truncated output is refused because a number cut short, 4032 as 40, would still parse.
    if (ran && ran->status.success() && !ran->stdout_truncated) {
      const Probed p = hc_parse_probe(ran->stdout_bytes);
      if (p.width && p.height) {
        result.width = p.width;
        result.height = p.height;
        if (std::max(*p.width, *p.height) > kLongestSide) {
          // The text must stay equal to kLongestSide, which decides whether it is passed.
          convert.args({"--resampleHeightWidthMax", "2576"});
          result.resampled = true;
        }
      }
    }
  }
  convert.arg(source).args({"--out", out.string()}).stdin_to(spawn_gate::Stdio::Null);
  if (hc_left(deadline).count() <= 0) return std::nullopt;
  // The conversion gets what the probe left: after 5 of 20 seconds, 15.
  caps.timeout = hc_left(deadline);
  auto ran = subprocess::capture_until(convert, std::nullopt, caps);
  if (!ran || !ran->status.success()) return std::nullopt;

  // A missing output file shows up here as an error; checking the size first keeps an oversized
  // file from being read into memory.
  const auto size = fs::file_size(out, ec);
  if (ec || size == 0 || size > kMaxJpegBytes) return std::nullopt;
  auto jpeg = kit::read_regular_file(out);
  if (!jpeg || jpeg->size() != size) return std::nullopt;
  result.jpeg.assign(jpeg->begin(), jpeg->end());
  result.transcode_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

}  // namespace heic
