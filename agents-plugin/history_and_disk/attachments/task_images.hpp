// The task image commands' bodies: save an image into the shared attachments
// folder (held and published before its file exists), read one back from any
// root, delete some, and tell which paths still name files. All of them touch
// the file system; they run inline in the command dispatcher's sync arm.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"

namespace attachments {

inline constexpr std::string_view kAttachmentIoFailed = "attachment I/O failed";
inline constexpr std::string_view kOutsideAttachmentsDir = "attachment path is outside the attachments dir";

// `<32 hex digits>.png` in the primary root (made with its parents), the
// bytes written unchanged into a new file; the path is held and published
// first. A failure logs its cause, leaves no file and no hold, and is
// "attachment I/O failed".
std::expected<std::string, std::string> save_task_image(const AttachmentRoots& roots, HoldsRegistry& holds,
                                                        std::span<const std::uint8_t> bytes);

// The bytes of the file that `path` resolves to, when that lies anywhere
// below a root (links followed). Errors: "attachment I/O failed",
// "attachment path is outside the attachments dir".
std::expected<std::vector<std::uint8_t>, std::string> read_task_image(const AttachmentRoots& roots,
                                                                      const std::string& path);

// Deletes the files the path check accepts, then releases the holds of all
// `paths`.
void delete_task_images(const AttachmentRoots& roots, HoldsRegistry& holds, std::span<const std::string> paths);

// The paths that name regular files (links followed), in the given order.
std::vector<std::string> attachment_paths_existing(std::span<const std::string> paths);

}  // namespace attachments
