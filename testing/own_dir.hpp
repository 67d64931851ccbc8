// A directory of the test's own named by an environment variable: a fresh
// directory set as the variable for the object's lifetime (processes the
// test starts meanwhile inherit it), removed with its contents afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

class OwnDir {
 public:
  OwnDir(std::string variable, std::string_view prefix)
      : dir_(prefix), guard_(EnvGuard::Unprefixed{}, std::move(variable), dir_.path().string()) {}
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;     // made before the variable points to it, removed after it is restored
  EnvGuard guard_;
};

}  // namespace testing_support
