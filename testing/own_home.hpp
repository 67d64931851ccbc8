// A HOME of the test's own: a fresh directory set as HOME for the object's
// lifetime (processes the test starts meanwhile inherit it, never the user's
// own), removed with its contents afterwards.
#pragma once

#include <filesystem>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

class OwnHome {
 public:
  OwnHome() : home_(EnvGuard::Unprefixed{}, "HOME", dir_.path().string()) {}
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"vantory-home"};  // made before HOME points to it, removed after HOME is restored
  EnvGuard home_;
};

}  // namespace testing_support
