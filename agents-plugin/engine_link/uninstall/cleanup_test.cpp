#include "agents-plugin/engine_link/uninstall/cleanup.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace cleanup_test {

namespace {

using namespace uninstall;

// Steps answered from fields; the calls recorded in order.
class ScriptedCleanup final : public CleanupOps {
 public:
  bool keeper = false;
  std::expected<void, std::string> keeper_removal{};
  bool distro = false;
  std::expected<bool, std::string> engine{false};
  std::expected<void, std::string> distro_removal{};
  std::vector<std::string> calls;

  bool keeper_present() override { return calls.push_back("keeper_present"), keeper; }
  std::expected<void, std::string> remove_keeper() override { return calls.push_back("remove_keeper"), keeper_removal; }
  bool distro_present() override { return calls.push_back("distro_present"), distro; }
  std::expected<bool, std::string> stop_engine() override { return calls.push_back("stop_engine"), engine; }
  std::expected<void, std::string> remove_distro() override { return calls.push_back("remove_distro"), distro_removal; }
};

TEST(UninstallCleanup, DriverTable) {
  struct Case {
    const char* name;
    Platform platform;
    bool remove;
    std::function<void(ScriptedCleanup&)> setup;
    CleanupReport report;
    std::vector<std::string> calls;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"not Windows", Platform::Linux, true, [](ScriptedCleanup&) {},
       {KeeperStep::absent, EngineStep::notRunning, DistroStep::kept}, {}, {}},
      {"no distro, removal asked", Platform::Windows, true, [](ScriptedCleanup&) {},
       {KeeperStep::absent, EngineStep::notRunning, DistroStep::removed}, {"keeper_present", "distro_present"}, {}},
      {"keeper fails, the rest still runs", Platform::Windows, true,
       [](ScriptedCleanup& c) {
         c.keeper = true;
         c.keeper_removal = std::unexpected(std::string("\n\n  elevation refused (task-logon) (0x80070005)\nmore"));
         c.distro = true;
         c.engine = true;
       },
       {KeeperStep::failed, EngineStep::stopped, DistroStep::removed},
       {"keeper_present", "remove_keeper", "distro_present", "stop_engine", "remove_distro"},
       {"[vantory] WARN uninstall.cleanup_error step=keeper err=elevation refused (task-logon) (0x80070005)"}},
      {"engine stop fails, distro kept", Platform::Windows, false,
       [](ScriptedCleanup& c) {
         c.distro = true;
         c.engine = std::unexpected(std::string(""));
       },
       {KeeperStep::absent, EngineStep::failed, DistroStep::kept},
       {"keeper_present", "distro_present", "stop_engine"},
       {"[vantory] WARN uninstall.cleanup_error step=engine err=-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCleanup ops;
    c.setup(ops);
    testing_support::LogCapture logs;
    const auto report = run_cleanup(ops, c.platform, c.remove);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(logs.matching("WARN"), c.warnings);
  }
  EXPECT_EQ((CleanupReport{KeeperStep::absent, EngineStep::notRunning, DistroStep::kept}).line(3),
            "[vantory] INFO uninstall.cleanup keeper=absent distro=kept dur_ms=3");
  EXPECT_EQ((CleanupReport{KeeperStep::failed, EngineStep::stopped, DistroStep::removed}).line(0),
            "[vantory] WARN uninstall.cleanup keeper=failed distro=removed dur_ms=0");
  // A failed engine stop makes the line a warning, though the engine's word is not in it.
  EXPECT_EQ((CleanupReport{KeeperStep::absent, EngineStep::notRunning, DistroStep::kept}).line(),
            "[vantory] INFO uninstall.cleanup keeper=absent distro=kept");
  EXPECT_EQ((CleanupReport{KeeperStep::absent, EngineStep::failed, DistroStep::kept}).line(),
            "[vantory] WARN uninstall.cleanup keeper=absent distro=kept");
  EXPECT_EQ((CleanupReport{KeeperStep::removed, EngineStep::stopped, DistroStep::failed}).line(),
            "[vantory] WARN uninstall.cleanup keeper=removed distro=failed");
}

TEST(UninstallCleanup, ArgumentsAndThisBuild) {
  const std::vector<std::string> argv = {"vantory", "--remove-distro", "x", "--uninstall-cleanup"};
  const auto args = parse_cleanup_args(argv);
  EXPECT_TRUE(args.cleanup);
  EXPECT_TRUE(args.remove_distro);
  EXPECT_FALSE(parse_cleanup_args(std::vector<std::string>{"--uninstall-cleanup"}).cleanup);
  // This build's steps: no keeper task, no distribution.
  auto system = SystemCleanup::here(std::nullopt);
  EXPECT_FALSE(system.keeper_present());
  EXPECT_FALSE(system.distro_present());
  EXPECT_EQ(system.stop_engine(), false);
  EXPECT_EQ(system.remove_distro().error(), "overrideRefused");
  const auto report = run_cleanup(system, this_platform(), true);
  EXPECT_FALSE(report.failed());
  EXPECT_NE(SystemCleanup::stop_script("/h/.local/share/vantory/engines/channels").find("keeper-hol[d].sh"),
            std::string::npos);
}

}  // namespace

}  // namespace cleanup_test
