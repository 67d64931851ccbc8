#include "agents-plugin/agents/sessions/browser_mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kit/uuid.hpp"

namespace gui {
namespace {

std::mutex bmc_dir_mutex;                          // a leaf; guards bmc_dir
std::optional<std::filesystem::path> bmc_dir;     // the remembered folder

// A directory of this user with no group or other bits, seen without
// following a link.
bool bmc_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

kit::IoResult<std::string> new_browser_mcp_token() {
  auto token = new_uuid_text();
  if (token) std::erase(*token, '-');
  return token;
}

kit::IoResult<std::string> new_uuid_text() {
  auto uuid = kit::random_uuid_v4();
  if (!uuid) return std::unexpected(kit::from_errno(uuid.error(), "random UUID"));
  return std::move(*uuid);
}

std::string sanitized_agent_id(std::string_view agent_id) {
  std::string out(agent_id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

kit::IoResult<std::filesystem::path> browser_mcp_dir() {
  std::lock_guard lock(bmc_dir_mutex);
  if (bmc_dir && bmc_private_dir(*bmc_dir)) return *bmc_dir;
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "temporary folder"));
  const auto uuid = new_uuid_text();
  if (!uuid) return std::unexpected(uuid.error());
  std::filesystem::path dir = tmp / ("vantory-browser-mcp-" + *uuid);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(kit::last_error("create " + dir.string()));
  // The umask may have taken owner bits; never more than 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(kit::last_error("chmod " + dir.string()));
  bmc_dir = dir;
  return dir;
}

void remove_browser_mcp_configs(std::string_view agent_id) {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(bmc_dir_mutex);
    dir = bmc_dir;
  }
  if (!dir) return;
  const std::string prefix = fmt::format("browser-mcp-{}-", sanitized_agent_id(agent_id));
  constexpr std::size_t kUuidJson = 36 + 5;  // "<uuid>.json": so "a" never takes the files of "a-b"
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUuidJson || !name.ends_with(".json")) continue;
    std::error_code gone;
    std::filesystem::remove(entry.path(), gone);
  }
}

kit::IoResult<std::filesystem::path> write_browser_mcp_config(std::string_view agent_id, std::string_view json) {
  remove_browser_mcp_configs(agent_id);
  auto dir = browser_mcp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto uuid = new_uuid_text();
  if (!uuid) return std::unexpected(uuid.error());
  const std::filesystem::path file = *dir / fmt::format("browser-mcp-{}-{}.json", sanitized_agent_id(agent_id), *uuid);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::last_error("create " + file.string()));
  std::optional<kit::IoError> failed;
  std::size_t done = 0;
  while (done < json.size()) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = kit::last_error("write " + file.string());
      break;
    }
    if (n == 0) {
      failed = kit::IoError{kit::IoKind::WriteZero, 0, "write " + file.string()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !failed && errno != EINTR) failed = kit::last_error("close " + file.string());
  if (failed) {
    (void)::unlink(file.c_str());
    return std::unexpected(std::move(*failed));
  }
  return file;
}

}  // namespace gui
