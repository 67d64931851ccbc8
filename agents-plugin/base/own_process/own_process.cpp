#include "agents-plugin/base/own_process/own_process.hpp"

#include "kit/utf8.hpp"

namespace own_process {
namespace {

// The first white-space separated word of `text`, which starts with no space.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && kit::white_space_length(text.substr(at)) == 0) ++at;
  return text.substr(0, at);
}

}  // namespace

bool is_own_engine_command(std::string_view command) {
  const std::string_view line = kit::trim_white_space(command);
  if (line.empty()) return true;
  std::string_view program = first_word(line);
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  while (program.starts_with('-')) program.remove_prefix(1);
  if (program == "tmux") return true;
  return line.find("corrald") != std::string_view::npos || line.find("vantory-engine") != std::string_view::npos;
}

}  // namespace own_process
