/*
 * Adds attachment paths to the shared registry and publishes the grown set, and turns a failure to
 * find the roots into one fixed error text whose detail goes to the log alone.
 */
#include "agents-plugin/history_and_disk/attachments/holds.hpp"

#include "agents-plugin/base/applog/applog.hpp"

namespace attachments {

void record_holds(const std::filesystem::path& attachments_dir, HoldsRegistry& registry,
                  std::span<const std::string> paths, const PublishHolds& publish) {
  const std::filesystem::path holds_dir = attachments_dir / kHoldsDirName;
  std::lock_guard lock(registry.mutex);
  bool added = false;
  // The insert stands left of || so that it runs for every path; with added first, the paths after
  // the first new one would be left out.
  for (const std::string& path : paths) added = registry.paths.insert(path).second || added;
  if (added && publish) publish(holds_dir, kHoldsOwner, registry.paths);
}

std::expected<AttachmentRoots, std::string> attachment_roots_for(const kit::AppHandle& app, std::string_view command) {
  auto roots = attachment_roots(app);
  if (!roots) {
    applog::warn(command, "cannot resolve attachment roots: " + roots.error().describe());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  return std::move(*roots);
}

}  // namespace attachments
