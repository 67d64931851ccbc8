// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's contents with `bytes` (creating it).
inline void spill(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes `bytes` to the file and makes it executable by its owner (a test's
// fake program).
inline void spill_executable(const std::filesystem::path& path, std::string_view bytes) {
  spill(path, bytes);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace testing_support
