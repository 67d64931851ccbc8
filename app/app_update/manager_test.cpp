/*
 * Tests the update manager against a local feed with real signatures, but with a clock and an
 * installer the test controls. Each test publishes a release, starts a check through the loop or
 * check_now, waits for a lasting status, and then compares the emitted events, the feed's request
 * log and the log lines. The feed is shared by the suite, while the app, clock, installer and
 * component are new for each test. Work runs on other threads, so results are waited for and not
 * read at once.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app_update/manager.hpp"
#include "app/app_update/test_feed.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/shell_hooks.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace update_manager_test {
namespace {

using namespace app_update;
using namespace std::chrono_literals;

// Time moves only when the loop sleeps, and only as far as the test allows.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    // Counted before waiting, so the test can tell that the loop has come to rest here.
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > 0; });
    --allowed_;
    // Time moves only once the sleep is allowed to end, so the tick that follows sees the later
    // time.
    elapsed_ += d;
  }
  // Lets the loop sleep `n` more times and waits until it sleeps again after them.
  bool let_sleep(int n) {
    std::unique_lock lock(mutex_);
    // With the loop in its first sleep, entered_ is 1 and let_sleep(1) waits for 2: the sleep
    // ends, the tick runs, and the next sleep begins. On return the n ticks are therefore
    // finished. The loop must already be sleeping, which is why tests call wait_entered(1) first.
    const int target = entered_ + n;
    allowed_ += n;
    changed_.notify_all();
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= target && allowed_ == 0; });
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  // Waits for the loop's first sleep.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point() + 1000h;
  std::chrono::milliseconds elapsed_{0};
  // Sleeps begun so far; it only grows. allowed_ is the number of sleeps that may still end.
  int entered_ = 0;
  int allowed_ = 0;
};

// Notes what it was asked to do and touches no files. install and restart are called off the
// test's thread, so the fields are guarded by the public mutex, which tests take when they poll.
class RecordingInstaller final : public Installer {
 public:
  std::expected<void, std::string> install(const ReleaseRecord& release, std::span<const std::uint8_t> archive) override {
    std::lock_guard lock(mutex);
    installed_version = release.version;
    installed_bytes = archive.size();
    return failure ? std::expected<void, std::string>(std::unexpected(*failure)) : std::expected<void, std::string>();
  }
  void restart(api::App&) override {
    std::lock_guard lock(mutex);
    restarted = true;
  }
  std::mutex mutex;
  // When set, install fails with this text; the manager then never calls restart.
  std::optional<std::string> failure;
  std::string installed_version;
  std::size_t installed_bytes = 0;
  bool restarted = false;
};

std::string state_of(const std::string& json) {
  // In {"state":"idle"} the first colon is at 8, so the value starts at 10 and runs to the next
  // quote, giving "idle". This needs "state" to be the first field, written without spaces.
  const auto start = json.find(':') + 2;
  return json.substr(start, json.find('"', start) - start);
}

// The static feed keeps its request log across tests, so a count of requests means something only
// against one taken earlier in the same test.
class UpdateManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { feed_ = new update_test::TestFeed(UPDATE_TESTDATA); }
  static void TearDownTestSuite() {
    delete feed_;
    feed_ = nullptr;
  }

  UpdateManagerTest() : keys_(UPDATE_TESTDATA) {
    context_.config = app_context::main_config();
    context_.package.version = *app_context::parse_semver("0.11.0");
    // The updater settings point at the local feed and the test key. A test that needs other
    // settings replaces this entry before it starts a check.
    context_.config.plugins["updater"] = "{\"endpoints\":[\"" + feed_->endpoint() + "\"],\"pubkey\":\"" +
                                         keys_.pubkey() + "\",\"requireSignedVersion\":true}";
    component_->clock = clock_;
    component_->extra_ca = feed_->ca();
    component_->installer = installer_;
    component_->timings.progress_every = 0ms;
  }

  std::shared_ptr<UpdateManager> manager(bool enabled = true) {
    // Built from the component as the test has left it, so tests that change timings do so before
    // calling this.
    auto m = std::make_shared<UpdateManager>(*app_, component_, "0.11.0", enabled);
    app_->manage(m);
    return m;
  }
  // Publishes `version` with an archive of `size` bytes signed for `signed_for`.
  void publish(std::string_view version, std::size_t size, std::string_view signed_for) {
    const auto file = feed_->root() / ("archive-" + std::string(version) + ".tar.gz");
    update_test::write_file(file, std::string(size, 'z'));
    // signed_for goes into the signed text and version into the manifest, so the two can be made
    // to disagree.
    feed_->publish(version, file.filename().string(), keys_.sign(file, "version:" + std::string(signed_for)));
  }
  std::size_t feed_requests() const {
    std::size_t n = 0;
    // Counts fetches of the manifest only, that is, checks; archive downloads are not included.
    for (const auto& line : feed_->requests()) n += line.starts_with("/file/linux-x86_64/latest.json") ? 1 : 0;
    return n;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : app_->emitted()) {
      if (e.event == "shell:update-state" && e.payload) out.push_back(state_of(*e.payload));
    }
    return out;
  }
  bool wait_state(const std::shared_ptr<UpdateManager>& m, std::string_view state) const {
    // Polls the current status, so a state that passes quickly can be missed. Use it for states
    // that last, and states() for the full sequence.
    return testing_support::eventually([&] { return state_of(status_json(m->status_snapshot())) == state; }, 30s);
  }

  static update_test::TestFeed* feed_;
  update_test::Keys keys_;
  app_context::AppContext context_;
  // Built from context_, which is declared above it and so is constructed first.
  std::unique_ptr<testing_support::RecordingApp> app_ = std::make_unique<testing_support::RecordingApp>(context_);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  std::shared_ptr<UpdaterComponent> component_ = std::make_shared<UpdaterComponent>();
  testing_support::KitLogCapture log_;
};
update_test::TestFeed* UpdateManagerTest::feed_ = nullptr;

TEST_F(UpdateManagerTest, TheLoopChecksAMinuteInThenEveryFourHours) {
  // The published version equals the running one, so each check ends in upToDate and nothing is
  // downloaded.
  publish("0.11.0", 10, "0.11.0");
  auto m = manager();
  const std::size_t before = feed_requests();
  m->spawn_update_loop();
  ASSERT_TRUE(clock_->wait_entered(1));
  EXPECT_EQ(state_of(status_json(m->status_snapshot())), "idle");
  // One 60 s tick brings the time since creation up to the first-check delay.
  ASSERT_TRUE(clock_->let_sleep(1));  // 60 s
  ASSERT_TRUE(wait_state(m, "upToDate"));
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "upToDate"}));
  EXPECT_EQ(feed_requests(), before + 1);
  EXPECT_EQ(log_.matching("update.check_started current=0.11.0").size(), 1u);
  EXPECT_EQ(log_.matching("update.up_to_date current=0.11.0 checked_at=").size(), 1u);

  // 239 ticks of 60 s are 14,340 s, one tick short of the four-hour interval, so no second request
  // may appear.
  ASSERT_TRUE(clock_->let_sleep(239));  // 14,340 s after the check started
  EXPECT_EQ(feed_requests(), before + 1);
  EXPECT_EQ(states().size(), 2u);
  ASSERT_TRUE(clock_->let_sleep(1));  // 14,400 s
  // Waits for the event count because the status is already upToDate from the first check;
  // wait_state could return before the second one had run.
  ASSERT_TRUE(testing_support::eventually([&] { return states().size() == 4; }, 30s));
  EXPECT_EQ(feed_requests(), before + 2);
}

TEST_F(UpdateManagerTest, ANewerReleaseIsDownloadedVerifiedAndInstalled) {
  // 3 * 1,048,576 + 5 = 3,145,733 bytes, the figure looked for below in the progress events, the
  // log line and the installer.
  publish("0.12.0", 3 * 1024 * 1024 + 5, "0.12.0");
  auto m = manager();
  auto no_update = testing_support::make_call("shell_update_restart");
  m->restart(std::move(no_update.invocation.resolver));
  ASSERT_TRUE(no_update.box->wait());
  EXPECT_EQ(no_update.box->wait()->text, "no update is ready");
  // A refused restart leaves the status alone, so no event goes out.
  EXPECT_TRUE(states().empty());

  // The change to checking happens inside check_now, so its answer shows it without any waiting.
  EXPECT_EQ(state_of(status_json(m->check_now())), "checking");
  ASSERT_TRUE(wait_state(m, "ready"));
  const auto seen = states();
  // Checking, at least two events in between, and ready; how many progress events arrive depends
  // on how the download is split.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "checking");
  EXPECT_EQ(seen[1], "downloading");
  EXPECT_EQ(seen.back(), "ready");
  const auto last = app_->emitted().back().payload.value_or("");
  EXPECT_EQ(last, R"({"state":"ready","current":"0.11.0","version":"0.12.0","notes":"Notes","pubDate":"2026-11-02T10:00:00.5Z"})");
  bool total_seen = false;
  for (const auto& e : app_->emitted()) {
    total_seen |= e.payload && e.payload->find("\"total\":3145733") != std::string::npos;
  }
  EXPECT_TRUE(total_seen);
  EXPECT_EQ(log_.matching("update.download_finished version=0.12.0 bytes=3145733").size(), 1u);
  // a check while a release is ready changes nothing
  EXPECT_EQ(state_of(status_json(m->check_now())), "ready");

  auto restart = testing_support::make_call("shell_update_restart");
  m->restart(std::move(restart.invocation.resolver));
  // restart returns before the install has run, so the installer's flag is polled under its mutex.
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(installer_->mutex);
    return installer_->restarted;
  }, 20s));
  EXPECT_EQ(installer_->installed_version, "0.12.0");
  EXPECT_EQ(installer_->installed_bytes, 3145733u);
  // Success reports no further event: the status stays at installing until the process is
  // replaced.
  EXPECT_EQ(state_of(status_json(m->status_snapshot())), "installing");
  EXPECT_TRUE(restart.box->answers().empty());  // the application restarts instead
  EXPECT_EQ(log_.matching("update.install_started version=0.12.0").size(), 1u);
}

TEST_F(UpdateManagerTest, AFailedInstallIsAnsweredAndShown) {
  publish("0.12.0", 100, "0.12.0");
  installer_->failure = "the update archive did not unpack: gzip: stdin: not in gzip format";
  auto m = manager();
  m->check_now();
  ASSERT_TRUE(wait_state(m, "ready"));
  auto restart = testing_support::make_call("shell_update_restart");
  m->restart(std::move(restart.invocation.resolver));
  auto answer = restart.box->wait(20s);
  ASSERT_TRUE(answer);
  // The page gets the installer's text unchanged, and the status below carries the same text.
  EXPECT_EQ(answer->text, *installer_->failure);
  // checkedAt and reason are null because the manager passes no value for them when an install
  // fails.
  EXPECT_EQ(status_json(m->status_snapshot()),
            R"({"state":"failed","current":"0.11.0","stage":"install","message":")" + *installer_->failure +
                R"(","checkedAt":null,"reason":null})");
  EXPECT_FALSE(installer_->restarted);
  // the release is gone: another restart has nothing to install
  auto again = testing_support::make_call("shell_update_restart");
  m->restart(std::move(again.invocation.resolver));
  EXPECT_EQ(again.box->wait()->text, "no update is ready");
}

TEST_F(UpdateManagerTest, ARelabelledOlderArchiveFailsTheDownload) {
  const auto file = feed_->root() / "old.tar.gz";
  update_test::write_file(file, "the 0.10.0 release");
  (void)keys_.sign(file, "timestamp:1\tversion:0.10.0");
  std::string sig = update_test::read_file(file.string() + ".minisig");
  // Both labels are 14 characters long. Only the comment text changes: the signature over the
  // archive bytes still fits, but minisign also signs that comment, so the altered version no
  // longer verifies.
  sig.replace(sig.find("version:0.10.0"), 14, "version:0.12.0");
  feed_->publish("0.12.0", "old.tar.gz", update_test::base64(sig));
  auto m = manager();
  m->check_now();
  ASSERT_TRUE(wait_state(m, "failed"));
  const std::string json = status_json(m->status_snapshot());
  EXPECT_NE(json.find(R"("stage":"download","message":"signature verification failed: )"), std::string::npos) << json;
  // The failure comes after the archive was fetched, so it is logged as a download failure and not
  // as a failed check.
  EXPECT_EQ(log_.matching("update.download_failed err=signature verification failed").size(), 1u);
}

TEST_F(UpdateManagerTest, AManualCheckWhileDownloadingChangesNothing) {
  // the archive arrives slowly: 5 bytes, then the rest after 3 s
  const auto file = feed_->root() / "sig-source";
  update_test::write_file(file, "1234567890");
  std::filesystem::create_directories(feed_->root() / "linux-x86_64");
  // Written by hand because the archive URL must lead to the feed's slow route and not to a file
  // that publish would name.
  update_test::write_file(feed_->root() / "linux-x86_64" / "latest.json",
                          R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":")" + feed_->url("stall/3") +
                              R"(","signature":")" + keys_.sign(file, "version:0.12.0") + R"("}}})");
  auto m = manager();
  m->check_now();
  ASSERT_TRUE(wait_state(m, "downloading"));
  // Counted while the download is held up, so an extra manifest request or event from the second
  // check would show.
  const std::size_t requests = feed_requests();
  const std::size_t emitted = states().size();
  EXPECT_EQ(state_of(status_json(m->check_now())), "downloading");
  EXPECT_EQ(feed_requests(), requests);
  EXPECT_EQ(states().size(), emitted);
  // "1234567890" is what was signed: the slow archive verifies
  ASSERT_TRUE(wait_state(m, "ready"));
}

TEST_F(UpdateManagerTest, TheCheckHasItsDeadline) {
  // Here the manifest itself is slow: the endpoint stalls for 5 s against a deadline of 300 ms, so
  // the check fails before it learns of any release.
  context_.config.plugins["updater"] = "{\"endpoints\":[\"" + feed_->url("stall/5") + "\"],\"pubkey\":\"" +
                                       keys_.pubkey() + "\"}";
  component_->timings.check_deadline = 300ms;
  auto m = manager();
  m->check_now();
  ASSERT_TRUE(wait_state(m, "failed"));
  const std::string json = status_json(m->status_snapshot());
  // The pattern ends inside an opening quote, so checkedAt must be a string here, unlike the null
  // of a failed install.
  EXPECT_NE(json.find(R"("stage":"check","message":"timed out","checkedAt":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("reason":"timeout")"), std::string::npos) << json;
  EXPECT_EQ(log_.matching("[vantory] WARN update.check_failed reason=timeout err=timed out").size(), 1u);
}

TEST_F(UpdateManagerTest, TheDefaultBuildStaysDisabled) {
  testing_support::OwnHome home;
  context_.config = app_context::main_config();  // no endpoints in a default build
  // Managed before start_updates so that the hooks use this component; the wait on the fake clock
  // below succeeds only if they did.
  app_->manage(component_);
  ShellHooks hooks;
  hooks.start_updates(*app_);
  EXPECT_EQ(log_.matching("[vantory] INFO update.disabled reason=no-endpoints-configured").size(), 1u);
  auto m = app_->state<UpdateManager>();
  ASSERT_TRUE(m);
  // The loop runs even when updates are disabled; each tick ends at may_start_check.
  ASSERT_TRUE(clock_->wait_entered(1));
  // 480 ticks of 60 s pass both the first-check delay and the four-hour interval, so an enabled
  // manager would have checked by now.
  ASSERT_TRUE(clock_->let_sleep(8 * 60));  // eight hours
  auto check = testing_support::make_call("shell_update_check");
  ASSERT_TRUE(shell::shell_invoke_handler(*app_, hooks, check.invocation));
  EXPECT_EQ(check.box->wait()->text, R"({"state":"disabled","current":"0.11.0"})");
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(log_.matching("update.check_started").empty());
  // Still one line after eight hours and a manual check: the reason is logged at start and not
  // repeated.
  EXPECT_EQ(log_.matching("update.disabled").size(), 1u);
}

}  // namespace
}  // namespace update_manager_test
