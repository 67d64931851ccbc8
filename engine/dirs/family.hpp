// Engine families: several engines live side by side under one base directory,
// one per family, each in base/engines/<family directory name>. The family is
// the channels family, or the dev family with its port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

class EngineFamily {
 public:
  enum class Kind : std::uint8_t { channels, dev };

  static EngineFamily channels() { return EngineFamily(Kind::channels, 0); }
  static EngineFamily dev(std::uint16_t port) { return EngineFamily(Kind::dev, port); }

  // The family a flavour names, after trimming Unicode white space at both
  // ends: "stable", "nightly", "channels" -> channels; "dev", "devpeer" -> dev
  // with `dev_port` (the flavour carries no port); anything else, other letter
  // cases included -> none.
  static std::optional<EngineFamily> from_flavor(std::string_view flavor, std::uint16_t dev_port);

  // The family an engine directory's last component names: "channels", or
  // "dev-" and a 16-bit decimal port with an optional leading "+". A last
  // component that is no plain UTF-8 name (root, "..", none) gives none.
  static std::optional<EngineFamily> from_dir_name(const std::filesystem::path& dir);

  Kind kind() const { return kind_; }
  // The dev family's port; 0 for the channels family.
  std::uint16_t port() const { return port_; }
  // "channels" or "dev" (the family as engine.json names it).
  std::string_view name() const { return kind_ == Kind::channels ? "channels" : "dev"; }
  // "channels", or "dev-" and the port in decimal.
  std::string dir_name() const;

  friend bool operator==(const EngineFamily&, const EngineFamily&) = default;

 private:
  EngineFamily(Kind kind, std::uint16_t port) : kind_(kind), port_(port) {}

  Kind kind_;
  std::uint16_t port_;  // 0 unless dev
};

// The last component of `path` as a plain name, the way the family directory is
// named: trailing separators and "." components do not count; a path that ends
// in the root or in ".." has none.
std::optional<std::string> last_plain_name(const std::filesystem::path& path);

}  // namespace engine
