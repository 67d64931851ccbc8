/*
 * Walks a folder through the error-code overloads, so a failed open or step ends the walk instead
 * of throwing.
 */
#include "kit/dir_entries.hpp"

#include <system_error>

namespace kit {

DirEntries::DirEntries(const std::filesystem::path& dir) {
  it_ = std::filesystem::directory_iterator(dir, open_error_);
  if (open_error_) it_ = {};
}

std::optional<std::filesystem::directory_entry> DirEntries::next() {
  if (it_ == std::filesystem::directory_iterator()) return std::nullopt;
  // Copied before the increment, which moves the iterator off this entry.
  std::filesystem::directory_entry entry = *it_;
  std::error_code ec;
  it_.increment(ec);
  if (ec) it_ = {};
  return entry;
}

}  // namespace kit
