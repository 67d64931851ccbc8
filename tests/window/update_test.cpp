// The self-update and the shell settings in the real window: the test build
// of `vantory`, run from an install directory of the test's own, checks a
// feed of the test's own (HTTPS with a test CA, archives signed by the real
// minisign), shows the download on the update line, installs what it got
// when Restart to update is clicked, shows a bad signature's text, and asks
// the feed at once on Check now; the default build says updates are off and
// keeps its settings in workspace.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_update/test_feed.hpp"
#include "json/writer.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/window.hpp"

namespace window_update_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using update_test::read_file;
using update_test::write_file;

// An install of the test build: the program (a hard link where the file
// system allows, else a copy), the engine beside it, and a VERSION file.
void make_install(const fs::path& dir, std::string_view version) {
  fs::create_directories(dir);
  const fs::path program = fs::canonical(VANTORY_TEST_BUILD);
  std::error_code ec;
  fs::create_hard_link(program, dir / "vantory_test_build", ec);
  if (ec) fs::copy_file(program, dir / "vantory_test_build");
  fs::create_symlink(fs::read_symlink(program.parent_path() / "vantory-engine"), dir / "vantory-engine");
  write_file(dir / "VERSION", version);
}

// The release the feed offers: its program a script that runs the test
// build, so that the archive stays small.
std::string release_tarball(const fs::path& work, std::string_view version) {
  const fs::path tree = work / "vantory-install";
  fs::create_directories(tree);
  write_file(tree / "vantory_test_build",
             "#!/bin/sh\nexec '" + fs::canonical(VANTORY_TEST_BUILD).string() + "' \"$@\"\n");
  fs::permissions(tree / "vantory_test_build", fs::perms::owner_all);
  write_file(tree / "VERSION", version);
  const fs::path out = work / "release.tar.gz";
  update_test::run("tar -czf '" + out.string() + "' -C '" + work.string() + "' vantory-install");
  return read_file(out);
}

// Records every text of the update line from now on (the one it has first),
// as window.updateTexts: a state the line holds only between two looks of
// the test is in it all the same.
constexpr const char* kWatchUpdateLine = R"(
  const el = document.getElementById('update-text');
  const texts = [el.textContent];
  window.updateTexts = texts;
  const note = (text) => { if (texts[texts.length - 1] !== text) texts.push(text); };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'characterData') note(r.target.textContent);
      for (const n of r.addedNodes) note(n.textContent);
    }
  }).observe(el, { childList: true, characterData: true, subtree: true });
  return true;
)";

bool is_downloading_text(std::string_view text) {
  return text.starts_with("Downloading 0.12.0 \xc2\xb7 ") && text.ends_with("%");
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "\n  " + t;
  return out;
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = window_test::unavailable()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    if (!window_) return;
    if (HasFailure()) {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      (void)window_->keep_screenshot(name);
      window_->keep_logs(name);
    }
    feed_.reset();
    (void)window_->end();
    window_.reset();
  }

  // The window first (it makes the namespace), the feed inside it; without
  // `tick` the loop's first check is a minute away.
  void start(bool with_feed, bool tick = true) {
    window_test::Options options;
    options.program = install_ / "vantory_test_build";
    window_ = std::make_unique<window_test::Window>(options);
    if (!with_feed) return;
    feed_ = std::make_unique<update_test::TestFeed>(UPDATE_TESTDATA);
    auto& env = window_->options().env;
    env["VANTORY_TEST_UPDATE_ENDPOINT"] = feed_->endpoint();
    env["VANTORY_TEST_UPDATE_PUBKEY"] = keys_.pubkey();
    env["VANTORY_TEST_UPDATE_CA"] = feed_->ca().string();
    // the first check once the page is up
    if (tick) env["VANTORY_TEST_UPDATE_TICK_MS"] = "1500";
  }

  // The archive under the feed's root, published with a signature by `key`.
  void publish(std::string_view key, std::string_view slow_ms) {
    testing_support::TempDir work;
    std::string tarball = release_tarball(work.path(), "0.12.0");
    const fs::path archive = feed_->root() / "vantory-0.12.0.tar.gz";
    write_file(archive, tarball);
    const std::string signature = keys_.sign(archive, "version:0.12.0", false, key);
    feed_->publish_at("0.12.0", feed_->url("slow/" + std::string(slow_ms) + "/vantory-0.12.0.tar.gz"), signature);
  }

  // The texts the update line took since kWatchUpdateLine ran, in order.
  webdriver::Result<std::vector<std::string>> line_texts() {
    auto got = window_->page().execute("return window.updateTexts || null;");
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> texts;
    if (got->is_array()) {
      for (const json::Value& t : got->as_array())
        if (t.is_string()) texts.emplace_back(t.as_string());
    }
    return texts;
  }

  testing_support::TempDir dir_{"vantory-update-window"};
  const fs::path install_ = dir_.path() / "vantory-install";
  update_test::Keys keys_{UPDATE_TESTDATA};
  std::unique_ptr<window_test::Window> window_;
  std::unique_ptr<update_test::TestFeed> feed_;
};

TEST_F(UpdateWindowTest, TheLineShowsTheDownloadAndRestartToUpdateInstallsIt) {
  make_install(install_, "0.11.0");
  start(true);
  // The feed holds the archive after its first 64 KiB until the test lets
  // the rest go, so the line shows the download until the test has seen it;
  // the watch in the page keeps every text the line took in between.
  const fs::path release = feed_->root() / "release-download";
  {
    testing_support::TempDir work;
    std::string tarball = release_tarball(work.path(), "0.12.0");
    // gzip ignores what follows the end of its last member; tar reads the first
    const fs::path archive = feed_->root() / "vantory-0.12.0.tar.gz";
    write_file(archive, tarball + std::string(256 * 1024, '\0'));
    feed_->publish_at("0.12.0", feed_->url("held/release-download/vantory-0.12.0.tar.gz"),
                      keys_.sign(archive, "version:0.12.0"));
  }
  ASSERT_TRUE(window_->open()) << window_->driver_log();
  webdriver::Session& page = window_->page();
  auto watching = page.execute(kWatchUpdateLine);
  ASSERT_TRUE(watching) << watching.error().describe();
  std::vector<std::string> seen;
  auto downloading = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto texts = line_texts();
        if (!texts) return std::unexpected(texts.error());
        seen = std::move(*texts);
        return std::any_of(seen.begin(), seen.end(), [](const std::string& t) { return is_downloading_text(t); });
      },
      60s, "the download on the update line");
  ASSERT_TRUE(downloading) << downloading.error().describe() << joined(seen) << "\n" << window_->log();
  write_file(release, "");
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto texts = line_texts();
        if (!texts) return std::unexpected(texts.error());
        seen = std::move(*texts);
        return !seen.empty() && seen.back() == "Update 0.12.0 ready";
      },
      60s, "the update ready on the line");
  ASSERT_TRUE(ready) << ready.error().describe() << joined(seen) << "\n" << window_->log();
  // the download's percentages, then ready: nothing else in between
  const auto first_download = std::find_if(seen.begin(), seen.end(), is_downloading_text);
  ASSERT_NE(first_download, seen.end()) << joined(seen);
  for (auto it = first_download; it + 1 != seen.end(); ++it) EXPECT_TRUE(is_downloading_text(*it)) << joined(seen);
  auto button = page.find("#update-restart");
  ASSERT_TRUE(button);
  EXPECT_EQ(page.displayed(*button).value_or(false), true);
  EXPECT_EQ(page.text(*button).value_or(""), "Restart to update");
  ASSERT_TRUE(page.click(*button));
  ASSERT_TRUE(testing_support::eventually([&] { return read_file(install_ / "VERSION") == "0.12.0"; }, 60s))
      << window_->log();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return window_->log().find("[vantory] INFO update.restart program=") != std::string::npos; }, 30s))
      << window_->log();
  const std::string log = window_->log();
  EXPECT_NE(log.find("[vantory] INFO update.install_started version=0.12.0"), std::string::npos) << log;
  EXPECT_NE(log.find("[vantory] INFO update.ready version=0.12.0"), std::string::npos) << log;
}

TEST_F(UpdateWindowTest, ABadSignatureShowsItsText) {
  make_install(install_, "0.11.0");
  start(true);
  publish("other", "0");
  ASSERT_TRUE(window_->open()) << window_->driver_log();
  auto failed = window_->page().wait_for_text(
      "#update-text", "Update failed: signature verification failed: the signature was made with another key", 60s);
  ASSERT_TRUE(failed) << failed.error().describe() << "\n" << window_->log();
  EXPECT_EQ(read_file(install_ / "VERSION"), "0.11.0");
  auto button = window_->page().find("#update-restart");
  ASSERT_TRUE(button);
  EXPECT_EQ(window_->page().displayed(*button).value_or(true), false);
}

TEST_F(UpdateWindowTest, CheckNowAsksTheFeedAtOnce) {
  make_install(install_, "0.11.0");
  start(true, false);
  publish("other", "0");
  ASSERT_TRUE(window_->open()) << window_->driver_log();
  webdriver::Session& page = window_->page();
  auto idle = page.wait_for_text("#update-text", "Version 0.11.0 \xc2\xb7 not checked for updates yet", 30s);
  ASSERT_TRUE(idle) << idle.error().describe() << "\n" << window_->log();
  EXPECT_EQ(window_->log().find("update.check_started"), std::string::npos) << window_->log();
  auto check = page.find("#update-check");
  ASSERT_TRUE(check);
  EXPECT_EQ(page.displayed(*check).value_or(false), true);
  EXPECT_EQ(page.text(*check).value_or(""), "Check now");
  ASSERT_TRUE(page.click(*check));
  // the loop's own first check is a minute away: this one is the click's
  auto failed = page.wait_for_text(
      "#update-text", "Update failed: signature verification failed: the signature was made with another key", 30s);
  ASSERT_TRUE(failed) << failed.error().describe() << "\n" << window_->log();
  EXPECT_NE(window_->log().find("[vantory] INFO update.check_started current=0.11.0"), std::string::npos)
      << window_->log();
  EXPECT_EQ(read_file(install_ / "VERSION"), "0.11.0");
  // a failed check can be asked again
  check = page.find("#update-check");
  ASSERT_TRUE(check);
  EXPECT_EQ(page.displayed(*check).value_or(false), true);
}

TEST_F(UpdateWindowTest, TheDefaultBuildSaysUpdatesAreOffAndKeepsItsSettings) {
  make_install(install_, "0.11.0");
  start(false);
  ASSERT_TRUE(window_->open()) << window_->driver_log();
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(page.wait_for("#engine-badge", 30s));
  ASSERT_TRUE(testing_support::eventually(
      [&] { return window_->log().find("[vantory] INFO update.disabled reason=no-endpoints-configured") != std::string::npos; },
      30s))
      << window_->log();
  // the page has asked for the status by the time it answers a call of its own
  auto asked = page.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.vantory.invoke('shell_update_state', {}).then((s) => done(JSON.stringify(s)), (e) => done(String(e)));");
  ASSERT_TRUE(asked) << asked.error().describe();
  EXPECT_EQ(json::compact(*asked), R"("{\"state\":\"disabled\",\"current\":\"0.11.0\"}")");
  auto off = page.wait_for_text("#update-text", "Updates are off in this build.", 30s);
  ASSERT_TRUE(off) << off.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(page.wait_for_paint());
  auto line = page.find("#update-line");
  ASSERT_TRUE(line);
  EXPECT_EQ(page.displayed(*line).value_or(false), true);
  // nothing to check against, nothing to restart into
  for (const char* css : {"#update-check", "#update-restart"}) {
    auto button = page.find(css);
    ASSERT_TRUE(button) << css;
    EXPECT_EQ(page.displayed(*button).value_or(true), false) << css;
  }
  EXPECT_EQ(window_->log().find("update.check_started"), std::string::npos);

  auto set = page.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.vantory.invoke('shell_set_app_enabled', {appId: 'notes', enabled: false})"
      ".then((v) => done(JSON.stringify(v)), (e) => done('refused: ' + e));");
  ASSERT_TRUE(set) << set.error().describe();
  EXPECT_EQ(json::compact(*set), R"("null")");
  const fs::path file = window_->home() / ".config" / "vantory" / "workspace.json";
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\"notes\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("\"agents\": true"), std::string::npos) << text;
  EXPECT_NE(window_->log().find("[vantory] INFO shell.app-enabled app=notes enabled=false"), std::string::npos);
}

}  // namespace
}  // namespace window_update_test
