#include "kit/typed_path.hpp"

#include <string>

namespace kit {

std::optional<std::filesystem::path> typed_path(std::string_view text, const std::optional<std::filesystem::path>& home,
                                                const std::optional<std::filesystem::path>& base) {
  if (text == "~" || text.starts_with("~/")) {
    if (!home || home->empty()) return std::nullopt;
    std::string_view root(home->native());
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    std::string out = root == "/" ? std::string(text.substr(1)) : std::string(root) + std::string(text.substr(1));
    if (out.empty()) out = "/";
    return std::filesystem::path(std::move(out));
  }
  if (text.starts_with('/')) return std::filesystem::path(text);
  if (!base || base->empty()) return std::nullopt;
  return *base / std::filesystem::path(text);
}

}  // namespace kit
