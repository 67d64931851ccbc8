#include "agents-plugin/clones/copy/contained_write/unique_fd.hpp"

#include <unistd.h>

namespace contained_write {

void UniqueFd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close reports an error: never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace contained_write
