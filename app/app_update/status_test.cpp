/*
 * Drives `transition` through state and event pairs and compares the resulting status JSON,
 * pending archive, emitted payloads and log lines with written-out expectations. Log lines reach
 * the tests through `Lines`, which takes over the process's log sink while it lives. Statuses are
 * built by `with` at version 0.11.0 and compared by JSON text or by the state name that `name_of`
 * cuts from it. The remaining tests call the date functions, `check_outcome` and `feed_offers`
 * directly, without a status.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_update/release.hpp"
#include "app/app_update/status.hpp"
#include "kit/spawn_gate.hpp"

namespace update_status_test {
namespace {

using namespace app_update;

// Collects log lines for as long as it lives. The sink captures `this`, so the object has to stay
// in place; the mutex member already rules out copying and moving. The destructor puts the
// previous sink back before the members are destroyed, so no later line is written into a dead
// vector.
class Lines {
 public:
  Lines() {
    previous_ = spawn_gate::install_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { spawn_gate::install_log_sink(previous_); }
  // Hands over the lines and leaves the list empty, so each comparison covers just what was logged
  // since the previous call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

UpdateStatus with(decltype(UpdateStatus::state) state) { return UpdateStatus{"0.11.0", std::move(state)}; }

// Reads the state name from the JSON and relies on "state" being the first key. In
// `{"state":"idle",...` the first colon is at index 8, so the value starts at 10 and runs to the
// next quote.
std::string name_of(const UpdateStatus& s) {
  const std::string json = status_json(s);
  const auto start = json.find(':') + 2;
  return json.substr(start, json.find('"', start) - start);
}

TEST(UpdateTransition, FollowsTheAcceptanceTable) {
  // One status for each alternative of the variant. A new state needs an entry here, or the table
  // below never meets it.
  const std::vector<UpdateStatus> every = {
      with(status::Disabled{}),
      with(status::Idle{}),
      with(status::Checking{}),
      with(status::UpToDate{"t0"}),
      with(status::Downloading{"0.12.0", 5, 10}),
      with(status::Ready{"0.12.0", "n", std::nullopt}),
      with(status::Installing{"0.12.0"}),
      with(status::Failed{UpdateStage::Check, "m", "t0", std::nullopt}),
  };
  struct Row {
    std::string_view event;
    UpdateEvent value;
    std::vector<std::string_view> accepted_from;
    std::string_view becomes;
  };
  // `disabled` appears in no list, so even UpToDate and Failed, which every other state accepts,
  // must leave it alone. Available needs a running check, Progress and Downloaded a running
  // download, and InstallStarted a ready archive.
  const std::vector<Row> rows = {
      {"CheckStarted", event::CheckStarted{}, {"idle", "upToDate", "failed"}, "checking"},
      {"UpToDate", event::UpToDate{"t1"},
       {"idle", "checking", "upToDate", "downloading", "ready", "installing", "failed"}, "upToDate"},
      {"Available", event::Available{"0.13.0", "", std::nullopt}, {"checking"}, "downloading"},
      {"Progress", event::Progress{7, std::nullopt}, {"downloading"}, "downloading"},
      {"Downloaded", event::Downloaded{"n", {1, 2}, std::nullopt, 3}, {"downloading"}, "ready"},
      {"Failed", event::Failed{"bad", "t1", UpdateStage::Download, FailReason::Timeout},
       {"idle", "checking", "upToDate", "downloading", "ready", "installing", "failed"}, "failed"},
      {"InstallStarted", event::InstallStarted{}, {"ready"}, "installing"},
  };
  Lines lines;
  for (const Row& row : rows) {
    for (const UpdateStatus& from : every) {
      UpdateStatus s = from;
      // Starts with a recognisable archive so that keeping, dropping and replacing it can be told
      // apart.
      std::optional<std::vector<std::uint8_t>> archive = std::vector<std::uint8_t>{9};
      std::vector<std::string> emitted;
      transition(s, archive, row.value, [&](const std::string& json) { emitted.push_back(json); });
      // Looks up the state before the event; `s` may have moved on by now.
      const bool accepted = std::find(row.accepted_from.begin(), row.accepted_from.end(), name_of(from)) !=
                            row.accepted_from.end();
      const std::string label = std::string(row.event) + " from " + name_of(from);
      EXPECT_EQ(name_of(s), accepted ? std::string(row.becomes) : name_of(from)) << label;
      // the status goes out after every event, taken or not
      ASSERT_EQ(emitted.size(), 1u) << label;
      EXPECT_EQ(emitted[0], status_json(s)) << label;
      EXPECT_EQ(s.current, "0.11.0");
      if (!accepted) {
        EXPECT_EQ(status_json(s), status_json(from)) << label;
        EXPECT_TRUE(archive.has_value()) << label;
      }
      // Available and Failed must clear the archive when accepted, while Downloaded replaces the
      // {9} with its own {1, 2}. A refused event leaves it in place, as checked above.
      const bool drops = accepted && (row.event == "Available" || row.event == "Failed");
      if (drops) {
        EXPECT_FALSE(archive.has_value()) << label;
      }
      if (accepted && row.event == "Downloaded") {
        EXPECT_EQ(archive, (std::vector<std::uint8_t>{1, 2})) << label;
      }
    }
  }
  (void)lines.take();

  // Progress keeps the known total when it brings none; Ready keeps the downloading version
  UpdateStatus s = with(status::Downloading{"0.12.0", 5, 10});
  std::optional<std::vector<std::uint8_t>> archive;
  // `emit` is a null function here, so `transition` must test it before calling; an empty
  // std::function throws when invoked.
  transition(s, archive, event::Progress{7, std::nullopt}, nullptr);
  EXPECT_EQ(status_json(s), R"({"state":"downloading","current":"0.11.0","version":"0.12.0","downloaded":7,"total":10})");
  EXPECT_TRUE(lines.take().empty());  // Progress logs nothing
  // The event carries no version, so the 0.12.0 in the ready state and in both log lines comes
  // from the downloading state. The logged byte count is the size of the archive, 3.
  transition(s, archive, event::Downloaded{"Notes \"q\"", {1, 2, 3}, "2026-11-02T10:00:00.5Z", 42}, nullptr);
  EXPECT_EQ(status_json(s),
            R"({"state":"ready","current":"0.11.0","version":"0.12.0","notes":"Notes \"q\"","pubDate":"2026-11-02T10:00:00.5Z"})");
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "[vantory] INFO update.download_finished version=0.12.0 bytes=3 duration_ms=42",
                              "[vantory] INFO update.ready version=0.12.0"}));
}

// Logging does not depend on acceptance: refused events still write their lines. One status is
// carried through the whole sequence, so the order of the calls decides what each line can say.
TEST(UpdateTransition, LogLines) {
  Lines lines;
  std::optional<std::vector<std::uint8_t>> archive;
  UpdateStatus s = with(status::Idle{});
  transition(s, archive, event::CheckStarted{}, nullptr);
  // The status is `checking` here, so the event is refused and there is no version to name: both
  // lines print `?`.
  transition(s, archive, event::Downloaded{"", {}, std::nullopt, 0}, nullptr);
  // The line break in the version becomes a space in the log, so text from the feed cannot start a
  // log line of its own.
  transition(s, archive, event::Available{"0.12.0\nforged", "", std::nullopt}, nullptr);
  // Carriage return and line feed each become one space in the log, which gives the two spaces
  // expected below. The status keeps the message exactly as it came.
  transition(s, archive, event::Failed{"line one\r\nline two", "t", UpdateStage::Download, FailReason::TooLarge}, nullptr);
  EXPECT_EQ(std::get<status::Failed>(s.state).message, "line one\r\nline two");
  // A failed status accepts another failure. The stage picks the event name and the level: check
  // and download failures are warnings, an install failure is an error. The reason is printed just
  // when there is one.
  transition(s, archive, event::Failed{"no", "t", UpdateStage::Check, std::nullopt}, nullptr);
  transition(s, archive, event::Failed{"gone", std::nullopt, UpdateStage::Install, std::nullopt}, nullptr);
  EXPECT_EQ(status_json(s),
            R"({"state":"failed","current":"0.11.0","stage":"install","message":"gone","checkedAt":null,"reason":null})");
  // Refused, because the status is `failed` and not `ready`, so the version is again `?`.
  transition(s, archive, event::InstallStarted{}, nullptr);
  transition(s, archive, event::UpToDate{"2026-01-01T00:00:00Z"}, nullptr);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "[vantory] INFO update.check_started current=0.11.0",
                              "[vantory] INFO update.download_finished version=? bytes=0 duration_ms=0",
                              "[vantory] INFO update.ready version=?",
                              "[vantory] INFO update.available version=0.12.0 forged",
                              "[vantory] WARN update.download_failed reason=tooLarge err=line one  line two",
                              "[vantory] WARN update.check_failed err=no",
                              "[vantory] ERROR update.install_failed err=gone",
                              "[vantory] INFO update.install_started version=?",
                              "[vantory] INFO update.up_to_date current=0.11.0 checked_at=2026-01-01T00:00:00Z",
                          }));
}

TEST(UpdateTimes, Rfc3339) {
  using namespace std::chrono;
  EXPECT_EQ(format_rfc3339(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // The 250 milliseconds are written as .25, with the trailing zero dropped.
  EXPECT_EQ(format_rfc3339(system_clock::time_point(seconds(1790000000) + milliseconds(250))),
            "2026-09-21T14:13:20.25Z");
  // A zero offset turns into Z, while -05:30 stays and the time is not shifted to UTC. A space is
  // accepted in place of the T. A bare date, month 13, a missing offset and trailing text are each
  // refused.
  const std::pair<std::string_view, std::optional<std::string>> dates[] = {
      {"2026-11-02T10:00:00.500+00:00", "2026-11-02T10:00:00.5Z"},
      {"2026-11-02T10:00:00-05:30", "2026-11-02T10:00:00-05:30"},
      {"2026-11-02T10:00:00.000Z", "2026-11-02T10:00:00Z"},
      {"2026-11-02 10:00:00Z", "2026-11-02T10:00:00Z"},
      {"2026-11-02", std::nullopt},
      {"2026-13-02T10:00:00Z", std::nullopt},
      {"2026-11-02T10:00:00", std::nullopt},
      {"2026-11-02T10:00:00Zx", std::nullopt},
  };
  for (const auto& [text, want] : dates) EXPECT_EQ(normalize_rfc3339(text), want) << text;
}

TEST(UpdateCheckOutcome, VersionsAndChannel) {
  auto outcome = [](std::string_view current, std::string version) {
    ReleaseRecord r;
    r.version = std::move(version);
    r.pub_date = "2026-11-02T10:00:00Z";
    return check_outcome(current, "now", r);
  };
  // No release record at all means there is nothing to install, so the check ends as up to date.
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(check_outcome("0.11.0", "now", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(outcome("0.11.0", "0.11.0")));
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(outcome("0.11.0", "0.10.9")));
  // Build metadata counts in this comparison: 1.3.0+build.2 is not treated as the same release as
  // 1.3.0, although the two have equal SemVer precedence.
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(outcome("1.3.0", "1.3.0+build.2")) == false);
  auto available = outcome("0.11.0", "0.12.0");
  ASSERT_TRUE(std::holds_alternative<event::Available>(available));
  EXPECT_EQ(std::get<event::Available>(available).pub_date, "2026-11-02T10:00:00Z");
  // A stable build refuses a pre-release, a version with a leading v and a word that is no
  // version. The result is a check failure that keeps the time of the check, not a silent "up to
  // date".
  for (std::string_view offered : {"1.3.0-rc.1", "v1.3.0", "latest"}) {
    auto wrong = outcome("1.2.0", std::string(offered));
    ASSERT_TRUE(std::holds_alternative<event::Failed>(wrong)) << offered;
    const auto& f = std::get<event::Failed>(wrong);
    EXPECT_EQ(f.message, "the feed offered " + std::string(offered) + ", which is not a stable release");
    EXPECT_EQ(f.reason, FailReason::WrongChannel);
    EXPECT_EQ(f.stage, UpdateStage::Check);
    EXPECT_EQ(f.checked_at, "now");
  }
  // a pre-release build takes any offer, by precedence
  EXPECT_TRUE(std::holds_alternative<event::Available>(outcome("1.3.0-beta.2", "1.3.0-rc.1")));
  // rc ranks above beta whatever number follows, so beta.11 is older than rc.1. The next line
  // shows that numbers compare as numbers: 11 is above 2, which a text comparison would reverse.
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(outcome("1.3.0-rc.1", "1.3.0-beta.11")));
  EXPECT_TRUE(std::holds_alternative<event::Available>(outcome("1.3.0-beta.2", "1.3.0-beta.11")));
  // the feed's rule: with downgrades allowed it offers a lower one, which is still not an update
  EXPECT_TRUE(feed_offers("0.11.0", "0.10.0", true));
  // The last argument allows downgrades. It lets 0.10.0 through for 0.11.0, but an equal version
  // is not offered even then.
  EXPECT_FALSE(feed_offers("0.11.0", "0.10.0", false));
  EXPECT_FALSE(feed_offers("0.11.0", "0.11.0", true));
  EXPECT_TRUE(std::holds_alternative<event::UpToDate>(outcome("0.11.0", "0.10.0")));
}

}  // namespace
}  // namespace update_status_test
