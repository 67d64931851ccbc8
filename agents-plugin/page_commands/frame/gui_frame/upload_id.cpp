/*
 * Accepts or refuses an id as a whole, without trimming or repairing it: "a_b-9" comes back as it
 * is, "a.b" is refused.
 */
#include "agents-plugin/page_commands/frame/gui_frame/upload_id.hpp"

namespace gui {

std::expected<std::string, std::string> valid_upload_id(std::string_view id) {
  // The size is in bytes: 64 pass, 65 do not.
  bool ok = !id.empty() && id.size() <= 64;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) ok = false;
  }
  if (!ok) return std::unexpected(std::string("not a valid upload id"));
  return std::string(id);
}

}  // namespace gui
