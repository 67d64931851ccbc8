// The sync run over scripted device operations: target choice, which devices
// are installed, the rows published at each step, the restarts handed on,
// the workers' chunks; and the version text and order it rests on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace claude_cli_sync_test {
namespace {

using claude_cli::CliStatus;
using claude_cli::CliVersion;
using claude_cli::Device;
using claude_cli::DeviceState;
using claude_cli::Reading;

// value() throws on text that parse refuses, so a mistyped version ends the test instead of being
// compared.
CliVersion v(std::string_view text) { return CliVersion::parse(text).value(); }

// The id doubles as the device key, which is why the tests script and check hosts by plain names
// such as "h1".
Device host(const std::string& id) { return Device{id, id + "-alias", id + " label", std::nullopt}; }

// Readings and install outcomes by device key; records calls.
struct ScriptedOps {
  // The feed is down unless a test sets a version.
  std::expected<CliVersion, std::string> feed = std::unexpected(std::string("curl exit 7"));
  std::map<std::string, std::vector<Reading>> readings;  // in turn; the last repeats
  std::map<std::string, std::expected<void, std::string>> installs;
  // Only the presence of a key counts; the bool stored under it is never looked at.
  std::map<std::string, bool> read_throws, install_throws;
  std::chrono::milliseconds read_delay{0};

  // Guards the maps and the `installed` list that worker threads touch. `restarts` and `published`
  // go without it because the run calls those operations from its own thread.
  std::mutex mutex;
  std::vector<std::string> installed;
  std::vector<std::pair<std::string, std::string>> restarts;
  std::vector<CliStatus> published;
  std::map<std::string, int> done_at_start;  // reads finished when this read began
  std::map<std::string, std::size_t> reads_of;
  std::atomic<int> reads_done{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};

  Reading read(const Device& d) {
    const std::string key = claude_cli::device_key(d);
    const int now = ++active;
    int seen = most_active.load();
    // Raises the recorded maximum without a lock. If this thread has 3 and expected 2 but another
    // has just stored 4, the exchange fails, reloads `seen` as 4 and the loop ends.
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
    Reading out = claude_cli::NotInstalled{};
    {
      std::lock_guard lock(mutex);
      // Keeps the count from the device's first read only; the read after an install must not
      // overwrite it.
      if (!done_at_start.contains(key)) done_at_start[key] = reads_done.load();
      // operator[] adds an empty list for a device that was not scripted, which changes the map
      // and so needs the lock. Such a device reads as NotInstalled.
      auto& list = readings[key];
      const std::size_t n = reads_of[key]++;
      // With {2.0.10, 2.0.12} the first read gives 2.0.10, the one after the install 2.0.12, and
      // later ones stay on 2.0.12.
      if (!list.empty()) out = list[std::min(n, list.size() - 1)];
    }
    // Sleeps after the lock is released. Held across the sleep, the lock would make the reads of a
    // chunk take turns, and done_at_start would differ within it.
    std::this_thread::sleep_for(read_delay);
    --active;
    ++reads_done;
    // Thrown after the counters are updated, so a failing read still counts as finished.
    if (read_throws.contains(key)) throw std::runtime_error("read blew up");
    return out;
  }
  std::expected<CliVersion, std::string> latest() { return feed; }
  std::expected<void, std::string> install(const Device& d, const CliVersion&) {
    const std::string key = claude_cli::device_key(d);
    {
      std::lock_guard lock(mutex);
      // Workers may get here in any order, so a test that expects several installs should not rely
      // on the order of this list.
      installed.push_back(key);
    }
    if (install_throws.contains(key)) throw std::runtime_error("install blew up");
    auto it = installs.find(key);
    // A device without an entry succeeds. Success alone does not change its version; the next
    // scripted reading decides that.
    return it == installs.end() ? std::expected<void, std::string>{} : it->second;
  }
  void restart_stale_agents(const Device& d, const CliVersion& version) {
    restarts.emplace_back(claude_cli::device_key(d), version.text());
  }
  // Stores a copy, since the run goes on changing the one status object it publishes.
  void publish(const CliStatus& status) { published.push_back(status); }
  std::string_view harness_word() const { return "claude"; }
};
// Reports a signature that no longer fits the concept here, rather than at each call of sync.
static_assert(claude_cli::CliOps<ScriptedOps>);

std::vector<std::string> states(const CliStatus& status) {
  std::vector<std::string> out;
  for (const auto& d : status.devices) out.emplace_back(claude_cli::spelling(d.state));
  return out;
}

TEST(CliVersionText, ParsesReleasesAndSuffixesOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // 4294967295 is the largest 32-bit unsigned number and is accepted as a part; 4294967296 is one
  // too many. A leading "v", sign or space is refused, and so is a second hyphen in the suffix.
  const Case cases[] = {{"2.0.14", true},         {"2.0.14-beta.2", true}, {"0.0.0", true},
                        {"4294967295.0.1", true}, {"v2.0.14", false},      {"2.0", false},
                        {"2.0.14.1", false},      {"2.0.14-", false},      {"2.0.14-a-b", false},
                        {"2.0.14-a_b", false},    {"4294967296.0.1", false}, {"+2.0.1", false},
                        {" 2.0.1", false},        {"2..1", false},         {"", false},
                        {std::string_view("1.2.3-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false}};
  // The prefix "1.2.3-" takes 6 bytes and the letters 58.
  EXPECT_TRUE(CliVersion::parse("1.2.3-" + std::string(58, 'a')));  // 64 bytes
  for (const Case& c : cases) EXPECT_EQ(CliVersion::parse(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(v("2.0.14-beta.2").pre, "beta.2");
  EXPECT_EQ(v("2.0.14-beta.2").text(), "2.0.14-beta.2");
}

TEST(CliVersionText, OrdersNumericallyAndReleasesAbovePreReleases) {
  EXPECT_LT(v("2.0.9"), v("2.0.14"));
  EXPECT_GT(v("2.0.14"), v("2.0.14-beta.2"));
  // Suffixes compare as text, not as numbers: at the first difference '1' sorts below '9', so
  // beta.10 is below beta.9. The numbers before the hyphen compare by value, as 9 against 14
  // above.
  EXPECT_LT(v("2.0.14-beta.10"), v("2.0.14-beta.9"));
  EXPECT_LT(v("2.0.14-beta"), v("2.0.14-beta.1"));
  EXPECT_EQ(v("2.0.14-rc.1"), v("2.0.14-rc.1"));
  EXPECT_NE(v("2.0.14"), v("2.0.14-rc.1"));
}

TEST(CliVersionText, FindsTheVersionOnTheFirstNonBlankLineOnly) {
  EXPECT_EQ(claude_cli::version_from_output("2.0.14 (Claude Code)\n"), v("2.0.14"));
  EXPECT_EQ(claude_cli::version_from_output("\n  \ncodex-cli 0.47.0\n"), v("0.47.0"));
  // The first line that is not blank holds no version, and the search does not go on to the next
  // one.
  EXPECT_EQ(claude_cli::version_from_output("Claude Code\n2.0.14\n"), std::nullopt);
  EXPECT_EQ(claude_cli::version_from_output(""), std::nullopt);
}

// Two hosts at 2.0.10 and 2.0.12, one unreachable, the feed down: the newest
// device's version is the target and only the host behind is installed.
TEST(CliSync, FeedDownTakesTheNewestDeviceAndInstallsOnlyTheOneBehind) {
  testing_support::LogCapture log;
  ScriptedOps ops;
  ops.readings["local"] = {claude_cli::NotInstalled{}};
  // The second reading is what the run sees when it reads h1 again after the install.
  ops.readings["h1"] = {v("2.0.10"), v("2.0.12")};
  ops.readings["h2"] = {v("2.0.12")};
  ops.readings["h3"] = {claude_cli::Unreachable{}};
  const std::vector<Device> devices{claude_cli::this_computer(), host("h1"), host("h2"), host("h3")};

  const CliStatus final = claude_cli::sync(ops, devices);

  EXPECT_EQ(ops.installed, std::vector<std::string>{"h1"});
  // One publish for the rows as read, one with h1 marked as updating, and the final one.
  ASSERT_EQ(ops.published.size(), 3u);
  EXPECT_EQ(states(ops.published[0]), (std::vector<std::string>{"notInstalled", "behind", "current", "unreachable"}));
  EXPECT_EQ(states(ops.published[1]), (std::vector<std::string>{"notInstalled", "updating", "current", "unreachable"}));
  EXPECT_EQ(states(final), (std::vector<std::string>{"notInstalled", "current", "current", "unreachable"}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(ops.published[i].syncing);
    // The check time is set only just before the last publish, so the earlier ones must not carry
    // it.
    EXPECT_FALSE(ops.published[i].checked_at_ms);
  }
  EXPECT_FALSE(final.syncing);
  EXPECT_TRUE(final.checked_at_ms);
  EXPECT_EQ(final.target, "2.0.12");
  EXPECT_EQ(final.target_source, claude_cli::TargetSource::newest_device);
  EXPECT_EQ(final.devices[0].label, "This computer") << "the local row is named for this platform";
  EXPECT_EQ(final.devices[1].label, "h1 label");
  // h2 is handed on although nothing was installed there: the restarts follow from a row being
  // current or ahead, not from an install. h1 comes with the version read after its update.
  EXPECT_EQ(ops.restarts, (std::vector<std::pair<std::string, std::string>>{{"h1", "2.0.12"}, {"h2", "2.0.12"}}));
  EXPECT_EQ(log.matching("WARN claude_cli.latest_failed reason=curl exit 7").size(), 1u);
  EXPECT_EQ(log.matching("INFO claude_cli.target version=2.0.12 source=newestDevice").size(), 1u);
  EXPECT_EQ(log.matching("INFO cli_converge.install_start harness=claude device=h1 from=2.0.10 to=2.0.12").size(), 1u);
  EXPECT_EQ(log.matching("INFO cli_converge.installed harness=claude device=h1 version=2.0.12").size(), 1u);
  EXPECT_EQ(log.matching("INFO claude_cli.read device=h3 reading=unreachable").size(), 1u);
  EXPECT_EQ(log.matching("INFO claude_cli.sync_done devices=4").size(), 1u);
}

// The feed's version wins; a device above it is ahead and left alone; install
// errors, crashes and installs that change nothing each fail their row.
TEST(CliSync, InstallOutcomesBecomeRows) {
  testing_support::LogCapture log;
  ScriptedOps ops;
  ops.feed = v("2.0.14");
  ops.readings["local"] = {v("2.0.20")};
  ops.readings["busy"] = {v("2.0.9")};
  ops.readings["crash"] = {v("2.0.9")};
  ops.readings["same"] = {v("2.0.9")};
  // The install succeeds, yet the next reading finds no program, so the row must end as failed
  // rather than notInstalled.
  ops.readings["gone"] = {v("2.0.9"), claude_cli::NotInstalled{}};
  ops.readings["reads"] = {claude_cli::Unreachable{}};
  // The throw comes before the scripted reading is returned, so the Unreachable in the row is the
  // fallback of bounded_map.
  ops.read_throws["reads"] = true;
  ops.installs["busy"] = std::unexpected(std::string(claude_cli::kBusyText));
  ops.install_throws["crash"] = true;
  const std::vector<Device> devices{claude_cli::this_computer(), host("busy"), host("crash"),
                                    host("same"), host("gone"), host("reads")};

  const CliStatus final = claude_cli::sync(ops, devices);

  EXPECT_EQ(final.target_source, claude_cli::TargetSource::latest);
  EXPECT_EQ(states(final), (std::vector<std::string>{"ahead", "failed", "failed", "failed", "failed", "unreachable"}));
  EXPECT_EQ(final.devices[1].error, claude_cli::kBusyText);
  // An install error edits the existing row, so the version read earlier stays. "gone" below
  // instead has its row replaced from the new reading, which has no version.
  EXPECT_EQ(final.devices[1].version, "2.0.9");
  EXPECT_EQ(final.devices[2].error, "the update crashed");
  EXPECT_EQ(final.devices[3].error, "Still on 2.0.9 after the update");
  EXPECT_EQ(final.devices[4].error, "Still on an unknown version after the update");
  EXPECT_EQ(final.devices[4].version, std::nullopt);
  // A device that is ahead still gets its restarts, with its own 2.0.20 and not the target 2.0.14.
  // Failed rows are skipped even when they hold a version.
  EXPECT_EQ(ops.restarts, (std::vector<std::pair<std::string, std::string>>{{"local", "2.0.20"}}));
  EXPECT_EQ(log.matching("cli_converge.install_failed harness=claude device=same code=unchanged reading=2.0.9").size(),
            1u);
  EXPECT_EQ(log.matching("cli_converge.install_failed harness=claude device=gone code=unchanged reading=notInstalled")
                .size(),
            1u);
}

TEST(CliSync, NoTargetAnywherePublishesTwiceAndInstallsNothing) {
  ScriptedOps ops;
  // The feed is down and nothing is scripted, so this computer reads as NotInstalled and
  // choose_target finds no version.
  const CliStatus final = claude_cli::sync(ops, {claude_cli::this_computer()});
  EXPECT_TRUE(ops.installed.empty());
  // The publish with updating rows happens only when some device is behind, which leaves the first
  // and the last.
  EXPECT_EQ(ops.published.size(), 2u);
  EXPECT_EQ(final.target, std::nullopt);
  std::string json;
  final.to_json(json);
  // The text is checked in two pieces because checkedAtMs between them comes from the real clock.
  EXPECT_TRUE(json.starts_with(R"({"target":null,"targetSource":null,"syncing":false,"checkedAtMs":)")) << json;
  EXPECT_TRUE(json.ends_with(
      R"("devices":[{"id":"local","label":"This computer","version":null,"state":"notInstalled","error":null}]})"))
      << json;
  EXPECT_TRUE(claude_cli::status_record("claude", final).starts_with(R"({"harness":"claude","target":null,)"));
}

// Nine devices are read four, four and one at a time: each chunk starts only
// once the one before has ended.
TEST(CliSync, NineDevicesAreReadInRoundsOfFourFourAndOne) {
  ScriptedOps ops;
  // The delay keeps the reads of a chunk overlapping, so that four are seen active at once and
  // none finishes before its neighbours have noted their starting count.
  ops.read_delay = std::chrono::milliseconds(40);
  std::vector<Device> devices{claude_cli::this_computer()};
  for (int i = 1; i < 9; ++i) devices.push_back(host("h" + std::to_string(i)));
  claude_cli::sync(ops, devices);
  EXPECT_EQ(ops.most_active.load(), 4);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Integer division rounds down to the start of the chunk: device 5 gives 5 / 4 * 4 = 4 and
    // device 8 gives 8, the number of reads that must have ended before it began.
    EXPECT_EQ(ops.done_at_start[claude_cli::device_key(devices[i])], static_cast<int>(i / 4 * 4)) << i;
  }
}

}  // namespace
}  // namespace claude_cli_sync_test
