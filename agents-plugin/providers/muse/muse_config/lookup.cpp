/*
 * Each dotted key is followed by moving a pointer down through the document, and only the value
 * reached at the end is copied, so the entries do not depend on the document's lifetime.
 */
#include "agents-plugin/providers/muse/muse_config/lookup.hpp"

#include <string_view>

namespace muse_config {

std::vector<LookupEntry> lookup_keys(const std::vector<std::string>& keys, const json::Value& document) {
  std::vector<LookupEntry> out;
  for (const std::string& key : keys) {
    const json::Value* at = &document;
    std::string_view rest = key;
    bool found = true;
    while (found) {
      const std::size_t dot = rest.find('.');
      // Without a dot, substr takes all that is left. "ui." leaves an empty last part, looked up
      // as the key "".
      const std::string_view part = rest.substr(0, dot);
      const boost::json::object* object = at->if_object();
      const boost::json::value* next = object ? object->if_contains(part) : nullptr;
      if (!next) {
        found = false;
        break;
      }
      at = next;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (!found || at->is_null()) continue;
    out.push_back(LookupEntry{key, *at, "user"});
  }
  return out;
}

}  // namespace muse_config
