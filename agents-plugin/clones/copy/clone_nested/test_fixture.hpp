// Helpers of the contained-copy tests: open descriptors counted, the folder
// a descriptor is open on, the canonical form of a test folder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace cn_fixture {

namespace fs = std::filesystem;

// Entries of /proc/self/fd: the process's open descriptors (the listing's own included each time).
inline std::size_t open_fds() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Whether `fd` is open on the file at `path` (a link there followed).
inline bool same_file(int fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline std::string canonical(const fs::path& path) {
  std::error_code ec;
  return fs::canonical(path, ec).string();
}

}  // namespace cn_fixture
