// The file name an upload is stored under: the last component of the name the
// application sent, accepted only when it is an ordinary, visible file name.
// The application applies the same rule when it reads an upload back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Most bytes of an upload's file name.
inline constexpr std::size_t kUploadNameMax = 128;

// The last component of `requested` read as a path (trailing "/" ignored);
// none when it is empty, ".", "..", longer than 128 bytes, not valid UTF-8,
// begins with ".", or holds a control character (U+0000-U+001F,
// U+007F-U+009F) or a backslash.
std::optional<std::string> safe_upload_name(std::string_view requested);

}  // namespace protocol
