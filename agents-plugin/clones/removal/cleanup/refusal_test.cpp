// The code texts of cleanup refusals: what a teardown answers the page with
// and the name its log line carries.
#include "agents-plugin/clones/removal/cleanup/refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cleanup_refusal_testing {

using namespace cleanup;

TEST(CleanupRefusal, CodesAndNames) {
  struct Case {
    Refusal refusal;
    std::string code;
    std::string name;
  };
  const std::vector<Case> cases = {
      {CleanupInProgress{}, "cleanupInProgress", "cleanupInProgress"},
      {FolderBusy{BusyReason::InUse, false}, "folderInUse", "inUse"},
      {FolderBusy{BusyReason::InUse, true}, "childReleaseUnconfirmed", "inUse"},
      {FolderBusy{BusyReason::ScanIncomplete, false}, "childReleaseUnconfirmed", "scanIncomplete"},
      {FolderBusy{BusyReason::Unsupported, false}, "childReleaseUnconfirmed", "unsupported"},
      {FolderBusy{BusyReason::Unreachable, false}, "childReleaseUnconfirmed", "unreachable"},
      {RootEscapes{}, "childReleaseUnconfirmed", "rootEscapes"},
      {PeerNotCoordinating{}, "childReleaseUnconfirmed", "peerNotCoordinating"},
      {InstanceUncoordinated{}, "childReleaseUnconfirmed", "instanceUncoordinated"},
      {WorkspaceUnavailable{"storeUnavailable: engine gone"}, "storeUnavailable: engine gone", "workspaceUnavailable"},
      {Interrupted{}, "childReleaseUnconfirmed", "interrupted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_refusal_code(c.refusal), c.code) << c.name;
    EXPECT_EQ(refusal_code_str(c.refusal), c.name) << c.name;
  }
}

}  // namespace cleanup_refusal_testing
