// The user's home folder as the application takes it: $HOME when it is an
// absolute path, else the user database's entry for this user.
#pragma once

#include <filesystem>
#include <optional>

namespace kit {

// None when neither gives an absolute path.
std::optional<std::filesystem::path> user_home();

}  // namespace kit
