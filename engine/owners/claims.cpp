#include "engine/owners/claims.hpp"

#include "engine/dirs/family.hpp"

namespace owners {

namespace {

// The engine directory split as base / "engines" / family name, lexically.
struct EngineDirParts {
  std::filesystem::path base;
  std::string name;
};

std::optional<EngineDirParts> split_engine_dir(const std::filesystem::path& engine_dir) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : engine_dir) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.size() < 2) return std::nullopt;
  const auto name = engine::last_plain_name(engine_dir);
  if (!name || parts.back() != *name) return std::nullopt;
  if (parts[parts.size() - 2] != "engines") return std::nullopt;
  if (!engine::EngineFamily::from_dir_name(engine_dir)) return std::nullopt;

  // What stands before "engines" is the base; a relative "engines/<name>" has
  // the empty base, so the owners directory is relative too.
  std::filesystem::path base;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) base /= parts[i];
  return EngineDirParts{std::move(base), *name};
}

}  // namespace

std::optional<std::filesystem::path> owners_dir(const std::filesystem::path& engine_dir) {
  auto parts = split_engine_dir(engine_dir);
  if (!parts) return std::nullopt;
  return parts->base / "runtime" / "owners";
}

std::optional<Claims> Claims::create(const std::filesystem::path& engine_dir) {
  auto parts = split_engine_dir(engine_dir);
  if (!parts) return std::nullopt;
  // from_dir_name has already required the name to be valid UTF-8.
  return Claims(parts->base / "runtime" / "owners", "Vantory engine (" + parts->name + ")");
}

Claims::Claims(Claims&& other) noexcept : dir_(std::move(other.dir_)), label_(std::move(other.label_)) {
  std::lock_guard lock(other.mutex_);
  held_ = std::move(other.held_);
}

Claims& Claims::operator=(Claims&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    dir_ = std::move(other.dir_);
    label_ = std::move(other.label_);
    held_ = std::move(other.held_);
  }
  return *this;
}

std::vector<std::string> Claims::held() const {
  std::lock_guard lock(mutex_);
  return {held_.begin(), held_.end()};
}

bool Claims::add(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  return held_.emplace(agent_id).second;
}

bool Claims::remove(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  return held_.erase(std::string(agent_id)) > 0;
}

}  // namespace owners
