// For tests: the tailscale stand-in (testdata/tailscale) copied into a
// temporary folder and named by VANTORY_TAILSCALE_BIN while the object lives.
#pragma once

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace tailnet_test {

class FakeTailscale {
 public:
  // `script` is the stand-in's source path (the test's data macro).
  explicit FakeTailscale(const std::filesystem::path& script)
      : program_(copy(dir_.path(), script)), bin_("TAILSCALE_BIN", program_.string()) {}

  const std::filesystem::path& program() const { return program_; }
  // What the next runs print.
  void status(std::string_view json) const { write("status.json", json); }
  // "sleep", "fail", "big", or "" to print the status.
  void mode(std::string_view mode) const { write("mode", mode); }
  // How many times it ran.
  std::size_t runs() const {
    std::ifstream in(dir_.path() / "runs");
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

 private:
  static std::filesystem::path copy(const std::filesystem::path& dir, const std::filesystem::path& script) {
    const auto to = dir / "tailscale";
    std::filesystem::copy_file(script, to);
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
    return to;
  }
  void write(std::string_view name, std::string_view text) const {
    std::ofstream out(dir_.path() / name, std::ios::trunc);
    out << text;
  }

  testing_support::TempDir dir_{"vantory-tailscale"};
  std::filesystem::path program_;
  testing_support::EnvGuard bin_;
};

// A status document: `Running` state with the given peers (JSON object
// members), and a Self with `self` members.
inline std::string status_json(std::string_view state, std::string_view peers, std::string_view self = "{}") {
  std::ostringstream out;
  out << R"({"Version":"1.80.0","BackendState":")" << state << R"(","Self":)" << self << R"(,"Peer":{)" << peers
      << "}}";
  return out.str();
}

}  // namespace tailnet_test
