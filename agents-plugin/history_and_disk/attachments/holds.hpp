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

#include "agents-plugin/agents/state/app_state/attachment_holds.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"
#include "kit/dirs.hpp"

namespace attachments {

// ".holds" in the shared attachments folder, and the file name of this
// installation's holds in it.
inline constexpr std::string_view kHoldsDirName = ".holds";
inline constexpr std::string_view kHoldsOwner = "com.vantory";


// Writes the whole set as the holds file of `owner` in `holds_dir` (logging
// its own failure).
using PublishHolds = std::function<void(const std::filesystem::path& holds_dir, std::string_view owner,
                                        const std::set<std::string>& paths)>;

// Adds `paths` to the registry and, when any was new, publishes the whole set
// under the registry's lock. Nothing is written for known or no paths.
void record_holds(const std::filesystem::path& attachments_dir, HoldsRegistry& registry,
                  std::span<const std::string> paths, const PublishHolds& publish);

// Where this installation publishes its held set: the holds folder in the
// primary root and the file `<install>.json` in it.
struct HoldsFile {
  std::filesystem::path dir;
  std::string install{kHoldsOwner};
};
HoldsFile holds_file_of(const AttachmentRoots& roots);

// The installation that may share the attachments folder with this one.
inline constexpr std::string_view kNightlyInstall = "com.vantory.nightly";

// Writes `paths` as {"paths":[...]} to `<install>.json` in the holds folder
// (made with its parents) through a temporary ".<install>.<uuid>.tmp" that is
// flushed and renamed into place. The caller holds the registry's lock. A
// failure logs "[vantory] WARN attachments.holds_publish_failed kind=<kind>
// held=<n>" and leaves the older file as it was.
void publish_holds(const HoldsFile& file, const std::set<std::string>& paths);

// A PublishHolds that calls publish_holds.
PublishHolds holds_publisher();

// Takes `paths` out of the registry and publishes once when any was held.
void release_holds(HoldsRegistry& registry, const HoldsFile& file, std::span<const std::string> paths);

// Every path any installation holds: the union of the "*.json" files of the
// holds folder (each path canonical when it resolves). Each of `peers` must
// have its file ("peerHoldsUnknown install=<peer>"); a missing folder is the
// empty set; other errors "holdsUnlistable kind=<kind>", "holdsUnreadable
// kind=<kind>", "holdsUnparseable".
std::expected<std::set<std::string>, std::string> read_holds(const std::filesystem::path& holds_dir,
                                                            std::span<const std::string> peers);

// The roots, or "attachment I/O failed" after "[vantory] WARN <command>
// cannot resolve attachment roots: <error with its causes>".
std::expected<AttachmentRoots, std::string> attachment_roots_for(const kit::AppHandle& app, std::string_view command);

}  // namespace attachments
