/*
 * Accepts a name only if each byte is in the permitted ASCII set: "tab:1/x" passes, "a b" and ""
 * fail.
 */
#include "app/api/event_name.hpp"

namespace api {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace api
