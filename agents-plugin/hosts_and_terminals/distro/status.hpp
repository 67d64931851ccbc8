// The distribution's status and refusal records as the distribution commands
// return them, and the two failure paths of creating and removing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace distro {

struct DistroStatus {
  std::string state;                       // "ready", "broken", "absent", "wslMissing", "wslNeedsReboot"
  std::string distro;                      // the distribution's name
  std::optional<std::uint64_t> revision;   // with "ready"
  std::optional<std::string> generation;   // with "ready"
  std::optional<std::string> user;         // with "ready", when not empty
  std::optional<std::string> reason;       // with "broken": where creation stopped, or why
  bool operator==(const DistroStatus&) const = default;
};

struct DistroRefusal {
  std::optional<std::uint64_t> required;   // "insufficientDisk" only
  std::optional<std::uint64_t> available;  // "insufficientDisk" only
  std::string code;
  bool operator==(const DistroRefusal&) const = default;
};

// The creation marker of `name`: "<name>.creating" in vantory/wsl of `base_dir`.
std::filesystem::path creation_marker(const std::filesystem::path& base_dir, std::string_view name);

// A creation that failed after its marker was written: a marker still there
// is overwritten with `reason` and a line feed (a missing one is not made,
// a failed write is ignored), and the status is "broken" with that reason.
DistroStatus creation_failed(const std::filesystem::path& base_dir, std::string_view name, std::string_view reason);

// A removal whose read of the distribution catalog failed: "catalogNotHome",
// the read's own error left out.
DistroRefusal catalog_unreadable();

}  // namespace distro
