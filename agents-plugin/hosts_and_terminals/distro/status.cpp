/*
 * Names the creation marker and builds the results of failed operations. creation_failed records
 * the reason on disk first and then returns it, and the returned status is the same whether or not
 * the marker could be written.
 */
#include "agents-plugin/hosts_and_terminals/distro/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace distro {

std::filesystem::path creation_marker(const std::filesystem::path& base_dir, std::string_view name) {
  return base_dir / "vantory" / "wsl" / (std::string(name) + ".creating");
}

DistroStatus creation_failed(const std::filesystem::path& base_dir, std::string_view name, std::string_view reason) {
  // Without O_CREAT: only a marker this creation wrote gets the reason.
  const int fd = ::open(creation_marker(base_dir, name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  // A missing marker or folder, or a symbolic link in the marker's place, makes the open fail and
  // skips the writing.
  if (fd >= 0) {
    std::string text(reason);
    text += '\n';
    std::size_t done = 0;
    // A write may take only part of the text: if 4 of the 10 bytes of "userSetup\n" go out, the
    // next round sends the other 6. An interrupted call is repeated; other errors end the loop.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  DistroStatus out;
  out.state = "broken";
  out.distro = std::string(name);
  out.reason = std::string(reason);
  return out;
}

DistroRefusal catalog_unreadable() { return DistroRefusal{std::nullopt, std::nullopt, "catalogNotHome"}; }

}  // namespace distro
