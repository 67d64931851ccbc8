/*
 * Scans the list once and returns at the first match in either form, even when that match has no
 * value; engine_dir_arg just turns the result into a path.
 */
#include "engine/dirs/args.hpp"

namespace engine {

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == name) {
      if (i + 1 < args.size() && !args[i + 1].empty()) return args[i + 1];
      return std::nullopt;
    }
    // Requiring "=" right after the name keeps "--engine-dirs=x" from matching "--engine-dir".
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      const std::string_view rest = arg.substr(name.size() + 1);
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> engine_dir_arg(std::span<const std::string> args) {
  auto value = flag_value(args, "--engine-dir");
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

}  // namespace engine
