#include "agents-plugin/agents/creation/thread_requests/listings.hpp"

#include <string>
#include <system_error>

#include "agents-plugin/agents/creation/thread_requests/claims.hpp"

namespace thread_requests {

RequestFiles::RequestFiles(const std::filesystem::path& dir, bool json_only) : entries_(dir), json_only_(json_only) {}

std::optional<std::filesystem::path> RequestFiles::next() {
  while (auto entry = entries_.next()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::status(entry->path(), ec)) || ec) continue;
    if (json_only_ && !is_request_name(entry->path().filename().string())) continue;
    return entry->path();
  }
  return std::nullopt;
}

}  // namespace thread_requests
