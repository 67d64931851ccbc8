// The page's image commands: the task images (save_task_image,
// read_task_image, delete_task_images, attachment_paths_existing, inline in
// the sync arm) and the dropped and pasted images (stat_dropped_file,
// read_dropped_image, attach_dropped_image, read_attachment_thumbnail,
// upload_remote_paste_file, save_remote_clipboard_image, their file and
// image work on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace gui {

// "bytes"-like arguments: a JSON array of integers 0 to 255.
Arg<std::vector<std::uint8_t>> command_arg_bytes(std::string_view command, std::string_view key, const Args& args);

std::span<const CommandRow> image_rows();

}  // namespace gui
