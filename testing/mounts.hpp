// File systems mounted for one test (tmpfs, or a loop-mounted image of ext4 or
// XFS), unmounted when the object goes. Mounting needs root: without it, or
// without the mkfs program, `ok` is false and `why` says so, for GTEST_SKIP.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/shell.hpp"

namespace testing_support {

struct Mount {
  Mount(const std::filesystem::path& at, const std::string& command) : at_(at) {
    std::filesystem::create_directories(at);
    if (::geteuid() != 0) {
      why = "mounting a test volume needs root";
      return;
    }
    ok = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    if (!ok) why = "could not run: " + command;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (ok) ::umount2(at_.c_str(), MNT_DETACH);
  }

  std::filesystem::path at_;
  bool ok = false;
  std::string why;
};

inline bool program_present(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::unique_ptr<Mount> tmpfs_at(const std::filesystem::path& at, const std::string& size = "64m") {
  return std::make_unique<Mount>(at, "mount -t tmpfs -o size=" + size + " vantory-test " + sh_quote(at));
}

// An image file `<dir>/<mkfs>.img` of `size` (truncate's form) made with
// `mkfs` ("mkfs.ext4", "mkfs.xfs"; the caller checks program_present) and
// loop-mounted at `at`.
inline std::unique_ptr<Mount> image_at(const std::filesystem::path& dir, const std::string& mkfs,
                                       const std::string& size, const std::filesystem::path& at) {
  const std::filesystem::path image = dir / (mkfs + ".img");
  return std::make_unique<Mount>(at, "truncate -s " + size + " " + sh_quote(image) + " && " + mkfs + " -q " +
                                         sh_quote(image) + " && mount -o loop " + sh_quote(image) + " " +
                                         sh_quote(at));
}

}  // namespace testing_support
