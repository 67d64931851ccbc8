// The remote spare pass against the loopback host, in a network namespace of
// its own, with real git, rsync and the detached build on the host: an absent
// spare built, a current one left, a stale one deleted and rebuilt, one still
// being finished kept; and the passes that skip or fail without touching the
// host; a long check of one project's cached plan, which holds up no other
// project's. Then the checks the spare threads make before they build.
#include "agents-plugin/agents/hosts/spares/remote_pass.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace spares_remote_test {
namespace {

namespace fs = std::filesystem;
using remote_launch_testing::make_origin_and_project;
using remote_launch_testing::spit;
using testing_support::eventually;
using testing_support::slurp;

workspace::Project rp_project(std::string id, const fs::path& path, bool available = true) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = path.string();
  p.available = available;
  return p;
}

workspace::Host rp_host(std::string id, std::string alias, std::optional<std::string> root,
                        std::vector<std::string> seeded) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = std::move(alias);
  h.remote_base_root = std::move(root);
  h.seeded_projects = std::move(seeded);
  return h;
}

struct RpWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  void set(std::vector<workspace::Project> projects, std::vector<workspace::Host> hosts) {
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects = std::move(projects);
    guard->workspace().hosts = std::move(hosts);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
};

// The marker lines of a script's output, in order.
std::vector<std::string> step_lines(const std::string& out) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    if (line.starts_with("##VANTORY step=")) steps.push_back(line);
    start = nl + 1;
  }
  return steps;
}

std::string sha256_of(const fs::path& file) {
  const remote_test::Ran ran = remote_test::run_program({"sha256sum", file.string()});
  return ran.code == 0 ? ran.out.substr(0, 64) : std::string();
}

std::string first_line(const fs::path& file) {
  std::string text = slurp(file);
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// One line of the pass, its duration cut off.
std::string pass_line(const testing_support::LogCapture& log) {
  const auto found = log.matching("remote_spare.refresh");
  if (found.size() != 1) return "<" + std::to_string(found.size()) + " lines>";
  std::string line = found.front();
  line = line.substr(line.find(" INFO ") != std::string::npos ? line.find(" INFO ") + 1 : line.find(" WARN ") + 1);
  return line.substr(0, line.find(" dur_ms="));
}

// Runs `body` in a network namespace of its own with the loopback host, a
// plugin state and a project folder cloned from a bare origin; the host's
// remote base root is "vroot" in its HOME (not made yet).
struct RpHost {
  remote_test::LoopbackSshd& sshd;
  RpWorld& world;
  fs::path folder;
  fs::path root;
};
void rp_on_host(const std::function<void(RpHost&)>& body) {
  const auto refused = testing_support::in_own_netns([&] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    RpWorld world;
    RpHost host{sshd, world, sshd.scratch() / "proj", sshd.home() / "vroot"};
    make_origin_and_project(sshd.scratch() / "origin.git", host.folder);
    body(host);
  });
}

TEST(RemoteSparePass, AbsentBuiltCurrentKeptStaleRebuiltFinishingKept) {
  rp_on_host([](RpHost& h) {
    RpWorld& w = h.world;
    const fs::path& folder = h.folder;
    const fs::path& root = h.root;
    w.set({rp_project("p", folder)}, {rp_host("h1", "box", root.string(), {"p"})});
    const fs::path base = root / "base/p";
    const fs::path spare = root / "clones/p/.spare";
    const fs::path stamp = spare / ".git/vantory-seed-stamp";
    auto built = [&] {
      return eventually([&] { return fs::exists(stamp); }, std::chrono::seconds(60)) &&
             first_line(stamp) == sha256_of(base / ".git/vantory-seed-manifest");
    };

    // Absent: the base is cloned and seeded, the build started detached.
    {
      testing_support::LogCapture log;
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, "h1", "p");
      EXPECT_EQ(report.outcome, "refreshed") << report.error;
      EXPECT_EQ(report.spare_status, "absent");
      EXPECT_EQ(step_lines(report.build_output),
                (std::vector<std::string>{"##VANTORY step=gc rc=0", "##VANTORY step=spare rc=0"}));
      EXPECT_EQ(pass_line(log), "INFO remote_spare.refresh host_id=h1 project=p outcome=refreshed");
      EXPECT_EQ(slurp(base / ".env"), "KEY=1\n") << "the project's ignored configuration reaches the base";
      ASSERT_TRUE(built()) << "the spare is published with the base's manifest digest";
      EXPECT_EQ(slurp(spare / "README"), "hello\n");
      EXPECT_TRUE(fs::exists(spare / ".git/vantory-baseline"));
      EXPECT_TRUE(w.state->host_links.spare_passes.ids.empty()) << "the in-flight mark is given back";
    }

    // Present and the base already current: left in place.
    spit(spare / "marker", "kept\n");
    {
      testing_support::LogCapture log;
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, "h1", "p");
      EXPECT_EQ(report.spare_status, "present");
      EXPECT_EQ(pass_line(log), "INFO remote_spare.refresh host_id=h1 project=p outcome=stocked");
      EXPECT_TRUE(fs::exists(spare / "marker"));
    }

    // Still being finished: counts as present whatever its stamp says.
    spit(stamp, "0000\n");
    spit(spare / ".git/vantory-baseline.tmp", "");
    {
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, "h1", "p");
      EXPECT_EQ(report.spare_status, "present");
      EXPECT_EQ(report.outcome, "stocked");
      EXPECT_TRUE(fs::exists(spare / "marker"));
    }

    // Stale: deleted by the check, built again by the same pass.
    fs::remove(spare / ".git/vantory-baseline.tmp");
    {
      testing_support::LogCapture log;
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, "h1", "p");
      EXPECT_EQ(report.spare_status, "stale");
      EXPECT_EQ(pass_line(log), "INFO remote_spare.refresh host_id=h1 project=p outcome=refreshed");
      EXPECT_EQ(step_lines(report.build_output),
                (std::vector<std::string>{"##VANTORY step=gc rc=0", "##VANTORY step=spare rc=0"}));
      ASSERT_TRUE(built());
      EXPECT_FALSE(fs::exists(spare / "marker")) << "a new spare, not the stale one";
    }

    // A changed configuration file: the base takes it, so the spare built
    // from the old manifest is stale and rebuilt.
    spit(folder / ".env", "KEY=2\n");
    {
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, "h1", "p");
      EXPECT_EQ(report.outcome, "refreshed");
      EXPECT_EQ(report.spare_status, "stale");
      EXPECT_EQ(slurp(base / ".env"), "KEY=2\n");
      ASSERT_TRUE(built());
      EXPECT_EQ(slurp(spare / ".env"), "KEY=2\n");
    }
  });
}

// Passes that skip or fail: each logs its one line, and none of them leaves
// anything on the host.
TEST(RemoteSparePass, SkipsAndFailuresLeaveTheHostAlone) {
  rp_on_host([](RpHost& h) {
    RpWorld& w = h.world;
    const fs::path& folder = h.folder;
    const fs::path& root = h.root;
    const fs::path plain = h.sshd.scratch() / "plain";
    fs::create_directories(plain);
    w.set({rp_project("p", folder), rp_project("off", folder, false), rp_project("unseeded", folder),
           rp_project("nogit", plain), rp_project("..", folder)},
          {rp_host("h1", "box", root.string(), {"p", "off", "nogit", ".."}),
           rp_host("raw", "box", std::nullopt, {"p"}),
           rp_host("far", "no-such-host.invalid", root.string(), {"p"})});

    struct Case {
      const char* host;
      const char* project;
      std::string line;  // without dur_ms
      bool claimed_before = false;
    };
    const std::vector<Case> cases = {
        {"h1", "p", "INFO remote_spare.refresh host_id=h1 project=p outcome=skipped reason=inFlight", true},
        {"raw", "p", "INFO remote_spare.refresh host_id=raw project=p outcome=skipped reason=unprovisioned"},
        {"h1", "off", "WARN remote_spare.refresh host_id=h1 project=off outcome=failed reason=projectGone"},
        {"h1", "gone", "WARN remote_spare.refresh host_id=h1 project=gone outcome=failed reason=projectGone"},
        {"h1", "unseeded", "INFO remote_spare.refresh host_id=h1 project=unseeded outcome=skipped reason=projectGone"},
        {"h1", "nogit", "WARN remote_spare.refresh host_id=h1 project=nogit outcome=failed reason=projectGone"},
        {"nohost", "p", "WARN remote_spare.refresh host_id=nohost project=p outcome=failed reason=hostGone"},
        {"far", "p", "WARN remote_spare.refresh host_id=far project=p outcome=failed reason=unreachable"},
        // A project id that would lead out of the host's folders is refused before any script.
        {"h1", "..", "WARN remote_spare.refresh host_id=h1 project=.. outcome=failed reason=remoteError"},
    };
    for (const Case& c : cases) {
      const std::string key = std::string(c.host) + ":" + c.project;
      if (c.claimed_before) w.state->host_links.spare_passes.ids.insert(key);
      testing_support::LogCapture log;
      const spares::RemotePassReport report = spares::remote_spare_pass(*w.state, c.host, c.project);
      EXPECT_EQ(pass_line(log), c.line) << key << " " << report.error;
      if (c.claimed_before) {
        EXPECT_NE(log.matching("reason=inFlight dur_ms=0").size(), 0u);
        EXPECT_TRUE(w.state->host_links.spare_passes.ids.contains(key)) << "the running pass keeps its mark";
        w.state->host_links.spare_passes.ids.erase(key);
      } else {
        EXPECT_FALSE(w.state->host_links.spare_passes.ids.contains(key)) << key;
      }
      EXPECT_TRUE(report.build_output.empty()) << key;
      EXPECT_FALSE(fs::exists(root)) << key << " touched the host";
    }
  });
}

// A project's cached plan whose check of the folders it read takes long (its
// one stamped file a FIFO: the check's read waits for the writer to close, as
// a walk of tens of thousands of folders after a branch switch takes its
// time) holds up no other project: another project's plan is made meanwhile.
// Once the read ends, the check finds the change and the pass plans afresh.
TEST(RemoteSparePass, ALongCheckOfOneProjectsPlanHoldsUpNoOtherProject) {
  RpWorld w;
  testing_support::TempDir dir{"rp-check"};
  const fs::path slow = dir.path() / "slow";  // no repository: planned afresh, it gives no plan
  fs::create_directories(slow);
  const fs::path other = dir.path() / "other";
  make_origin_and_project(dir.path() / "origin.git", other);
  w.set({rp_project("slow", slow), rp_project("other", other)},
        {rp_host("h1", "box", (dir.path() / "vroot").string(), {"slow", "other"})});
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  remote_seed::PlanInputs inputs;
  inputs.stamps.push_back(remote_seed::PathStamp{.path = fifo, .folder = false, .present = true});
  seed_plans::store_cached_seed_plan(*w.state, "slow", slow, {}, {}, inputs);

  spares::RemotePassReport report;
  std::thread pass([&] { report = spares::remote_spare_pass(*w.state, "h1", "slow"); });
  // The check has opened the FIFO once a writer can open it; held open, the
  // writer keeps the check reading.
  int writer = -1;
  const bool reading = eventually([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  });
  agents::clone::SeedPlanRequest request;
  request.project_key = "other";
  request.project = other;
  std::future<std::optional<agents::clone::SeedPlan>> planned;
  if (reading)
    planned = std::async(std::launch::async, [&] { return seed_plans::refresh_seed_plan_at(*w.state, request); });
  const bool prompt = reading && planned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (writer >= 0) ::close(writer);
  pass.join();
  ASSERT_TRUE(reading) << "the pass never checked the plan's folders";
  EXPECT_TRUE(prompt) << "another project's plan waited behind the check";
  EXPECT_TRUE(planned.get().has_value());
  EXPECT_EQ(report.outcome, "failed") << "the changed input was not seen";
  EXPECT_EQ(report.reason, "projectGone");
}

TEST(RemoteSparePass, StillWantedAndGenerationRecorded) {
  RpWorld w;
  w.set({rp_project("p", "/nowhere/p"), rp_project("off", "/nowhere/off", false), rp_project("q", "/nowhere/q")},
        {rp_host("h1", "box", "/r", {"p", "off", "gone"}), rp_host("h2", "box", "/r", {})});
  struct Case {
    const char* host;
    const char* project;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {"h1", "p", true},       // present, available, listed
      {"h1", "off", false},    // listed but not available
      {"h1", "gone", false},   // listed, no such project
      {"h1", "q", false},      // available, not listed
      {"h2", "p", false},      // another host that lists nothing
      {"nohost", "p", false},  // an unknown host
  };
  for (const Case& c : cases)
    EXPECT_EQ(spares::remote_spare_still_wanted(*w.state, c.host, c.project), c.wanted)
        << c.host << ":" << c.project;

  const thread_gate::ColdBuildCounts counts = std::make_shared<thread_gate::ColdBuildCountsData>();
  EXPECT_FALSE(spares::spare_generation_recorded(counts, "p"));
  std::vector<thread_gate::ColdBuildGuard> running;
  for (int i = 0; i < 7; ++i) running.emplace_back(counts, "p");
  EXPECT_TRUE(spares::spare_generation_recorded(counts, "p"));
  EXPECT_FALSE(spares::spare_generation_recorded(counts, "q"));
  running.clear();
  EXPECT_FALSE(spares::spare_generation_recorded(counts, "p"));
}

}  // namespace
}  // namespace spares_remote_test
