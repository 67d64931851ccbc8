#include "agents-plugin/agents/thread_requests/listings.hpp"

#include <string>
#include <system_error>

#include "kit/utf8.hpp"

namespace thread_requests {
namespace {

// "x.json" and ".x.json" have the extension, ".json" and ".." do not; the
// name must also be UTF-8 and not hidden.
bool visible_json_name(const std::string& name) {
  if (!kit::valid_utf8(name) || name.starts_with(".")) return false;
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

RequestFiles::RequestFiles(const std::filesystem::path& dir, bool json_only) : entries_(dir), json_only_(json_only) {}

std::optional<std::filesystem::path> RequestFiles::next() {
  while (auto entry = entries_.next()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::status(entry->path(), ec)) || ec) continue;
    if (json_only_ && !visible_json_name(entry->path().filename().string())) continue;
    return entry->path();
  }
  return std::nullopt;
}

}  // namespace thread_requests
