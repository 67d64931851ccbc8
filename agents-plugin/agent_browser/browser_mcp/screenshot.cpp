/*
 * Turns a tab's captured RGBA pixels into a size-limited Base64 PNG. capture_screenshot leads the
 * way: it ensures the view, takes a snapshot, and passes it through capture_png, within_limit and
 * base64. Failures travel as short strings in std::expected, and the capture codes are folded into
 * one message before they reach the caller.
 */
#include "agents-plugin/agent_browser/browser_mcp/screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"

namespace browser_mcp::ops {
namespace {

using browser::Clock;

std::expected<Png, std::string> encode(const image::Rgba& img) {
  auto png = image::encode_rgba_png(img.pixels, img.width, img.height);
  if (!png) return std::unexpected(std::string("captureFailed"));
  return Png{std::string(png->begin(), png->end()), img.width, img.height};
}

// Base64 writes 4 characters for each started group of 3 bytes, so the size is rounded up to
// groups. With the default limit, 3145728 bytes make 1048576 groups and pass; one byte more makes
// 1048577 and is over.
bool over_limit(const Png& png, std::uint64_t max_groups) { return (png.bytes.size() + 2) / 3 > max_groups; }

}  // namespace

std::expected<Png, std::string> capture_png(const browser::Snapshot& shot, std::uint32_t width) {
  // The later steps rely on exactly 4 bytes per pixel: a 10x5 capture must hold 200. Widening
  // before the multiplication keeps large sizes from wrapping at 32 bits.
  if (shot.width == 0 || shot.height == 0 ||
      shot.rgba.size() != static_cast<std::size_t>(shot.width) * shot.height * 4) {
    return std::unexpected(std::string("captureFailed"));
  }
  image::Rgba img{shot.width, shot.height, shot.rgba};
  // A capture is never enlarged. The height keeps the proportions: 1280x720 at width 640 gives 640
  // * 720 / 1280 = 360.
  if (width < img.width) {
    // at least one row: a width of 1 still gives an image
    const auto height = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(width) * img.height / img.width), 1);
    img = image::resize_triangle(img, width, height);
  }
  // Every fourth byte from index 3 is an alpha value. One non-zero alpha is enough, so an opaque
  // black page is not blank.
  bool painted = false;
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) {
    if (img.pixels[i] != 0) {
      painted = true;
      break;
    }
  }
  if (!painted) return std::unexpected(std::string("captureFailed"));
  return encode(img);
}

std::expected<Png, std::string> within_limit(Png png, std::uint64_t max_groups) {
  if (!over_limit(png, max_groups)) return png;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(png.bytes.data()), png.bytes.size());
  // Png keeps only encoded bytes, so the pixels have to be decoded again before they can be
  // scaled.
  auto img = image::decode_rgba(bytes, static_cast<std::uint64_t>(png.width) * png.height);
  if (!img) return std::unexpected(std::string("Screenshot too large"));
  const std::uint32_t w = std::max<std::uint32_t>(img->width / 2, 1);
  const std::uint32_t h = std::max<std::uint32_t>(img->height / 2, 1);
  auto halved = encode(image::resize_triangle(*img, w, h));
  // There is no second halving: an image still over the limit is refused, and a failed encoding
  // gets the same message.
  if (!halved || over_limit(*halved, max_groups)) return std::unexpected(std::string("Screenshot too large"));
  return halved;
}

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

tools::OpResult<tools::Screenshot> capture_screenshot(browser::Browser& b, std::string_view agent,
                                                      std::string_view tab, std::uint32_t width) {
  if (auto ensured = ensure_view_core(b, agent, tab); !ensured) {
    if (ensured.error() == "notLiveWebview") return std::unexpected(std::string("Screenshot failed"));
    return std::unexpected(ensured.error());
  }
  const Clock::time_point start = Clock::now();
  const std::string label = browser::view_label(agent, tab);
  // Starts as a failure, so a tab without load flags or without a live view still reaches the log
  // line below.
  std::expected<Png, std::string> png = std::unexpected(std::string("notLiveWebview"));
  if (load_flags(b, agent, tab) && b.services.host->exists(label)) {
    auto shot = b.services.host->snapshot(label);
    if (shot) {
      png = capture_png(*shot, width);
    } else {
      png = std::unexpected(shot.error() == "captureTimeout" ? shot.error() : std::string("captureFailed"));
    }
  }
  // The time covers the snapshot and capture_png, not the view's preparation. The size check comes
  // later, so a line with outcome=ok can still be followed by "Screenshot too large".
  applog::info("browser.capture",
               fmt::format("agent={} tab={} outcome={} layout=hidden took_ms={}", agent, tab, png ? "ok" : "failed",
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  if (!png) {
    const std::string& code = png.error();
    if (code == "captureFailed" || code == "captureTimeout" || code == "notLiveWebview") {
      return std::unexpected(std::string("Screenshot failed"));
    }
    return std::unexpected(code);
  }
  auto limited = within_limit(std::move(*png));
  if (!limited) return std::unexpected(limited.error());
  // The size given is that of the image sent, which may be half of what was captured.
  return tools::Screenshot{base64(limited->bytes), limited->width, limited->height};
}

}  // namespace browser_mcp::ops
