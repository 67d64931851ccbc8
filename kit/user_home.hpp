// The user's home folder as the application takes it: $HOME when it is an
// absolute path, else the user database's entry for this user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kit {

// None when neither gives an absolute path.
std::optional<std::filesystem::path> user_home();

// <HOME>/.vantory, the folder every one of the program's own files lives
// under. Refuses an unset, empty or relative HOME, which would place the
// folder, and every sweep and delete under it, against the working folder.
std::expected<std::filesystem::path, std::string> vantory_home_dir();

}  // namespace kit
