// Whether a provider program is installed for this user: found as an
// executable file in one of the folders of a PATH value, or in the user's
// local bin folder (~/.local/bin), where the background installs put it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace provider_cli {

// `name` (a plain file name: one with a "/" is never found) in the folders of
// `path_env` in order (empty entries skipped), then in <home>/.local/bin. A
// match is a regular file (links followed) this process may execute.
bool binary_present(std::string_view name, std::optional<std::string_view> path_env,
                    const std::filesystem::path& home);

}  // namespace provider_cli
