/*
 * Builds an agent's marker path from a checked id and stamps the file there with the current time.
 * Both mark and marker_path rest on the same id check, so a refused id is answered before any
 * folder or file is made.
 */
#include "agents-plugin/agents/state/label_intent/marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>


namespace label_intent {

bool valid_marker_id(std::string_view agent_id) {
  if (agent_id.empty()) return false;
  // Spelled out as ASCII ranges, so the locale has no say and the bytes of a UTF-8 letter such as
  // "é" are refused.
  return std::all_of(agent_id.begin(), agent_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<std::filesystem::path, std::string> marker_path(const std::filesystem::path& data_dir,
                                                             std::string_view agent_id) {
  if (!valid_marker_id(agent_id)) return std::unexpected(std::string("invalid internal agent id"));
  return data_dir / "runtime" / "label-intents" / (std::string(agent_id) + ".stamp");
}

std::expected<void, std::string> mark(const std::filesystem::path& data_dir, std::string_view agent_id) {
  auto path = marker_path(data_dir, agent_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Folders that already exist are no error here, so repeated marks pass.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(std::string("create label intent dir"));
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string("open label intent marker"));
  // Truncating an empty file may leave its time alone; the marker's time is
  // what its readers go by, so it is set outright (the access time is kept).
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  std::expected<void, std::string> result;
  // Sync is tried only once the time is set, and the first failure is the one reported; either way
  // the descriptor is closed below.
  if (::futimens(fd, times) != 0)
    result = std::unexpected(std::string("touch label intent marker"));
  else if (::fsync(fd) != 0)
    result = std::unexpected(std::string("sync label intent marker"));
  ::close(fd);
  return result;
}

}  // namespace label_intent
