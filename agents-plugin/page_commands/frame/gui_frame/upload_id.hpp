// The rule of an upload id, which `gui_upload` and the dropped and pasted
// image commands both read from the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace gui {

// The id unchanged when it has 1 to 64 characters, each an ASCII letter or
// digit, "-" or "_"; else "not a valid upload id".
std::expected<std::string, std::string> valid_upload_id(std::string_view id);

}  // namespace gui
