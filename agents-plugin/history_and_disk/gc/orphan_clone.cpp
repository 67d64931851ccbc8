#include "agents-plugin/history_and_disk/gc/orphan_clone.hpp"

#include <string_view>

#include "kit/utf8.hpp"

namespace gc {

namespace {

// The last component that is neither empty nor "." (a "." after a name does
// not end the path: "a/." names "a"); none when it is ".." or there is none.
std::string_view oc_last_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  return last == ".." ? std::string_view{} : last;
}

}  // namespace

OrphanCloneWire OrphanCloneWire::from(const OrphanClone& orphan) {
  const std::string& bytes = orphan.path.native();
  return OrphanCloneWire{kit::lossy_utf8(bytes), kit::lossy_utf8(oc_last_name(bytes))};
}

}  // namespace gc
