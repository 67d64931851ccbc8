// Showing a path in the desktop's file manager: a folder is opened, anything
// else is selected in the folder that holds it (never opened itself); the
// shell does the showing (api::App::reveal_item).
#pragma once

#include <filesystem>

namespace reveal_path {

// True for a folder the file manager opens (its last name has no "." after
// its first character, or the root), false for a bundle such as Build.app.
bool opens_as_folder(const std::filesystem::path& path);

}  // namespace reveal_path
