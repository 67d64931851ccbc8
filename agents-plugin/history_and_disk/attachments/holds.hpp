// The two steps that the task and attachment commands share: recording the
// attachment files this installation holds (so that another installation
// sharing the attachments folder does not sweep them), and the attachment
// roots of a command with the one error the page is given.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/history_and_disk/attachments/roots.hpp"
#include "kit/dirs.hpp"

namespace attachments {

// ".holds" in the shared attachments folder, and the file name of this
// installation's holds in it.
inline constexpr std::string_view kHoldsDirName = ".holds";
inline constexpr std::string_view kHoldsOwner = "com.vantory";

// The attachment paths this installation holds, ordered.
struct HoldsRegistry {
  std::mutex mutex;  // guards paths
  std::set<std::string> paths;
};

// Writes the whole set as the holds file of `owner` in `holds_dir` (logging
// its own failure).
using PublishHolds = std::function<void(const std::filesystem::path& holds_dir, std::string_view owner,
                                        const std::set<std::string>& paths)>;

// Adds `paths` to the registry and, when any was new, publishes the whole set
// under the registry's lock. Nothing is written for known or no paths.
void record_holds(const std::filesystem::path& attachments_dir, HoldsRegistry& registry,
                  std::span<const std::string> paths, const PublishHolds& publish);

// The roots, or "attachment I/O failed" after "[vantory] WARN <command>
// cannot resolve attachment roots: <error with its causes>".
std::expected<AttachmentRoots, std::string> attachment_roots_for(const kit::AppHandle& app, std::string_view command);

}  // namespace attachments
