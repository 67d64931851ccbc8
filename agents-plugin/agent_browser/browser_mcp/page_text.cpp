#include "agents-plugin/agent_browser/browser_mcp/page_text.hpp"

#include <algorithm>
#include <vector>

namespace browser_mcp::tools {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TextPage cut_text_page(std::string_view text, std::size_t start) {
  std::size_t pos = std::min(start, text.size());
  while (pos < text.size() && continuation(text[pos])) ++pos;
  if (pos == text.size()) return {};
  std::string_view rest = text.substr(pos);
  if (rest.size() <= kTextPageBytes) return TextPage{std::string(rest), false, std::nullopt};
  for (std::size_t i = kTextPageBytes; i >= 1; --i) {
    if (rest[i] == '\n') return TextPage{std::string(rest.substr(0, i)), true, pos + i + 1};
  }
  std::size_t i = kTextPageBytes;
  while (i > 0 && continuation(rest[i])) --i;
  return TextPage{std::string(rest.substr(0, i)), true, pos + i};
}

bool check_filter_pattern(std::string_view pattern) {
  std::size_t units = 0;
  for (char c : pattern) {
    auto b = static_cast<unsigned char>(c);
    if (continuation(c)) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  if (units > 200) return false;
  std::size_t groups = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return false;
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++groups;
    } else if (c == ')') {
      if (groups == 0) return false;
      --groups;
    }
  }
  return !in_class && groups == 0;
}

}  // namespace browser_mcp::tools
