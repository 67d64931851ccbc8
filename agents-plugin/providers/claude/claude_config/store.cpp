#include "agents-plugin/providers/claude/claude_config/store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "kit/posix_file.hpp"

namespace claude_config {

namespace fs = std::filesystem;

std::expected<void, std::string> SettingsStore::refresh(const std::vector<std::string>&) { return {}; }

std::string SettingsStore::join(std::string_view base, const std::vector<std::string>& segments) const {
  fs::path out{std::string(base)};
  for (const std::string& segment : segments) out /= segment;
  return out.string();
}

FileRead LocalFs::read(std::string_view path) const {
  const fs::path file{std::string(path)};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return FileRead::missing();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxLocalFile) return FileRead::unreadable();
  auto bytes = kit::read_regular_file(file);
  // A file that grew past the limit while it was read counts as too large.
  if (!bytes || bytes->size() > kMaxLocalFile) return FileRead::unreadable();
  return FileRead::content(std::move(*bytes));
}

std::expected<void, std::string> LocalFs::write(std::string_view path, std::string_view text) {
  if (auto wrote = write_atomic(fs::path(std::string(path)), text, false); !wrote)
    return std::unexpected("configWriteFailed:" + io_message(wrote.error()));
  return {};
}

std::expected<SettingsLock, std::string> LocalFs::lock(std::string_view path) {
  auto locked = lock_settings_file(fs::path(std::string(path)));
  if (!locked) return std::unexpected("configWriteFailed:" + io_message(locked.error()));
  return std::move(*locked);
}

}  // namespace claude_config
