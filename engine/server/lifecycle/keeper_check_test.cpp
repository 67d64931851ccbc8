/*
 * Plays the launcher watch through with made-up clock values and a temporary engine directory, so
 * a day passes without waiting. The helper builds a shared state whose keeper records its
 * launchctl calls, and the tests then run the check several times on it. They read the log lines,
 * the missing-since marker on disk and the exit state. Calls on one directory build on each other,
 * because the marker one call leaves decides the outcome of the next.
 */
#include "engine/server/lifecycle/keeper_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/test_support.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::spill;

namespace fs = std::filesystem;

using testing_support::LogCapture;

constexpr std::string_view kLabel = "com.vantory.engine.port-7000.a";

struct Engine {
  std::shared_ptr<server::Shared> shared;
  // Also handed to the keeper as its runner, so the recorded calls stay readable here after the
  // keeper has moved into the shared state.
  std::shared_ptr<keeper::RecordingLaunchctl> launchctl = std::make_shared<keeper::RecordingLaunchctl>();
};

// With no `launcher`, only launchers recorded under `dir` can be known. The plist is a real file
// so that its removal at exit can be seen.
Engine engine_with_keeper(const fs::path& dir, std::optional<std::string> launcher) {
  Engine e;
  e.shared = server::build_shared("token", std::move(launcher));
  keeper::Keeper k;
  k.label = std::string(kLabel);
  k.plist = dir / "job.plist";
  k.engine_dir = dir;
  k.domain = "gui/501";
  k.launchctl = "/bin/launchctl";
  k.runner = e.launchctl;
  server::set_keeper(*e.shared, std::move(k));
  spill(dir / "job.plist", "<plist/>");
  return e;
}

std::string waiting(std::string_view reason) {
  return "INFO corrald.keeper_self_remove outcome=waiting label=" + std::string(kLabel) + " reason=" +
         std::string(reason);
}

// The count shows that the step logged nothing else; only the tail is compared, so whatever
// precedes the level is left open.
bool one_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  return lines.size() == 1 && lines[0].ends_with(tail);
}

TEST(KeeperCheck, LauncherGoneForADayThenIdleRemovesTheEngine) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  Engine e = engine_with_keeper(dir, (dir / "App.bin").string());  // never created
  // Starts with a turn under way, which keeps the engine busy until `set_turn` ends it below.
  auto child = server_test::make_child("a1", true, true);
  e.shared->agents.with([&](auto& agents) { agents["a1"] = child; });

  LogCapture log;
  const std::uint64_t t0 = 1'000'000;
  keeper::self_remove_check(*e.shared, t0);
  EXPECT_TRUE(one_line_ending(log.take(), waiting("firstMissing")));
  EXPECT_EQ(keeper::read_missing_since(dir), t0);

  // One millisecond short of the day: 87'399'999 against a marker of 1'000'000.
  keeper::self_remove_check(*e.shared, t0 + keeper::kLauncherGoneMs - 1);
  EXPECT_TRUE(one_line_ending(log.take(), waiting("tooSoon")));

  // At 87'400'000 exactly a day has passed and that is enough, so the running turn is now the only
  // thing in the way.
  keeper::self_remove_check(*e.shared, t0 + keeper::kLauncherGoneMs);
  EXPECT_TRUE(one_line_ending(log.take(), waiting("busy")));
  EXPECT_FALSE(server::recorded_exit_reason(*e.shared));

  // The clock value stays the same, so the removal below follows from the ended turn alone. The
  // child is still alive in the table: an idle one does not hold the engine.
  server_test::set_turn(*child, false);
  keeper::self_remove_check(*e.shared, t0 + keeper::kLauncherGoneMs);
  const auto lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with("WARN corrald.keeper_self_remove outcome=removed label=" + std::string(kLabel) +
                                 " reason=noLauncher"))
      << lines[0];
  EXPECT_FALSE(fs::exists(keeper::missing_since_path(dir)));
  EXPECT_EQ(server::recorded_exit_reason(*e.shared), server::ExitReason::no_launcher);
  EXPECT_TRUE(e.shared->retiring.load()) << "retire when idle was requested";

  // The planned exit then takes the keeper entry with it.
  EXPECT_EQ(server::exit_with(*e.shared), 0);
  // The plist goes at the exit, not at the check that decided on it.
  EXPECT_FALSE(fs::exists(dir / "job.plist"));
  EXPECT_EQ(e.launchctl->targets(), std::vector<std::string>{"gui/501/" + std::string(kLabel)});
}

TEST(KeeperCheck, PresentLauncherNeverMarksAndClearsAnOldMarker) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  LogCapture log;
  {
    SCOPED_TRACE("nothing recorded and no launcher argument");
    Engine e = engine_with_keeper(dir, std::nullopt);
    // With no launcher known there is none to miss, so no marker may appear.
    keeper::self_remove_check(*e.shared, 5);
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(keeper::read_missing_since(dir));
  }
  {
    SCOPED_TRACE("a launcher came back after the marker was written");
    fs::create_directories(dir / "launchers");
    // The record names a launcher that does not exist yet, so the first check marks it missing.
    spill(dir / "launchers" / "app", (dir / "App.bin").string());
    Engine e = engine_with_keeper(dir, std::nullopt);
    keeper::self_remove_check(*e.shared, 5);
    EXPECT_TRUE(one_line_ending(log.take(), waiting("firstMissing")));
    // An empty file will do: presence counts, not content.
    spill(dir / "App.bin", "");
    keeper::self_remove_check(*e.shared, 6);
    EXPECT_TRUE(one_line_ending(log.take(), "INFO corrald.keeper_self_remove outcome=cleared label=" +
                                                std::string(kLabel) + " reason=launcherPresent"));
    EXPECT_FALSE(fs::exists(keeper::missing_since_path(dir)));
    // With the marker gone, a present launcher is the normal case and logs nothing.
    keeper::self_remove_check(*e.shared, 7);
    EXPECT_TRUE(log.take().empty());
  }
  {
    SCOPED_TRACE("no keeper: nothing at all");
    auto shared = server::build_shared("token", (dir / "gone").string());
    keeper::self_remove_check(*shared, 5);
    EXPECT_TRUE(log.take().empty());
  }
}

TEST(KeeperCheck, MarkerThatCannotBeWrittenIsReportedAndRetried) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  // The marker belongs below `runtime`; a plain file of that name makes the write fail.
  spill(dir / "runtime", "a file where the directory belongs");
  Engine e = engine_with_keeper(dir, (dir / "gone").string());
  LogCapture log;
  keeper::self_remove_check(*e.shared, 5);
  const auto lines = log.take();
  // The failed write adds a warning but does not replace the outcome line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("WARN corrald.keeper_self_remove_mark err=not a directory")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(waiting("firstMissing")));

  fs::remove(dir / "runtime");
  // Nothing was kept from the try at 5, so this is again a first sighting and the day counts from
  // 9.
  keeper::self_remove_check(*e.shared, 9);
  EXPECT_TRUE(one_line_ending(log.take(), waiting("firstMissing")));
  EXPECT_EQ(keeper::read_missing_since(dir), 9u);
}

}  // namespace
