// Command runs end to end on a real tmux server, on this computer and on a
// loopback SSH host, in the agent's shell session as the test dock builds
// it: the start, the watcher's states, cancel, the collected output and the
// run directory left behind (none).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/test_shell_dock.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

// The runs only hand the snapshot on; the test dock reads nothing of it.
namespace gui {
struct AgentSnapshot {};
}  // namespace gui

namespace runs_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using command_run::RunState;

// Everything a run asks of the application, kept by the test.
class TestServices final : public command_run::RunServices {
 public:
  explicit TestServices(gui::ShellTarget target) : dock_(std::move(target)) {
    timing_.poll_local = 100ms;
    timing_.poll_remote = 150ms;
    timing_.quiet = 400ms;
    timing_.lost = 1500ms;
    timing_.start_budget = 20s;
    sink_ = [this](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
      const std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      changed_.notify_all();
      return {};
    };
  }

  command_run::Registry& runs() override { return runs_; }
  const command_run::EventSink& events() override { return sink_; }
  gui::ShellDock& dock() override { return dock_; }
  std::expected<std::shared_ptr<void>, std::string> admit(std::string_view, std::string_view,
                                                          const command_run::StartBudget&) override {
    return std::shared_ptr<void>();
  }
  std::expected<std::shared_ptr<const gui::AgentSnapshot>, std::string> snapshot(std::string_view,
                                                                                 std::string_view) override {
    return std::make_shared<const gui::AgentSnapshot>();
  }
  std::optional<std::string> host_label(std::string_view host_id) override {
    if (host_id == "h1") return std::string("Loopback box");
    return std::nullopt;
  }
  std::string shell_session_name(std::string_view project_id, std::string_view agent_id) override {
    return "vantory-" + std::string(project_id) + "-" + std::string(agent_id) + "-shell";
  }
  std::shared_ptr<void> try_shell_guard(std::string_view) override {
    if (!guard_.try_lock()) return nullptr;
    return std::shared_ptr<void>(&guard_, [](void* m) { static_cast<std::mutex*>(m)->unlock(); });
  }
  bool agent_exists(std::string_view) override { return agent_exists_.load(); }
  const command_run::Timing& timing() override { return timing_; }

  // The states the run's events carried, in order.
  std::vector<std::string> states(const std::string& run_id) {
    std::vector<std::string> out;
    const std::lock_guard lock(mutex_);
    for (const auto& [event, payload] : events_) {
      const auto value = *json::parse_value(payload);
      if (value.at("runId").as_string() == run_id) out.emplace_back(value.at("state").as_string());
    }
    return out;
  }
  // Every event's state (and a failed start's note), in order.
  std::vector<std::string> all_states() {
    std::vector<std::string> out;
    const std::lock_guard lock(mutex_);
    for (const auto& [event, payload] : events_) {
      const auto value = *json::parse_value(payload);
      std::string state(value.at("state").as_string());
      if (state == "startFailed") state += ":" + std::string(value.at("note").as_string());
      out.push_back(std::move(state));
    }
    return out;
  }
  // The last record of the run once `pred` holds for it, waiting up to `limit`.
  std::optional<boost::json::object> await(const std::string& run_id, const std::string& state,
                                           std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<boost::json::object> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [event, payload] : events_) {
        auto value = *json::parse_value(payload);
        if (value.at("runId").as_string() == run_id && value.at("state").as_string() == state)
          found = value.as_object();
      }
      return found.has_value();
    });
    return found;
  }

  command_run::Timing timing_;
  command_run_test::TmuxShellDock dock_;
  std::atomic<bool> agent_exists_{true};

 private:
  command_run::Registry runs_;
  command_run::EventSink sink_;
  std::mutex guard_;
  std::mutex mutex_;  // guards events_
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string text(const boost::json::object& record, const char* key) {
  const auto& value = record.at(key);
  return value.is_null() ? "<null>" : std::string(value.as_string());
}

using LocalWorld = command_run_test::LocalTmux;

// The loopback host's own run directories (in its /tmp) are told apart from
// others' by listing them before and after.
std::set<std::string> host_run_dirs() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().starts_with("vy-run.")) out.insert(e.path().string());
  return out;
}

// Where a case runs: this computer or the loopback host.
class Runs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      sshd_ = std::make_unique<remote_test::LoopbackSshd>();
      if (!sshd_->unavailable().empty()) GTEST_SKIP() << sshd_->unavailable();
      services_ =
          std::make_shared<TestServices>(command_run_test::host_target(sshd_->transport(), sshd_->home(), "h1"));
      before_ = host_run_dirs();
    } else {
      services_ = std::make_shared<TestServices>(local_.target());
    }
  }
  void TearDown() override {
    if (GetParam() && sshd_) {
      // The host is this machine, whose /tmp other tests' runs share: a
      // folder left counts when its script is one of this test's.
      std::set<std::string> left;
      for (const auto& dir : host_run_dirs()) {
        if (before_.contains(dir)) continue;
        const std::string script = testing_support::slurp(std::filesystem::path(dir) / "script");
        const bool ours = std::any_of(started_.begin(), started_.end(), [&](const std::string& text) {
          return text.find_first_not_of(" \t\n") != std::string::npos && script.find(text) != std::string::npos;
        });
        if (ours) left.insert(dir);
      }
      EXPECT_TRUE(left.empty()) << *left.begin();
    } else if (!GetParam()) {
      EXPECT_TRUE(local_.run_dirs().empty()) << local_.run_dirs().front();
    }
  }

  std::string start(const std::string& script, std::optional<std::vector<std::string>> steps = std::nullopt,
                    std::string_view shell = "bash") {
    started_.push_back(script);
    if (steps) started_.insert(started_.end(), steps->begin(), steps->end());
    auto id = command_run::run_command_blocking(services_, "p1", "a1", script, steps, shell, "anchor-1");
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::optional<boost::json::object> finished(const std::string& id) { return services_->await(id, "finished", 60s); }

  LocalWorld local_;
  std::unique_ptr<remote_test::LoopbackSshd> sshd_;
  std::shared_ptr<TestServices> services_;
  std::set<std::string> before_;
  std::vector<std::string> started_;  // the scripts and steps this test ran, blanks aside
};

TEST_P(Runs, FailingStepEndsTheRunWithItsStatus) {
  testing_support::LogCapture logs;
  const std::string id = start("", std::vector<std::string>{"echo one", " ", "sh -c 'exit 7'", "echo never"});
  const auto done = finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("exitCode").to_number<std::int64_t>(), 7);
  EXPECT_EQ(text(*done, "output"), "one");
  EXPECT_EQ(text(*done, "note"), "<null>");
  EXPECT_EQ(text(*done, "anchor"), "anchor-1");
  EXPECT_EQ(text(*done, "script"), "echo one\nsh -c 'exit 7'\necho never");
  EXPECT_FALSE(done->at("cancelled").as_bool());
  EXPECT_EQ(services_->states(id), (std::vector<std::string>{"starting", "running", "finished"}));
  EXPECT_EQ(logs.matching(" steps=3 chars=").size(), 1U);
  EXPECT_EQ(logs.matching(std::string("remote=") + (GetParam() ? "true" : "false")).size(), 1U);
  // The run stays listed until it is acknowledged; the shell session was built once.
  EXPECT_EQ(services_->runs().live_target("a1", id).error(), "runFinished");
  EXPECT_EQ(services_->dock_.builds.load(), 1);
  ASSERT_TRUE(services_->runs().ack("a1", id));
  EXPECT_TRUE(services_->runs().list("a1").empty());

  // A second run finds the session there.
  const std::string again = start("echo second");
  ASSERT_TRUE(finished(again));
  EXPECT_EQ(services_->dock_.builds.load(), 1);
}

TEST_P(Runs, PromptWaitsForInputAndTypingResumes) {
  const std::string id = start("printf 'Continue? (y/n) '; read answer; echo \"got $answer\"; sleep 1");
  const auto asking = services_->await(id, "needsInput");
  ASSERT_TRUE(asking);
  const auto live = services_->runs().live_target("a1", id);
  ASSERT_TRUE(live) << live.error();
  ASSERT_TRUE(command_run::run_quick(
      command_run::tmux_call(live->target, {"send-keys", "-t", live->pane_id, "y", "Enter"}), "send-keys"));
  const auto done = finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("exitCode").to_number<std::int64_t>(), 0);
  EXPECT_NE(text(*done, "output").find("got y"), std::string::npos) << text(*done, "output");
  const auto states = services_->states(id);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "needsInput", "running", "finished"}));
}

TEST_P(Runs, FullScreenProgramCountsAsWaiting) {
  testing_support::LogCapture logs;
  const std::string id = start("printf '\\033[?1049h'; sleep 2; printf '\\033[?1049l'; echo back");
  ASSERT_TRUE(services_->await(id, "needsInput"));
  const auto done = finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(text(*done, "output"), "back");
  EXPECT_EQ(logs.matching("reason=alternate").size(), 1U);
}

TEST_P(Runs, LongOutputIsShapedAndTheDirectoryStaysBounded) {
  const std::string forty = start("head -c 40000 /dev/zero | tr '\\0' x");
  auto done = finished(forty);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->at("truncated").as_bool());
  EXPECT_EQ(text(*done, "output"),
            std::string(15000, 'x') + "\n… [10000 characters truncated] …\n" + std::string(15000, 'x'));
  EXPECT_EQ(done->at("totalBytes").to_number<std::int64_t>(), 40000);

  // A million bytes: only both ends travel; the pane's files never hold more
  // than the first chunk and two more.
  std::atomic<bool> sampling{!GetParam()};
  std::atomic<std::uintmax_t> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      for (const auto& dir : local_.run_dirs()) {
        std::uintmax_t sum = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
          if (!e.path().filename().string().starts_with("o.")) continue;
          // A chunk the reader dropped after the listing has no size (-1): skip it.
          std::error_code size_ec;
          const auto size = e.file_size(size_ec);
          if (!size_ec) sum += size;
        }
        most = std::max(most.load(), sum);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // Through the pane's pipe to the loopback host's collector a million bytes
  // took more than the end phase's 2.5 s and 5 s on two busy cores (the
  // collector given up on: no output, "Output could not be read"); here the
  // end phase may wait longer, as the collection is what is shown.
  services_->timing_.pipe_off = 15s;
  services_->timing_.collector_late = 30s;
  const std::string million = start("head -c 1000000 /dev/zero | tr '\\0' y; sleep 0.5");
  done = finished(million);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->at("truncated").as_bool());
  EXPECT_EQ(done->at("totalBytes").to_number<std::int64_t>(), 1000000);
  EXPECT_EQ(text(*done, "output"), std::string(15000, 'y') + "\n… 970000 bytes truncated … (1000000 bytes in all)\n" +
                                       std::string(15000, 'y'));
  if (!GetParam()) {
    EXPECT_GT(most.load(), 15000U);
    EXPECT_LE(most.load(), 15000U + 2 * 65536U);
  }
}

TEST_P(Runs, ColoursBarsAndBackspacesAreCleaned) {
  const std::string id =
      start("printf '\\033[1;32mgreen\\033[0m\\n'; printf '10%%\\r50%%\\r100%%\\n'; printf 'abc\\b\\bX\\n'");
  const auto done = finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(text(*done, "output"), "green\n100%\naXc");
  EXPECT_FALSE(done->at("truncated").as_bool());
}

TEST_P(Runs, ShellChoiceRunsTheScript) {
  auto done = finished(start("echo \"zsh=${ZSH_VERSION:+yes} bash=${BASH_VERSION:+yes}\"", std::nullopt, "zsh"));
  ASSERT_TRUE(done);
  EXPECT_EQ(text(*done, "output"), "zsh=yes bash=");
  done = finished(start("echo \"zsh=${ZSH_VERSION:+yes} bash=${BASH_VERSION:+yes} pager=$PAGER\"", std::nullopt, "sh"));
  ASSERT_TRUE(done);
  EXPECT_EQ(text(*done, "output"), "zsh= bash=yes pager=cat");
}

TEST_P(Runs, CancelOfAnIgnoredInterruptKillsThePane) {
  testing_support::LogCapture logs;
  // The prompt after the trap tells the test the trap is set before the cancel.
  const std::string id = start("trap '' INT; printf 'Stop? (y/n) '; sleep 100");
  ASSERT_TRUE(services_->await(id, "needsInput"));
  const auto cancel_at = Clock::now();
  ASSERT_TRUE(services_->runs().cancel("a1", id));
  const auto done = finished(id);
  ASSERT_TRUE(done);
  const auto took = Clock::now() - cancel_at;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 12s);  // the kill, two polls and the collection, on a loaded machine
  EXPECT_TRUE(done->at("cancelled").as_bool());
  EXPECT_TRUE(done->at("exitCode").is_null());
  EXPECT_EQ(text(*done, "note"), "<null>");
  EXPECT_EQ(logs.matching("gui.command_cancelled agent=a1 run=" + id + " escalated=true").size(), 1U);
}

TEST_P(Runs, AgentGoneWhenTheRunEndsDropsItSilently) {
  testing_support::LogCapture logs;
  const std::string id = start("sleep 0.5");
  services_->agent_exists_ = false;
  for (int i = 0; i < 200 && logs.matching("gui.command_dropped").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.matching("gui.command_dropped agent=a1 run=" + id + " reason=agentClosed").size(), 1U);
  EXPECT_TRUE(services_->runs().list("a1").empty());
  EXPECT_EQ(services_->states(id), (std::vector<std::string>{"starting", "running"}));
}

INSTANTIATE_TEST_SUITE_P(Where, Runs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnHost" : "Here"; });

// The host goes away for good while a run goes on.
TEST(RunsLost, HostGoneEndsTheRunAfterTheLostTime) {
  auto sshd = std::make_unique<remote_test::LoopbackSshd>();
  if (!sshd->unavailable().empty()) GTEST_SKIP() << sshd->unavailable();
  auto services = std::make_shared<TestServices>(command_run_test::host_target(sshd->transport(), sshd->home(), "h1"));
  const std::set<std::string> before = host_run_dirs();
  testing_support::LogCapture logs;
  auto id = command_run::run_command_blocking(services, "p1", "a1", "sleep 100", std::nullopt, "bash", "");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(services->await(*id, "running"));
  const auto gone_at = Clock::now();
  sshd.reset();
  const auto done = services->await(*id, "finished", 30s);
  ASSERT_TRUE(done);
  EXPECT_GE(Clock::now() - gone_at, services->timing_.lost);
  EXPECT_EQ(text(*done, "note"), "Lost connection to Loopback box");
  EXPECT_EQ(text(*done, "output"), "");
  EXPECT_TRUE(done->at("exitCode").is_null());
  EXPECT_EQ(logs.matching("gui.command_failed agent=a1 run=" + *id + " err=hostUnreachable").size(), 1U);
  // A lost run cannot clean up on its host; the test does.
  for (const auto& dir : host_run_dirs())
    if (!before.contains(dir)) std::filesystem::remove_all(dir);
}

// A tmux wrapper first on PATH that fails one command the way the test asks.
struct FailingTmux {
  testing_support::TempDir bin{"vy-bin"};
  std::unique_ptr<testing_support::PathGuard> path;
  explicit FailingTmux(const std::string& mode) {
    const std::string real = [] {
      auto r = remote_test::run_program({"sh", "-c", "command -v tmux"});
      return r.out.substr(0, r.out.find('\n'));
    }();
    const auto wrapper = bin.path() / "tmux";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "case \" $* \" in\n"
                           << "  *\" new-window \"*) [ " << mode << " = nopane ] && exit 0 ;;\n"
                           << "  *\" pipe-pane -O \"*) [ " << mode << " = nopipe ] && exit 1 ;;\n"
                           << "esac\n"
                           << "exec " << real << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    path = std::make_unique<testing_support::PathGuard>(testing_support::path_with_first(bin.path().string()));
  }
};

TEST(RunsStartFails, NoPaneIdOrNoPipeLeavesNothingBehind) {
  for (const std::string mode : {"nopane", "nopipe"}) {
    SCOPED_TRACE(mode);
    LocalWorld world;
    FailingTmux tmux(mode);
    auto services = std::make_shared<TestServices>(world.target());
    const auto marker = world.home.path() / "ran";
    testing_support::LogCapture logs;
    auto id = command_run::run_command_blocking(services, "p1", "a1", "touch '" + marker.string() + "'", std::nullopt,
                                                "bash", "");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), mode == "nopane" ? "runStartFailed" : "pipe-pane failed (status Some(1))");
    EXPECT_TRUE(services->runs().list("a1").empty());
    EXPECT_TRUE(world.run_dirs().empty());
    ASSERT_EQ(logs.matching("gui.command_failed agent=a1").size(), 1U);
    // Only the shell's own window is left.
    const auto windows = command_run::run_quick(
        command_run::tmux_call({}, {"list-windows", "-t", "=vantory-p1-a1-shell", "-F", "#{window_name}"}), "list");
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(windows->find("vy-run"), std::string::npos) << *windows;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The interface saw the start and its failure with the error as its note.
    const auto sent = services->all_states();
    EXPECT_EQ(sent, (std::vector<std::string>{"starting", "startFailed:" + id.error()}));
  }
}

TEST(RunsStartFails, UnreachableHostAfterTheSlotIsStored) {
  LocalWorld world;
  auto target = command_run_test::host_target(
      transport::Transport::ssh("vy-unreachable.invalid", world.tmp.path() / "ctl.sock"), "/", "h1");
  target.persist_slot = true;
  auto services = std::make_shared<TestServices>(target);
  auto id = command_run::run_command_blocking(services, "p1", "a1", "true", std::nullopt, "bash", "");
  EXPECT_EQ(id.error(), "hostUnreachable");
  EXPECT_EQ(services->dock_.slots_stored.load(), 1);
  EXPECT_EQ(services->dock_.builds.load(), 0);
  EXPECT_EQ(services->all_states(), (std::vector<std::string>{"starting", "startFailed:hostUnreachable"}));
}

TEST(RunsStartFails, BlankScriptRegistersNothing) {
  LocalWorld world;
  auto services = std::make_shared<TestServices>(world.target());
  auto id =
      command_run::run_command_blocking(services, "p1", "a1", " \n", std::vector<std::string>{" ", ""}, "bash", "");
  EXPECT_EQ(id.error(), "emptyScript");
  EXPECT_TRUE(services->runs().list("a1").empty());
  EXPECT_EQ(services->dock_.builds.load(), 0);
}

TEST(RunsStartFails, CancelWhileWaitingForTheShellGuard) {
  LocalWorld world;
  auto services = std::make_shared<TestServices>(world.target());
  auto held = services->try_shell_guard("a1");  // another holder keeps the shell busy
  ASSERT_TRUE(held);
  std::thread canceller([&] {
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(20ms);
      const std::lock_guard lock(services->runs().mutex);
      for (auto& [run_id, entry] : services->runs().runs) entry.cancel->store(true);
      if (!services->runs().runs.empty()) return;
    }
  });
  auto id = command_run::run_command_blocking(services, "p1", "a1", "true", std::nullopt, "bash", "");
  canceller.join();
  EXPECT_EQ(id.error(), "runCancelled");
  EXPECT_TRUE(services->runs().list("a1").empty());
}

}  // namespace runs_testing
