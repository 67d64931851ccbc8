// The auto-review verdict rule, the probe's messages, and the local probe
// against fake_muse installed as this computer's Muse.
#include "agents-plugin/providers/muse/muse_permission/auto_review.hpp"

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace auto_review_test {

namespace {

namespace fs = std::filesystem;
using muse_permission::Verdict;
using testing_support::EnvGuard;
using namespace std::chrono_literals;

// Each row feeds one parsed answer to the verdict rule and prints the raw JSON when it fails. The
// rule goes by shape: a "session" key counts even when its value is null, while a result that is
// an array holding such an object does not. The reviewer text must be a string at error.message,
// so the same words inside an array, or as the error itself, decide nothing.
TEST(ParseProbeResult, VerdictTable) {
  struct Case {
    const char* answer;
    Verdict verdict;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"probe-start","result":{"session":{"sessionId":"s"}}})", Verdict::Available},
      {R"({"id":"probe-start","result":{"session":null}})", Verdict::Available},
      {R"({"id":"probe-start","error":{"code":-32603,"message":"cannot start: the automated reviewer is unavailable for echo"}})",
       Verdict::Unavailable},
      {R"({"id":"probe-start","error":{"code":-32603,"message":"session/start refused"}})", Verdict::None},
      {R"({"id":"probe-start","error":{"message":["automated reviewer is unavailable"]}})", Verdict::None},
      {R"({"id":"probe-start","error":"automated reviewer is unavailable"})", Verdict::None},
      {R"({"id":"probe-start","result":{"viewCursor":"vc-1"}})", Verdict::None},
      {R"({"id":"probe-start","result":[{"session":1}]})", Verdict::None},
      {R"(["probe-start"])", Verdict::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(muse_permission::parse_probe_result(boost::json::parse(c.answer)), c.verdict) << c.answer;
  }
}

// The settings and messages are compared byte for byte, because they reach Muse as text. The
// workspace path holds quotes to show that it is JSON-escaped on its way into the message.
TEST(ProbeMessages, ExactTexts) {
  EXPECT_EQ(muse_permission::kProbeSettings.size(), 88u);
  EXPECT_EQ(muse_permission::probe_start_message("01a10000-0000-7000-8000-000000000001", "/tmp/t \"q\"/ws"),
            R"({"jsonrpc":"2.0","id":"probe-start","method":"session/start","params":{"commandId":"01a10000-0000-7000-8000-000000000001","workspaceRoot":"/tmp/t \"q\"/ws","modelId":"echo"}})");

  // Taken before the id is made and cut to whole milliseconds like the id's own stamp, so the
  // stamp can't come out smaller unless the wall clock steps back.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto id = muse_permission::command_id_v7();
  ASSERT_TRUE(id.has_value());
  // The length is asserted, not just expected, since the checks below index fixed positions.
  ASSERT_EQ(id->size(), 36u);
  // In the hyphenated form, index 14 is the version digit and index 19 the variant digit. The
  // variant's top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*id)[14], '7');
  EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[i], '-');
  // The first 8 hex digits and the 4 after the hyphen are 12 digits, or 48 bits: the millisecond
  // stamp, which fits a long long.
  const long long stamp = std::stoll(id->substr(0, 8) + id->substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  // Five seconds of slack let a slow machine pass, yet still catch a stamp in the wrong unit.
  EXPECT_LT(stamp, before + 5000);
  EXPECT_NE(muse_permission::command_id_v7(), id);
}

// fake_muse as <HOME>/.local/bin/muse, a private temporary directory, and
// the starts it records.
class LocalProbe : public ::testing::Test {
 protected:
  // The link is enough for muse_program(), whose stat follows links to a regular file. The
  // temporary directory is created here because TMPDIR already points at it and tmp_empty() needs
  // it to exist.
  void SetUp() override {
    fs::create_directories(home_.path() / ".local/bin");
    fs::create_symlink(VANTORY_FAKE_MUSE, home_.path() / ".local/bin/muse");
    fs::create_directories(tmp());
  }

  fs::path tmp() const { return home_.path() / "tmp"; }
  fs::path muse() const { return home_.path() / ".local/bin/muse"; }

  // The recorded starts of `muse serve`.
  std::vector<boost::json::object> serve_calls() const {
    // Reads one JSON object per line and keeps the starts whose first argument is "serve", so
    // other starts, such as a version query, don't count as probes. Text after the last newline is
    // ignored.
    std::vector<boost::json::object> out;
    const std::string text = testing_support::slurp(calls_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      boost::json::value line = boost::json::parse(text.substr(start, nl - start));
      if (line.at("args").as_array().at(0) == "serve") out.push_back(line.as_object());
    }
    return out;
  }

  bool tmp_empty() const { return fs::is_empty(tmp()); }

  // Declared first because the members below build their values from its path. Destruction runs in
  // reverse, so the environment guards go before the directory does.
  testing_support::TempDir home_;
  EnvGuard home_guard_{EnvGuard::Unprefixed{}, "HOME", home_.path().string()};
  EnvGuard tmp_guard_{EnvGuard::Unprefixed{}, "TMPDIR", (home_.path() / "tmp").string()};
  fs::path calls_ = home_.path() / "calls";
  EnvGuard calls_guard_{EnvGuard::Unprefixed{}, "FAKE_MUSE_CALLS", calls_.string()};
  muse_permission::ProbeTiming timing_{};
};

TEST_F(LocalProbe, VerdictsCachedOnlyWhenDecided) {
  // Must exist before the first probe: only then are orphaned grandchildren handed to this
  // process, where own_children() can find them.
  testing_support::ChildReaper reaper;
  struct Case {
    const char* probe;  // FAKE_MUSE_PROBE
    bool works;
    bool cached;
    const char* logged;
    std::chrono::milliseconds answer_deadline;  // waited out in full where no answer comes
  };
  // Two rows get no usable answer and wait out their deadline on both calls, hence 600 ms. The
  // others are answered, so their 10 s is only an upper bound.
  const Case cases[] = {
      {"available", true, true, "verdict=available", 10s},
      {"unavailable", false, true, "verdict=unavailable", 10s},
      {"error", false, false, "verdict=none", 10s},
      {"garbage", false, false, "verdict=none", 600ms},
      {"silent", false, false, "verdict=none", 600ms},
  };
  int version = 0;
  for (const Case& c : cases) {
    // A version of its own per case: the cache keeps one verdict per version.
    EnvGuard v(EnvGuard::Unprefixed{}, "FAKE_MUSE_VERSION", "1.0." + std::to_string(++version));
    EnvGuard probe(EnvGuard::Unprefixed{}, "FAKE_MUSE_PROBE", c.probe);
    muse_permission::VerdictCache cache;
    testing_support::LogCapture log;
    // The record file grows across all cases, so starts are counted relative to this number.
    const std::size_t before = serve_calls().size();
    const muse_permission::ProbeTiming timing{10s, c.answer_deadline};

    EXPECT_EQ(muse_permission::local_auto_review(cache, timing), c.works) << c.probe;
    const auto calls = serve_calls();
    ASSERT_EQ(calls.size(), before + 1) << c.probe;
    const boost::json::object& call = calls.back();
    EXPECT_EQ(boost::json::serialize(call.at("args")), R"(["serve","--provider","echo","--no-session-log"])");
    EXPECT_EQ(call.at("env").at("MUSE_NO_AUTO_UPDATE"), "1");
    // The server must run in <tmp>/vantory-muse-probe-<pid>-.../ws, so the parent's parent of its
    // directory is the temporary directory.
    const fs::path ws(std::string(call.at("cwd").as_string()));
    EXPECT_EQ(ws.filename(), "ws");
    EXPECT_EQ(ws.parent_path().parent_path(), tmp()) << c.probe;
    EXPECT_TRUE(ws.parent_path().filename().string().starts_with(
        "vantory-muse-probe-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(tmp_empty()) << c.probe << ": the probe directory is left";
    EXPECT_EQ(log.matching("muse_permission.auto_review_probe").size(), 1u) << c.probe;
    EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.probe;
    // The key holds the whole version text, for example "muse 1.0.1" in the first case, not the
    // bare number.
    EXPECT_EQ(cache.find("local", "muse 1.0." + std::to_string(version)).has_value(), c.cached) << c.probe;

    // A kept verdict answers without a probe; an undecided one probes again.
    EXPECT_EQ(muse_permission::local_auto_review(cache, timing), c.works) << c.probe;
    // With "available" the count stays at before + 1; with "garbage" the second call starts
    // another server, giving before + 2.
    EXPECT_EQ(serve_calls().size(), before + (c.cached ? 1 : 2)) << c.probe;
    // Nothing the probe started runs on: a killed grandchild handed to this
    // subreaper is gone within moments, then waits as a zombie until the
    // reaper's end.
    std::vector<pid_t> running;
    // Polls for up to 2 s, since a kill takes effect a little later. The list is refreshed before
    // the time is checked, so the expectation below judges the last state seen.
    for (const auto until = std::chrono::steady_clock::now() + 2s;;) {
      running = testing_support::own_children();
      std::erase_if(running, [](pid_t pid) { return testing_support::is_zombie(pid); });
      if (running.empty() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(running.empty()) << c.probe;
  }
}

// Without a version there is no cache key, so the call must stop before it starts a server,
// creates a directory or logs a verdict.
TEST_F(LocalProbe, NoVersionNoProbe) {
  for (const char* mode : {"empty", "hang"}) {
    EnvGuard v(EnvGuard::Unprefixed{}, "FAKE_MUSE_VERSION_MODE", mode);
    muse_permission::VerdictCache cache;
    testing_support::LogCapture log;
    muse_permission::ProbeTiming timing = timing_;
    // Bounds the "hang" mode, which would otherwise hold the test for the default 10 s.
    timing.version_deadline = 300ms;
    EXPECT_FALSE(muse_permission::local_auto_review(cache, timing)) << mode;
    EXPECT_TRUE(serve_calls().empty()) << mode;
    EXPECT_TRUE(tmp_empty()) << mode;
    EXPECT_TRUE(log.matching("muse_permission").empty()) << mode;
  }
}

TEST_F(LocalProbe, AMuseThatCannotServeLeavesNoProbeDirectory) {
  // Answers the version query, then is gone before the server starts.
  fs::remove(muse());
  // The link is removed beforehand because opening it for writing would follow it into the shared
  // fake_muse binary. The script deletes itself only after it has answered "--version", so the
  // version query succeeds and the later start finds no program.
  testing_support::spill(muse(), "#!/bin/sh\n[ \"$1\" = --version ] && echo 'muse 2.0.0' && rm -f \"$0\"\n");
  fs::permissions(muse(), fs::perms::owner_all);
  muse_permission::VerdictCache cache;
  testing_support::LogCapture log;
  EXPECT_FALSE(muse_permission::local_auto_review(cache, timing_));
  // Shows that the script really ran its version branch; otherwise the test would pass without
  // reaching the failed start.
  EXPECT_FALSE(fs::exists(muse()));
  EXPECT_TRUE(tmp_empty());
  // Unlike a missing version, a server that can't start counts as a probe without an answer: it is
  // logged, but not stored.
  EXPECT_EQ(log.matching("muse_permission.auto_review_probe verdict=none").size(), 1u);
  EXPECT_FALSE(cache.find("local", "muse 2.0.0").has_value());
}

}  // namespace

}  // namespace auto_review_test
