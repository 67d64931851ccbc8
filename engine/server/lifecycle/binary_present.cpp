/*
 * Decides presence by looking for regular files at the running executable's link target and at the
 * launcher path, if there is one.
 */
#include "engine/server/lifecycle/binary_present.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "engine/server/lifecycle/shared.hpp"

namespace server {

bool path_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return true;
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = path.native();
  // Linux adds this suffix to the link target of an unlinked executable: "/opt/engine (deleted)"
  // is retried as "/opt/engine", so a new file at the old path counts as present.
  if (text.size() <= kDeleted.size() || !std::string_view(text).ends_with(kDeleted)) return false;
  return std::filesystem::is_regular_file(text.substr(0, text.size() - kDeleted.size()), ec);
}

bool binary_present(const Shared& shared) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !path_present(exe)) return false;
  return !shared.launcher || path_present(*shared.launcher);
}

}  // namespace server
