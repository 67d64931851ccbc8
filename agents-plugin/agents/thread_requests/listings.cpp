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

RequestFiles::RequestFiles(const std::filesystem::path& dir, bool json_only) : json_only_(json_only) {
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(dir, ec);
  if (ec) it_ = {};
}

std::optional<std::filesystem::path> RequestFiles::next() {
  std::error_code ec;
  for (; it_ != std::filesystem::directory_iterator(); it_.increment(ec)) {
    if (ec) return std::nullopt;
    std::filesystem::path path = it_->path();
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) continue;
    if (json_only_ && !visible_json_name(path.filename().string())) continue;
    it_.increment(ec);
    if (ec) it_ = {};
    return path;
  }
  return std::nullopt;
}

}  // namespace thread_requests
