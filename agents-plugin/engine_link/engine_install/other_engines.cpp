#include "agents-plugin/engine_link/engine_install/other_engines.hpp"

#include <system_error>

#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "kit/utf8.hpp"

namespace keeper {

OtherEngineNames::OtherEngineNames(const std::filesystem::path& dir, std::optional<std::string> current)
    : current_(std::move(current)) {
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(dir, ec);
  if (ec) it_ = {};
}

std::optional<std::string> OtherEngineNames::next() {
  std::error_code ec;
  for (; it_ != std::filesystem::directory_iterator(); it_.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it_->path().filename().string();
    if (!kit::valid_utf8(name) || !engine::install::parse_build_file(name)) continue;
    if (current_ && name == *current_) continue;
    it_.increment(ec);
    if (ec) it_ = {};
    return name;
  }
  return std::nullopt;
}

}  // namespace keeper
