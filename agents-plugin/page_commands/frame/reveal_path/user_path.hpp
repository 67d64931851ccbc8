// A path an agent mentions in its output, as the user would mean it: relative
// to the agent's working directory, or to the home directory after "~" or
// "~/", or absolute. The path check and the reveal command resolve it here.
//
// Touches the file system (it resolves the path); blocks. Every refusal is
// the one code "fileNotFound", so a caller cannot tell a missing file from
// an unacceptable text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace reveal_path {

inline constexpr std::size_t kMaxUserPathBytes = 1024;  // after trimming

// The canonical path (links followed; it must exist), or "fileNotFound" for
// an empty text, one longer than kMaxUserPathBytes, one holding a NUL byte,
// or one that does not resolve, and for "~" or "~/..." when `home` is
// empty. The text is read by kit::typed_path: "~user" is a name in the base
// directory.
std::expected<std::filesystem::path, std::string> resolve_user_path(const std::filesystem::path& base,
                                                                    const std::filesystem::path& home,
                                                                    std::string_view text);

}  // namespace reveal_path
