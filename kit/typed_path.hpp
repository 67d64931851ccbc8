// A path as a person types it into the page or an agent names it: the
// home-folder shorthand and a relative path read the one way everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kit {

// "~" is `home`; a leading "~/" continues `home` as written, so "~//x" stays
// under the home folder as a shell reads it (trailing separators of `home`
// are dropped first, and a home of "/" gives "/x"); an absolute text is taken
// as it is; any other text is relative to `base`. None when the text needs a
// home or a base that is absent or empty. Nothing is trimmed or resolved.
std::optional<std::filesystem::path> typed_path(std::string_view text, const std::optional<std::filesystem::path>& home,
                                                const std::optional<std::filesystem::path>& base);

}  // namespace kit
