// A TMPDIR of the test's own: a fresh directory set as TMPDIR for the
// object's lifetime (what the test and the processes it starts meanwhile
// make there goes with it), removed with its contents afterwards.
#pragma once

#include <filesystem>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

class OwnTmpdir {
 public:
  OwnTmpdir() : tmpdir_(EnvGuard::Unprefixed{}, "TMPDIR", dir_.path().string()) {}
  OwnTmpdir(const OwnTmpdir&) = delete;
  OwnTmpdir& operator=(const OwnTmpdir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"vantory-tmp"};  // made before TMPDIR points to it, removed after TMPDIR is restored
  EnvGuard tmpdir_;
};

}  // namespace testing_support
