/*
 * Builds the error reply for an upload and stores upload bytes as a new file. The writer makes the
 * directory, then tries the wanted name and its numbered variants until an exclusive create
 * succeeds, and writes until no bytes are left. It returns the path it used, which may differ from
 * the requested name, or the error that stopped it.
 */
#include "engine/server/conn/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace server {

// ---- Upload file writer ----------------------------------------------------------------

protocol::ServerMsg upload_error(std::optional<std::string> upload_id, std::string_view code,
                                 std::string_view message) {
  return protocol::Error{std::string(code), std::string(message), std::move(upload_id), std::nullopt};
}

kit::IoResult<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view name,
                                                  std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "create " + dir.string()));

  // The extension starts at the last dot that is not the first character.
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and "gz", so its first variant is "a.tar-1.gz"; ".env" has no
  // extension and becomes ".env-1".
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot + 1) : std::string_view();

  for (unsigned n = 0; n <= 9999; ++n) {
    const std::string candidate = n == 0    ? std::string(name)
                                  : has_ext ? fmt::format("{}-{}.{}", stem, n, ext)
                                            : fmt::format("{}-{}", stem, n);
    const std::filesystem::path path = dir / candidate;
    // O_EXCL makes the test for a free name and the creation one step. Of two uploads racing for a
    // name, the loser gets EEXIST and moves on to the next number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kUploadFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(kit::last_error("create " + path.string()));
    }
    // Whatever the umask allowed, an upload is readable by its owner only.
    ::fchmod(fd, kUploadFileMode);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // Built before close and unlink, because either may overwrite errno.
        const kit::IoError error = wrote == 0 ? kit::IoError{kit::IoKind::WriteZero, 0, "failed to write whole buffer"}
                                              : kit::last_error("write " + path.string());
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(error);
      }
      // A write may take only part of the buffer; the loop goes on with the remainder.
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
    return path;
  }
  return std::unexpected(kit::IoError{kit::IoKind::AlreadyExists, EEXIST, "no free upload name"});
}

}  // namespace server
