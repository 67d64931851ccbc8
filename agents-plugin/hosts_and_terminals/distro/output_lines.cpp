#include "agents-plugin/hosts_and_terminals/distro/output_lines.hpp"

namespace distro {
namespace {

bool line_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> WslOutputLines::next() {
  while (rest_) {
    const std::size_t at = rest_->find('\n');
    const std::string_view raw = rest_->substr(0, at);
    if (at == std::string_view::npos)
      rest_.reset();
    else
      rest_->remove_prefix(at + 1);
    std::string line;
    line.reserve(raw.size());
    for (char c : raw)
      if (c != '\0') line += c;
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && line_space(line[begin])) ++begin;
    while (end > begin && line_space(line[end - 1])) --end;
    if (begin < end) return line.substr(begin, end - begin);
  }
  return std::nullopt;
}

}  // namespace distro
