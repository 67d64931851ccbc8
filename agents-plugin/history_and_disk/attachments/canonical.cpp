#include "agents-plugin/history_and_disk/attachments/canonical.hpp"

#include <stdlib.h>

#include <memory>

namespace attachments {

void insert_canonical_paths(PathSet& set, std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    // A path holding a NUL byte cannot be asked about; it is kept as given.
    const std::unique_ptr<char, decltype(&::free)> resolved(
        path.find('\0') == std::string::npos ? ::realpath(path.c_str(), nullptr) : nullptr, &::free);
    if (resolved) set.emplace(resolved.get());
    else set.insert(path);
  }
}

}  // namespace attachments
