// Test support: fake_claude as `claude` for login shells. A HOME of the
// test's own whose .bash_profile puts a folder holding a `claude` link to
// fake_claude first on PATH (the system profile resets PATH first), so that
// "bash -lc 'claude …'" runs the fake.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/own_home.hpp"
#include "testing/programs.hpp"
#include "testing/temp_dir.hpp"

namespace claude_login_test {

// `home/.bash_profile` putting `bin` (holding claude -> fake_claude) first on PATH.
inline void put_fake_claude(const std::filesystem::path& home, const std::filesystem::path& bin) {
  std::filesystem::create_directories(bin);
  std::error_code ec;
  std::filesystem::remove(bin / "claude", ec);
  std::filesystem::create_symlink(VANTORY_FAKE_CLAUDE, bin / "claude");
  std::ofstream(home / ".bash_profile") << "export PATH='" << bin.string() << "':\"$PATH\"\n";
}

class FakeClaudeHome {
 public:
  FakeClaudeHome() { put_fake_claude(home_.path(), bin_.path()); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path credentials() const { return home() / ".claude" / ".credentials.json"; }

 private:
  testing_support::OwnHome home_;
  testing_support::TempDir bin_{"fake-claude-bin"};
};

}  // namespace claude_login_test
