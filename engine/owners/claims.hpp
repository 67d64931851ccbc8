// The owners directory shared by the engines under one base directory, and the
// registry of the agent owner claims that this engine process holds. The claim
// files themselves are written elsewhere; the registry only remembers which
// agents this engine holds, for the periodic sweep and for release.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace owners {

// base/runtime/owners for an engine directory base/engines/<family directory>;
// none when the parent is not named "engines", the last component names no
// engine family, or there is no base. Touches no file.
std::optional<std::filesystem::path> owners_dir(const std::filesystem::path& engine_dir);

// One per engine process. Safe to share between threads; moving it while
// another thread uses it is a bug of the caller.
class Claims {
 public:
  // None when the engine directory has no owners directory (see owners_dir).
  // The label is "Vantory engine (<engine directory name>)". Creates no file.
  static std::optional<Claims> create(const std::filesystem::path& engine_dir);

  Claims(Claims&& other) noexcept;
  Claims& operator=(Claims&& other) noexcept;
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& label() const { return label_; }

  // A copy of the held agent ids, in no particular order.
  std::vector<std::string> held() const;
  // True when the id was not held before.
  bool add(std::string_view agent_id);
  // True when the id was held.
  bool remove(std::string_view agent_id);

 private:
  Claims(std::filesystem::path dir, std::string label) : dir_(std::move(dir)), label_(std::move(label)) {}

  std::filesystem::path dir_;  // base/runtime/owners; fixed after creation
  std::string label_;          // identifies this engine in its claims; fixed after creation
  mutable std::mutex mutex_;   // guards held_ (a leaf lock: nothing is taken while it is held)
  std::unordered_set<std::string> held_;
};

}  // namespace owners
