/*
 * Tests the installer on real directories and real tarballs. The first test calls install directly
 * with two bad archives and then a good one, checking after each what the install holds and what
 * lies beside it. The second runs a probe program in a child process that updates its own folder
 * from a local feed and restarts, and judges it by its exit status and the report it wrote.
 * make_tree and tarball_of build the releases for both.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app/app_update/installer.hpp"
#include "app/app_update/test_feed.hpp"
#include "testing/temp_dir.hpp"

namespace update_installer_test {
namespace {

using update_test::read_file;
using update_test::write_file;

// Sorted because directory order is unspecified. Names starting with a dot are included, so
// leftover work files of the installer show up too.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A release's tree: the program and its version file.
void make_tree(const std::filesystem::path& dir, std::string_view version, const std::filesystem::path& program) {
  // The program can be the same file in both releases; the version file beside it is what tells
  // the trees apart.
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(program, dir / "probe", std::filesystem::copy_options::overwrite_existing);
  write_file(dir / "version", version);
}

std::vector<std::uint8_t> tarball_of(const std::filesystem::path& parent, std::string_view folder) {
  const auto out = parent / "out.tar.gz";
  // With -C the archive holds a single top folder, which need not be named like the install
  // directory: "release" below is unpacked over "vantory-install".
  update_test::run("tar -czf '" + out.string() + "' -C '" + parent.string() + "' '" + std::string(folder) + "'");
  const std::string bytes = read_file(out);
  std::filesystem::remove(out);
  return {bytes.begin(), bytes.end()};
}

TEST(UpdateInstaller, SwapsTheTreeOrLeavesTheInstallAlone) {
  testing_support::TempDir dir;
  const auto install = dir.path() / "vantory-install";
  make_tree(install, "0.10.0", "/bin/true");
  testing_support::TempDir build;
  make_tree(build.path() / "release", "0.12.0", "/bin/true");
  const auto good = tarball_of(build.path(), "release");
  app_update::SystemInstaller installer(install, "probe", {"probe"});
  app_update::ReleaseRecord release;
  release.version = "0.12.0";

  // bytes that are no tarball: nothing changes, nothing is left beside it
  const std::vector<std::uint8_t> junk(1000, 0x42);
  auto failed = installer.install(release, junk);
  ASSERT_FALSE(failed);
  // Only the installer's own words are compared, as the rest is whatever tar printed.
  EXPECT_TRUE(failed.error().starts_with("the update archive did not unpack: ")) << failed.error();
  EXPECT_EQ(read_file(install / "version"), "0.10.0");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vantory-install"});

  // a tarball without the program
  testing_support::TempDir empty;
  std::filesystem::create_directories(empty.path() / "release");
  write_file(empty.path() / "release" / "version", "0.12.0");
  // This archive gets one step further than the junk: it unpacks, and is refused because its one
  // folder has no "probe". The unpacked tree must be gone as well.
  auto no_program = installer.install(release, tarball_of(empty.path(), "release"));
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error(), "the update holds no program probe");
  EXPECT_EQ(read_file(install / "version"), "0.10.0");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vantory-install"});

  ASSERT_TRUE(installer.install(release, good));
  EXPECT_EQ(read_file(install / "version"), "0.12.0");
  const auto left = names_in(dir.path());
  // The install and the swapped-out tree. "." sorts before "v", so the old tree is left[0].
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".vantory-install.0.12.0-") && left[0].ends_with(".old")) << left[0];
  // The previous release survives whole under its new name until remove_old_trees runs.
  EXPECT_EQ(read_file(dir.path() / left[0] / "version"), "0.10.0");
  app_update::remove_old_trees(install);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vantory-install"});
}

// The whole road in a process of its own: the check, the download, the
// install over the program's own folder, and the restarted program.
TEST(UpdateInstaller, TheRestartedProgramAnswersWithTheNewVersion) {
  const update_test::Keys keys(UPDATE_TESTDATA);
  update_test::TestFeed feed(UPDATE_TESTDATA);
  testing_support::TempDir dir;
  const auto install = dir.path() / "probe-install";
  make_tree(install, "0.10.0", RESTART_PROBE_PROGRAM);
  testing_support::TempDir build;
  make_tree(build.path() / "probe-install", "0.12.0", RESTART_PROBE_PROGRAM);
  const auto tarball = tarball_of(build.path(), "probe-install");
  const auto archive = feed.root() / "probe-0.12.0.tar.gz";
  write_file(archive, std::string(tarball.begin(), tarball.end()));
  // The signed text names the version along with the archive, so the signature fits this release
  // and no other label.
  feed.publish("0.12.0", archive.filename().string(), keys.sign(archive, "version:0.12.0"));

  const auto report = dir.path() / "report";
  // The child is a real process because a restart replaces the whole program image, which would
  // otherwise end the test run.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string program = (install / "probe").string(), report_path = report.string(),
                      endpoint = feed.endpoint(), pubkey = keys.pubkey(), ca = feed.ca().string();
    ::execl(program.c_str(), program.c_str(), report_path.c_str(), endpoint.c_str(), pubkey.c_str(), ca.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // execv keeps the process id, so this one wait covers both the old program and the one it
  // restarts into. An execl that failed shows as exit code 127.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string lines = read_file(report);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << lines;
  EXPECT_NE(lines.find("{\"version\":\"0.10.0\""), std::string::npos) << lines;
  // The leading newline requires the 0.12.0 record to come after an earlier line, so the restarted
  // program must have added to the report.
  EXPECT_NE(lines.find("\n{\"version\":\"0.12.0\""), std::string::npos) << lines;
  EXPECT_EQ(read_file(install / "version"), "0.12.0");
}

}  // namespace
}  // namespace update_installer_test
