/*
 * Tries the choice of a private directory against entries planted at its name. A table drives the
 * main test: each row gets a fresh temporary folder, points TMPDIR at it, plants its entry and
 * then asks for the directory, in that order, since the call looks at TMPDIR and at the entry when
 * it runs. Two further tests cover the mode of a new directory and names that are no single
 * component.
 */
#include "kit/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// lstat describes the entry itself, not a link's target; the mask drops the file type and keeps
// the permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Each case plants something at the name in a temporary directory of the
// test's own, then asks for the fallback directory there.
struct Planted {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
  bool usable;
  // Left empty in the usable rows, where it is not looked at.
  const char* why;  // part of the refusal
  // Giving a directory to another user takes root's rights, so such a row is passed over for other
  // users.
  bool needs_root = false;
};

TEST(PrivateFallbackDir, UsesOnlyADirectoryOfThisUserAlone) {
  // The rows with wider modes call chmod after mkdir because the umask cuts what mkdir sets: under
  // a umask of 022, 0777 would become 0755, which is accepted, and the row would test the wrong
  // thing.
  const std::vector<Planted> cases = {
      {"absent: made 0700", [](const fs::path&, const fs::path&) {}, true, ""},
      {"own 0700", [](const fs::path& at, const fs::path&) { ::mkdir(at.c_str(), 0700); }, true, ""},
      {"own 0755", [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0755);
         ::chmod(at.c_str(), 0755);
       }, true, ""},
      {"world-writable", [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0777);
         ::chmod(at.c_str(), 0777);
       }, false, "lets others write"},
      {"group-writable", [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0770);
         ::chmod(at.c_str(), 0770);
       }, false, "lets others write"},
      {"link to an own private directory", [](const fs::path& at, const fs::path& elsewhere) {
         ::mkdir(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
       }, false, "symbolic link"},
      {"dangling link", [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       }, false, "symbolic link"},
      {"regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }, false,
       "not a directory"},
      {"another user's 0700", [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         if (::chown(at.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       }, false, "owned by uid 65534", true},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing_support::TempDir tmp;
    testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string());
    const fs::path at = tmp.path() / "vantory-test-drop";
    // Only a path so far; the dangling link row relies on nothing being there.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    c.plant(at, elsewhere);
    const auto dir = kit::private_fallback_dir("vantory-test-drop");
    if (c.usable) {
      ASSERT_TRUE(dir) << dir.error().describe();
      EXPECT_EQ(*dir, at);
      // symlink_status does not follow a link, so a link to a directory would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
      // 022 picks the write bits of group and others: both 0700 and 0755 leave 0.
      EXPECT_EQ(mode_of(at) & 022, 0u);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_NE(dir.error().describe().find(c.why), std::string::npos) << dir.error().describe();
      EXPECT_NE(dir.error().describe().find(at.string()), std::string::npos);
      // Nothing was changed where it was refused.
      if (fs::exists(elsewhere)) {
        EXPECT_TRUE(fs::is_empty(elsewhere));
      }
    }
  }
}

TEST(PrivateFallbackDir, MadeWithMode0700WhateverTheUmask) {
  testing_support::TempDir tmp;
  testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string());
  // The umask belongs to the whole process, so it is put back before the assertions, which can
  // leave the test early.
  const mode_t old = ::umask(0777);
  const auto dir = kit::private_fallback_dir("vantory-test-drop");
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error().describe();
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PrivateFallbackDir, RefusesNamesThatAreNoPlainComponent) {
  // These names are turned away before any entry is inspected or made, so the test needs no folder
  // of its own.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kit::private_fallback_dir(name));
  }
}

}  // namespace
