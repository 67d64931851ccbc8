/*
 * Checks the failure results against real files in a temporary folder. The marker is made by hand,
 * standing for a creation that had begun, and creation_failed must then change it; the other calls
 * find no marker and must still give their status.
 */
#include "agents-plugin/hosts_and_terminals/distro/status.hpp"

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace distro_status_test {

namespace {

TEST(DistroCreationFailed, ReasonIntoAnExistingMarkerAndABrokenStatus) {
  testing_support::TempDir base("distro");
  const auto marker = distro::creation_marker(base.path(), "Vantory");
  EXPECT_EQ(marker, base.path() / "vantory/wsl/Vantory.creating");
  std::filesystem::create_directories(marker.parent_path());
  testing_support::spill(marker, "1\n");

  const auto status = distro::creation_failed(base.path(), "Vantory", "userSetup");
  // The fields are given by position: state, name, then revision, generation and user, all empty,
  // and the reason last.
  EXPECT_EQ(status, (distro::DistroStatus{"broken", "Vantory", std::nullopt, std::nullopt, std::nullopt, "userSetup"}));
  // Nothing of the earlier "1" is left, because the marker is emptied when it is opened.
  EXPECT_EQ(testing_support::slurp(marker), "userSetup\n");

  // No marker: nothing is made, the status is the same.
  const auto other = distro::creation_failed(base.path(), "Other", "marker");
  EXPECT_EQ(other.reason, "marker");
  EXPECT_FALSE(std::filesystem::exists(distro::creation_marker(base.path(), "Other")));
  // No folder at all: the write fails quietly.
  EXPECT_EQ(distro::creation_failed(base.path() / "missing", "Vantory", "install: exit 1").state, "broken");
}

// Neither disk figure may be set, since they belong to "insufficientDisk" alone.
TEST(DistroRemoval, UnreadableCatalogIsNotHome) {
  EXPECT_EQ(distro::catalog_unreadable(), (distro::DistroRefusal{std::nullopt, std::nullopt, "catalogNotHome"}));
}

}  // namespace

}  // namespace distro_status_test
