// The text pages of the browser tools: a long text in pages of at most
// 20480 bytes, and the quick check of a log filter pattern.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace browser_mcp::tools {

inline constexpr std::size_t kTextPageBytes = 20480;

struct TextPage {
  std::string text;
  bool truncated = false;
  std::optional<std::size_t> next;  // where the following page starts; present when truncated
};

// The page of `text` from byte `start` (moved on to a character boundary),
// ending before the last newline within the page's bytes when there is one.
TextPage cut_text_page(std::string_view text, std::size_t start);

// False for a pattern of more than 200 UTF-16 units, a trailing "\", or an
// unbalanced group or character class.
bool check_filter_pattern(std::string_view pattern);

}  // namespace browser_mcp::tools
