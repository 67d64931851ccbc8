// Screenshots of agents' tabs: the tab's view is made sure of (adopted or
// rebuilt), its visible pixels captured (hidden background views paint
// too), brought to the requested width, checked not blank, encoded as PNG
// within 4 Mi Base64 characters (one halving tried) and given as Base64.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/host.hpp"
#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/agent_browser/browser_mcp/tools.hpp"

namespace browser_mcp::ops {

// The most 3-byte groups of PNG bytes a result may carry.
inline constexpr std::uint64_t kMaxPngGroups = 1048576;

// A capture's PNG bytes with their pixel size.
struct Png {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The captured pixels at `width` (scaled down when narrower than the
// capture), refused as "captureFailed" when no pixel has alpha above 0 or
// encoding fails.
std::expected<Png, std::string> capture_png(const browser::Snapshot& shot, std::uint32_t width);

// The PNG within the size limit (halved once when over it), else "Screenshot too large".
std::expected<Png, std::string> within_limit(Png png, std::uint64_t max_groups = kMaxPngGroups);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

// The whole operation: Ok(Base64 PNG, pixel width, height), else "Screenshot
// failed", "Screenshot too large" or the rebuild's failure code.
tools::OpResult<tools::Screenshot> capture_screenshot(browser::Browser& browser, std::string_view agent,
                                                      std::string_view tab, std::uint32_t width);

}  // namespace browser_mcp::ops
