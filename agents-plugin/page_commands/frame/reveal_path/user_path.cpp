/*
 * Resolves a text in stages, the checks on the text first and the file system last, so a refused
 * text costs no disk access here.
 */
#include "agents-plugin/page_commands/frame/reveal_path/user_path.hpp"

#include <system_error>

#include "kit/typed_path.hpp"
#include "kit/utf8.hpp"

namespace reveal_path {

std::expected<std::filesystem::path, std::string> resolve_user_path(const std::filesystem::path& base,
                                                                    const std::filesystem::path& home,
                                                                    std::string_view text) {
  const auto not_found = [] { return std::unexpected(std::string("fileNotFound")); };
  const std::string_view trimmed = kit::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxUserPathBytes) return not_found();
  // System calls end a path at the first NUL, so "src/main.cpp" followed by NUL and "x" would
  // otherwise resolve as "src/main.cpp".
  if (trimmed.find('\0') != std::string_view::npos) return not_found();

  const auto formed = kit::typed_path(trimmed, home, base);
  if (!formed) return not_found();

  std::error_code ec;
  // The error_code overload reports a missing file or a link loop as a value, not as an exception.
  auto canonical = std::filesystem::canonical(*formed, ec);
  if (ec) return not_found();
  return canonical;
}

}  // namespace reveal_path
