#include "agents-plugin/engine_link/engine_install/other_engines.hpp"

#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "kit/utf8.hpp"

namespace keeper {

OtherEngineNames::OtherEngineNames(const std::filesystem::path& dir, std::optional<std::string> current)
    : entries_(dir), current_(std::move(current)) {}

std::optional<std::string> OtherEngineNames::next() {
  while (auto entry = entries_.next()) {
    std::string name = entry->path().filename().string();
    if (!kit::valid_utf8(name) || !engine::install::parse_build_file(name)) continue;
    if (!current_ || name != *current_) return name;
  }
  return std::nullopt;
}

}  // namespace keeper
