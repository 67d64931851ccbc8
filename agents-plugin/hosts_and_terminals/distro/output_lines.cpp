/*
 * Splits at the line feed byte before removing NULs, so in UTF-16LE the feed's second byte opens
 * the next piece and is deleted there.
 */
#include "agents-plugin/hosts_and_terminals/distro/output_lines.hpp"

#include "kit/utf8.hpp"

namespace distro {

std::optional<std::string> WslOutputLines::next() {
  while (rest_) {
    const std::size_t at = rest_->find('\n');
    const std::string_view raw = rest_->substr(0, at);
    // The last piece has no line feed; clearing rest_ ends the walk on the following call.
    if (at == std::string_view::npos)
      rest_.reset();
    else
      rest_->remove_prefix(at + 1);
    std::string line;
    line.reserve(raw.size());
    for (char c : raw)
      if (c != '\0') line += c;
    const std::string_view trimmed = kit::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace distro
