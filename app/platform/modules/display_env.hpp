// A display and a session bus of the test program's own: one Xvfb (display
// number chosen by the server, -displayfd) and one dbus-daemon with a
// configuration of its own (no service files, so nothing is started on the
// bus's behalf), a HOME and XDG directories in a temporary folder, then
// gtk_init. Made when the first test runs, ended when the program ends.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace modules_test {

class DisplayEnv : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The temporary root: home/, config/, data/, out/ (where the fake handlers write).
  static const std::filesystem::path& root();

 private:
  int xvfb_ = -1;
  int bus_ = -1;
};

}  // namespace modules_test
