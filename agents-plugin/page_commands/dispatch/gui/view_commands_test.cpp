// The agent view's settings and file commands through the dispatcher, over
// real files in a HOME of the test's own: Claude Code settings precedence and
// limits, Muse's settings file, the Codex steps before anything is sent, the
// sign-in expiry, and paths, listings, attachments, branches and scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/page_commands/dispatch/gui/claude_config_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/file_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/provider_config_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/reveal_body.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace view_commands_test {

namespace fs = std::filesystem;
using namespace session_test;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// Writes the file, making its folders first.
void spill(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
}
void spill_executable(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing_support::spill_executable(path, bytes);
}

// One local agent working in its project folder `work`, one whose clone is
// not made yet, one on a host.
struct ViewRig : Rig {
  // Canonical, so that paths the commands have resolved still compare equal when the temporary
  // folder is itself reached through a symlink.
  fs::path work = fs::canonical(home.path()) / "work";
  ViewRig() {
    fs::create_directories(work);
    auto a1 = test_agent("a1");
    // In place gives `a1` the project folder as its working directory. `fresh` lacks this and has
    // no clone, so commands find no working directory for it.
    a1.in_place = true;
    auto fresh = test_agent("fresh");
    auto far = test_agent("far", workspace::AgentKind::claude, "h1");
    // Also in place, so that what sets `far` apart from `a1` is its host.
    far.in_place = true;
    put_workspace(test_workspace({a1, fresh, far}, work.string()));
  }
};

std::string quoted_list(const std::vector<std::string>& items) {
  // Items are pasted in without escaping, so they must hold no quotes or backslashes. `{"a","b"}`
  // gives `["a","b"]`, and no items give `[]`.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// ---- Claude Code settings -------------------------------------------------------

TEST(ClaudeConfig, TheFirstFileWithAValueWinsAndNullCountsAsUnset) {
  // The files are asked in the order project local, project, user, legacy. `flag` stops at the
  // project's true, `model` passes two nulls and takes the user's opus over the legacy sonnet, and
  // `x` follows its storage path to 5. `onlyNull` and `missing` have no value anywhere and are
  // left out of the answer.
  ViewRig rig;
  const fs::path home = rig.home.path();
  spill(rig.work / ".claude" / "settings.local.json", R"({"model":null})");
  spill(rig.work / ".claude" / "settings.json", R"({"flag":true,"model":null,"nested":{"deep":5}})");
  spill(home / ".claude" / "settings.json", R"({"flag":false,"model":"opus","onlyNull":null})");
  spill(home / ".claude.json", R"({"old":"x","model":"sonnet"})");
  EXPECT_EQ(rig.call("gui_claude_config",
                     R"({"projectId":"p1","agentId":"a1","keys":["flag","model","old","onlyNull","missing","x"],)"
                     R"("storage":{"x":["nested","deep"]}})"),
            R"(ok [{"key":"flag","value":true,"source":"project"},{"key":"model","value":"opus","source":"user"},)"
            R"({"key":"old","value":"x","source":"legacy"},{"key":"x","value":5,"source":"project"}])");
  // Without a working directory only the user's and the legacy file count.
  EXPECT_EQ(rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"fresh","keys":["flag","old"]})"),
            R"(ok [{"key":"flag","value":false,"source":"user"},{"key":"old","value":"x","source":"legacy"}])");
  // No keys is a valid question with an empty answer, but the agent is still looked up, as the
  // next call shows.
  EXPECT_EQ(rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"a1","keys":[]})"), "ok []");
  EXPECT_EQ(rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"nobody","keys":[]})"),
            "err agent not found");
}

TEST(ClaudeConfig, LooksAtTheFirst500KeysOnly) {
  ViewRig rig;
  std::string doc = "{";
  std::vector<std::string> keys;
  // k0 to k500 are 501 keys, and each has a value in the file. The one left out of the answer is
  // therefore missing because of the limit, not because it is unset.
  for (int i = 0; i < 501; ++i) {
    keys.push_back("k" + std::to_string(i));
    doc += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  }
  spill(rig.home.path() / ".claude" / "settings.json", doc + "}");
  const std::string answer =
      rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"a1","keys":)" + quoted_list(keys) + "}");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // Drops the three characters of `ok ` to leave the JSON.
  const auto value = json::parse_value(answer.substr(3));
  ASSERT_TRUE(value && value->is_array());
  EXPECT_EQ(value->as_array().size(), 500u);
  EXPECT_EQ(answer.find("\"k500\""), std::string::npos);
}

// With HOME unset the files were looked up relative to the current folder.
TEST(ClaudeConfig, WithoutAHomeNothingIsReadRelativeToTheCurrentFolder) {
  ViewRig rig;
  testing_support::TempDir elsewhere("vantory-cwd");
  // These strays sit at the paths that an empty home would produce, so a lookup relative to the
  // current folder would find them and fail the test.
  spill(elsewhere.path() / ".claude" / "settings.json", R"({"strayKeyFromCwd":1})");
  spill(elsewhere.path() / ".claude.json", R"({"strayKeyFromCwd":2})");
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere.path());
  {
    // HOME is missing just within this block; the guard puts it back at the brace. Agent `fresh`
    // is asked because it has no project files that could answer instead.
    EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    const std::string answer =
        rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"fresh","keys":["strayKeyFromCwd"]})");
    EXPECT_EQ(answer, "ok []");
  }
  // The current folder belongs to the whole process and `elsewhere` is deleted at the end of the
  // test, so it is put back first.
  fs::current_path(before);
  // No home at all: not even the project's files are read.
  spill(rig.work / ".claude" / "settings.json", R"({"flag":true})");
  // Passing no home directly shows the rule apart from the environment: `a1` has a project file
  // with `flag`, and the result is still empty.
  auto none = gui::claude_config_read(*rig.state, "p1", "a1", {"flag"}, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ClaudeConfigApply, RefusesMalformedChangesBeforeWritingAnything) {
  ViewRig rig;
  // The fixed part names the argument and the command; the decoder's own wording after the colon
  // is left open.
  const std::string prefix = "err invalid args `changes` for command `gui_claude_config_apply`: ";
  // Three wrong shapes: an object in place of a list, an entry without its value, and an entry
  // whose value is a number.
  for (const std::string changes : {R"({"a":"b"})", R"([["only"]])", R"([["k",5]])"}) {
    const std::string answer =
        rig.call("gui_claude_config_apply", R"({"projectId":"p1","agentId":"a1","changes":)" + changes + "}");
    EXPECT_TRUE(answer.starts_with(prefix)) << changes << ": " << answer;
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(rig.home.path() / ".claude" / "settings.json", ec));
}

TEST(ClaudeConfigApply, AFileKeyChangedIsInTheUserSettingsAndReadsBack) {
  ViewRig rig;
  EXPECT_EQ(rig.call("gui_claude_config_apply",
                     R"({"projectId":"p1","agentId":"a1","changes":[["outputStyle","Explanatory"]]})"),
            R"(ok {"forCli":[],"persisted":true})");
  // The file is parsed directly as well as read through the command, so a writer and a reader that
  // agreed on a wrong place would not pass.
  const auto doc = json::parse_value(testing_support::slurp(rig.home.path() / ".claude" / "settings.json"));
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ(doc->as_object().at("outputStyle"), "Explanatory");
  EXPECT_EQ(rig.call("gui_claude_config", R"({"projectId":"p1","agentId":"a1","keys":["outputStyle"]})"),
            R"(ok [{"key":"outputStyle","value":"Explanatory","source":"user"}])");
}

// ---- Muse settings --------------------------------------------------------------

struct MuseRig : ViewRig {
  // Pinned under the test's home, because a value inherited from the machine would send the
  // command to another settings file than `settings` below.
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (home.path() / ".config").string()};
  fs::path settings = home.path() / ".config" / "muse" / "settings.json";
};

TEST(MuseConfig, ReadsNestedKeysAndSkipsNullsRemoteAgentsAndBrokenFiles) {
  MuseRig rig;
  // A dotted key steps into the nested object. The null `voice_enabled` is left out when asked for
  // by itself, but stays in the answer when the whole `tui` object is asked for.
  spill(rig.settings, R"({"schema_version":1,"tui":{"editor_mode":"vim","voice_enabled":null},"model":"m1"})");
  const std::string ask = R"({"projectId":"p1","agentId":"a1","keys":["tui.editor_mode","tui.voice_enabled","model","tui"]})";
  EXPECT_EQ(rig.call("gui_muse_config", ask),
            R"(ok [{"key":"tui.editor_mode","value":"vim","source":"user"},{"key":"model","value":"m1","source":"user"},)"
            R"({"key":"tui","value":{"editor_mode":"vim","voice_enabled":null},"source":"user"}])");
  // The local file does hold a `model`, yet an agent on a host gets an empty list and not this
  // machine's value.
  EXPECT_EQ(rig.call("gui_muse_config", R"({"projectId":"p1","agentId":"far","keys":["model"]})"), "ok []");
  // A folder in the file's place cannot be read as a file by anyone, so this works whichever user
  // runs the test, where removed permissions would not stop root.
  fs::remove(rig.settings);
  fs::create_directories(rig.settings);
  LogCapture log;
  EXPECT_EQ(rig.call("gui_muse_config", ask), "ok []");
  EXPECT_EQ(log.matching("WARN muse_config.read_refused file=settings.json reason=museSettingsCorrupt").size(), 1u);
}

TEST(MuseConfigSet, OnlyAllowedKeysWithPlainValuesAreWritten) {
  MuseRig rig;
  std::string many = "{";
  for (int i = 0; i < 501; ++i) many += (i ? ",\"model" : "\"model") + std::to_string(i) + "\":1";
  many += "}";
  // The first change pairs the allowed `model` with a key that is not, and the whole change is
  // refused, so no half of it reaches the file. The next two give an array and an object where a
  // plain value is needed.
  for (const std::string& changes :
       {std::string(R"({"model":"m2","other":1})"), std::string(R"({"tui.editor_mode":["vim"]})"),
        std::string(R"({"tui.editor_mode":{"a":1}})"), many}) {
    LogCapture log;
    EXPECT_EQ(rig.call("gui_muse_config_set", R"({"projectId":"p1","agentId":"a1","changes":)" + changes + "}"),
              "err harnessInvalidValue");
    EXPECT_EQ(log.matching("WARN muse_config.write_refused file=settings.json reason=harnessInvalidValue").size(), 1u);
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(rig.settings, ec)) << "nothing written";
  EXPECT_EQ(rig.call("gui_muse_config_set",
                     R"({"projectId":"p1","agentId":"a1","changes":{"model":"m2","tui.editor_mode":"vim"}})"),
            "ok null");
  EXPECT_EQ(rig.call("gui_muse_config", R"({"projectId":"p1","agentId":"a1","keys":["model","tui.editor_mode"]})"),
            R"(ok [{"key":"model","value":"m2","source":"user"},{"key":"tui.editor_mode","value":"vim","source":"user"}])");
  // A null takes the setting back: the read that follows finds no value for `model`.
  EXPECT_EQ(rig.call("gui_muse_config_set", R"({"projectId":"p1","agentId":"a1","changes":{"model":null}})"), "ok null");
  EXPECT_EQ(rig.call("gui_muse_config", R"({"projectId":"p1","agentId":"a1","keys":["model"]})"), "ok []");
  // Writing for an agent on a host is an error, whereas reading for one gives an empty list.
  EXPECT_EQ(rig.call("gui_muse_config_set", R"({"projectId":"p1","agentId":"far","changes":{"model":"x"}})"),
            "err museSettingsRemote");
  // The wrong container type fails while the arguments are decoded, so the text differs from the
  // `harnessInvalidValue` of a bad key or value.
  EXPECT_EQ(rig.call("gui_muse_config_set", R"({"projectId":"p1","agentId":"a1","changes":[1]})"),
            "err invalid args `changes` for command `gui_muse_config_set`: invalid type: expected a map");
}

TEST(MusePermissionState, OtherHarnessesAndSessionlessAgentsAdoptNothing) {
  ViewRig rig;
  // `a1` is a Claude agent, so there is no Muse profile to adopt and `agent` stays null.
  EXPECT_EQ(rig.call("gui_muse_permission_state", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok {"autoReview":true,"agent":null})");
  auto ws = test_workspace({test_agent("m1", workspace::AgentKind::muse)}, rig.work.string());
  rig.put_workspace(ws);
  const std::string answer = rig.call("gui_muse_permission_state", R"({"projectId":"p1","agentId":"m1"})");
  // Just the end is compared, since this test does not pin which programs can be found; the next
  // one pins PATH and checks `autoReview` as well.
  EXPECT_TRUE(answer.ends_with(R"(,"agent":null})")) << answer;
  EXPECT_EQ(rig.call("gui_muse_permission_state", R"({"projectId":"p1","agentId":"zz"})"), "err agent not found");
}

TEST(MusePermissionState, AProfileMuseCommittedIsAdoptedIntoTheRecord) {
  ViewRig rig;
  // Points the journal lookup into the test's home and away from sessions the machine may have.
  EnvGuard data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", (rig.home.path() / "data").string());
  // With this short PATH, a `muse` installed in another folder is not found, which the
  // `"autoReview":false` below relies on.
  EnvGuard no_muse(EnvGuard::Unprefixed{}, "PATH", "/usr/bin:/bin");
  const std::string session = "01890a5d-ac96-774b-bcce-b302099a8057";  // made 2023-06-30
  auto m1 = test_agent("m1", workspace::AgentKind::muse);
  m1.claude_session_id = session;
  // `auto` is the record's word for the profile `:auto-review`, so the first commit below matches
  // what is stored.
  m1.permission_mode = "auto";
  rig.put_workspace(test_workspace({m1}, rig.work.string()));
  // The date folders come from the session id, a version 7 UUID whose first 48 bits are a time in
  // milliseconds: 0x01890a5dac96 is 1688096058518, which falls on 2023-06-30.
  const fs::path journal = rig.home.path() / "data" / "muse" / "sessions" / "2023" / "06" / "30" / session /
                           "session.jsonl";
  // Builds one journal record, ended by a newline because the journal holds one JSON object per
  // line.
  const auto commit = [](int epoch, std::string_view profile) {
    return R"({"id":"r","payload_type":"runtime.session.permission_profile_committed","payload":{"permission_epoch":)" +
           std::to_string(epoch) + R"(,"source":{"kind":"user","id":")" + std::string(profile) + "\"}}}\n";
  };
  // The profile the record already has: nothing to adopt.
  spill(journal, commit(1, ":auto-review"));
  EXPECT_EQ(rig.call("gui_muse_permission_state", R"({"projectId":"p1","agentId":"m1"})"),
            R"(ok {"autoReview":false,"agent":null})");
  // The file now holds both commits, and the later one, epoch 2, decides: `:read-only` becomes
  // `readOnly` in the record.
  spill(journal, commit(1, ":auto-review") + commit(2, ":read-only"));
  LogCapture log;
  const std::string answer = rig.call("gui_muse_permission_state", R"({"projectId":"p1","agentId":"m1"})");
  EXPECT_TRUE(answer.starts_with(R"(ok {"autoReview":false,"agent":{)")) << answer;
  EXPECT_NE(answer.find(R"("permissionMode":"readOnly")"), std::string::npos) << answer;
  EXPECT_EQ(log.matching("INFO gui.muse_profile_adopted agent=m1 from=auto to=readOnly source=journal epoch=2").size(), 1u);
  // Looks at the state's own workspace too, since an answer with the new mode would not prove that
  // the record was changed.
  EXPECT_EQ(rig.state->store().workspace.lock()->projects.at(0).agents.at(0).permission_mode, "readOnly");
}

// ---- Codex settings -------------------------------------------------------------

struct RecordingSink : gui::CodexConfigSink {
  // Takes the place of the engine link and notes what it is asked to send, in order, so a test can
  // show that a refusal came before any sending.
  bool supported = true;
  std::vector<std::string> sent;
  std::expected<void, std::string> config_set(std::string_view key, bool enabled) override {
    sent.push_back(std::string(key) + (enabled ? "=on" : "=off"));
    return {};
  }
  std::expected<std::vector<gui::CodexFeature>, std::string> config_list() override {
    sent.push_back("list");
    return std::vector<gui::CodexFeature>{{"f1", "beta", true, std::nullopt, std::nullopt}};
  }
  bool codex_config_supported() override { return supported; }
};

TEST(CodexConfig, NothingIsSentWithoutSupportALiveChildOrAValidKey) {
  LogCapture log;
  RecordingSink sink;
  // Each of the two conditions is missing once: here support is there but no live child, below the
  // child is live but support is missing. Either one alone stops the request.
  EXPECT_EQ(gui::codex_config_list_with(sink, false, "a1").error(), "noChild");
  EXPECT_EQ(log.matching("INFO gui.codex_config agent=a1 sent=false outcome=noChild").size(), 1u);
  sink.supported = false;
  EXPECT_EQ(gui::codex_config_set_with(sink, true, "a1", "features.x", true).error(), "codexConfigUnsupported");
  EXPECT_TRUE(sink.sent.empty());
  sink.supported = true;
  ASSERT_TRUE(gui::codex_config_list_with(sink, true, "a1"));
  ASSERT_TRUE(gui::codex_config_set_with(sink, true, "a1", "features.x", false));
  // Exactly two entries, so the refused calls above left nothing behind and the accepted ones were
  // sent once each.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"list", "features.x=off"}));
  EXPECT_EQ(log.matching("INFO gui.codex_config_set agent=a1 keys=features.x outcome=ok").size(), 1u);

  ViewRig rig;
  // An empty name, a second dot, a missing `features.` prefix and a space. All get
  // `harnessInvalidValue`, although this rig has no Codex support, so the key is judged before
  // support is.
  for (const std::string key : {"features.", "features.a.b", "model", "features.a b"}) {
    EXPECT_EQ(rig.call("gui_codex_config_set",
                       R"({"projectId":"p1","agentId":"a1","key":")" + key + R"(","enabled":true})"),
              "err harnessInvalidValue")
        << key;
  }
  // Letters, digits, a hyphen and an underscore pass the key check, so the answer moves on to the
  // missing support.
  EXPECT_EQ(rig.call("gui_codex_config_set", R"({"projectId":"p1","agentId":"a1","key":"features.a-B_9","enabled":true})"),
            "err codexConfigUnsupported");
  EXPECT_EQ(rig.call("gui_codex_config", R"({"projectId":"p1","agentId":"a1"})"), "err codexConfigUnsupported");
}

// ---- sign-in expiry ---------------------------------------------------------------

TEST(LoginExpiry, AnswersTheWarningAndNullWhenTheReadTakesTooLong) {
  ViewRig rig;
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const fs::path dir = rig.home.path() / "claude-soon";
  // 30 hours are 1.25 days and are answered as 2, so days are rounded up. The moments that pass
  // before the command runs do not bring the rest down to 24 hours, so the result is stable.
  const std::uint64_t ends = now_ms + 30ull * 3600 * 1000;
  spill(dir / ".credentials.json", R"({"claudeAiOauth":{"refreshTokenExpiresAt":)" + std::to_string(ends) + "}}");
  EXPECT_EQ(rig.call("gui_login_expiry", R"({"configDir":")" + dir.string() + "\"}"),
            R"(ok {"daysLeft":2,"expiresAtMs":)" + std::to_string(ends) + "}");
  EXPECT_EQ(rig.call("gui_login_expiry", R"({"configDir":")" + (rig.home.path() / "none").string() + "\"}"),
            "ok null");

  // Captures nothing, so a read that is still sleeping after the answer has been given refers to
  // nothing of this test.
  const auto slow = [](const std::optional<fs::path>&) -> std::expected<std::optional<std::string>, std::string> {
    std::this_thread::sleep_for(1500ms);
    return std::nullopt;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gui::login_expiry_answer(rig.home.path() / "slow", slow, 200ms));
  // The read sleeps 1500 ms and the limit is 200 ms. An answer within 1000 ms can therefore not
  // have waited for the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// A read that throws is a failure, not "no warning": the page is told what it was.
TEST(LoginExpiry, ABodyThatFailsRejectsWithTheFailuresDescription) {
  struct Case {
    std::function<std::optional<login_expiry::LoginExpiry>()> read;
    bool error;
    std::string text;
  };
  // An exception derived from `std::exception` is reported with its own text, and a thrown number
  // with a fixed one. A read that ends without a warning is a success with `null`, which the page
  // must be able to tell from a failure.
  const Case cases[] = {
      {[]() -> std::optional<login_expiry::LoginExpiry> { throw std::runtime_error("credentials store closed"); }, true,
       "credentials store closed"},
      {[]() -> std::optional<login_expiry::LoginExpiry> { throw 7; }, true, "unknown failure"},
      {[] { return std::optional<login_expiry::LoginExpiry>(); }, false, "null"},
      {[] { return std::optional(login_expiry::LoginExpiry{1234, 2}); }, false, R"({"daysLeft":2,"expiresAtMs":1234})"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context ctx;
    // Kept in a named variable because the coroutine uses the lambda's captures after the call
    // returns; the closure has to live until `ctx.run()` is done.
    auto body = [&]() -> boost::asio::awaitable<std::pair<bool, std::string>> {
      const gui::Answer answer = co_await gui::login_expiry_body(c.read);
      co_return std::pair(answer.is_error(), answer.text());
    };
    auto done = boost::asio::co_spawn(ctx, body(), boost::asio::use_future);
    // Drives the coroutine to its end on this thread, so the future has its value when `get` is
    // called.
    ctx.run();
    const auto [error, text] = done.get();
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

// ---- files and paths ------------------------------------------------------------

TEST(PathsExist, ChecksTheFirst64PathsAnywhereAndAnswersFalseForTheRest) {
  ViewRig rig;
  std::vector<std::string> paths;
  // All 70 files exist, the odd ones asked for by relative name and the even ones by full path.
  // The false answers for f64 to f69 thus come from the limit and not from missing files.
  for (int i = 0; i < 70; ++i) {
    spill(rig.work / ("f" + std::to_string(i)), "x");
    paths.push_back(i % 2 ? "f" + std::to_string(i) : (rig.work / ("f" + std::to_string(i))).string());
  }
  std::string want = "ok [";
  for (int i = 0; i < 70; ++i) want += std::string(i ? "," : "") + (i < 64 ? "true" : "false");
  want += "]";
  EXPECT_EQ(rig.call("gui_paths_exist", R"({"projectId":"p1","agentId":"a1","paths":)" + quoted_list(paths) + "}"),
            want);
  fs::create_symlink(rig.work / "gone", rig.work / "dangling");
  // `~` is the home and `/usr` lies outside the project, and both count as existing. The dangling
  // link does not, since the link is followed to its target; empty, blank and overlong names are
  // answered false without failing the call.
  const std::vector<std::string> mixed = {"~", "/usr", "dangling", "", "   ", std::string(1025, 'a'), "nope"};
  EXPECT_EQ(rig.call("gui_paths_exist", R"({"projectId":"p1","agentId":"a1","paths":)" + quoted_list(mixed) + "}"),
            "ok [true,true,false,false,false,false,false]");
  // Both paths exist on this machine, but for an agent on a host the local disk says nothing, so
  // the answers are false.
  EXPECT_EQ(rig.call("gui_paths_exist", R"({"projectId":"p1","agentId":"far","paths":["/usr","~"]})"),
            "ok [false,false]");
  EXPECT_EQ(rig.call("gui_paths_exist", R"({"projectId":"p1","agentId":"a1","paths":[]})"), "ok []");
}

TEST(ListFiles, RanksMatchesAndRefusesQueriesThatLeaveTheTree) {
  ViewRig rig;
  spill(rig.work / "README.md", "x");
  spill(rig.work / "docs" / "readme.md", "x");
  spill(rig.work / "src" / "area.cpp", "x");
  const auto list = [&](std::string_view query, int limit = 50) {
    return rig.call("gui_list_files", R"({"projectId":"p1","agentId":"a1","query":")" + std::string(query) +
                                          R"(","limit":)" + std::to_string(limit) + "}");
  };
  // Matching ignores case. The two names that begin with `rea` come before `area.cpp`, which has
  // it inside.
  EXPECT_EQ(list("rea"), R"(ok [{"path":"README.md","isDir":false},{"path":"docs/readme.md","isDir":false},)"
                         R"({"path":"src/area.cpp","isDir":false}])");
  EXPECT_EQ(list("rea", 0), "ok []");
  // JSON decoding halves the backslashes, so the last query arrives as `a\..\b`: a backslash
  // counts as a separator when `..` is looked for.
  for (const std::string_view bad : {"../x", "a/../b", "/etc", "a\\\\..\\\\b"}) EXPECT_EQ(list(bad), "err badRequest") << bad;
}

TEST(ReadAttachment, AnswersOnlyFilesDirectlyInTheUploadFolder) {
  ViewRig rig;
  const fs::path uploads = rig.work / ".git" / "vantory-pasted-images";
  spill(uploads / "shot.png", "PNG");
  spill(rig.work / "notes.txt", "x");
  fs::create_directories(rig.work / ".git" / "elsewhere");
  spill(rig.work / ".git" / "elsewhere" / "linked.png", "L");
  const auto read = [&](const fs::path& p) {
    return rig.call("gui_read_attachment", R"({"projectId":"p1","agentId":"a1","path":")" + p.string() + "\"}");
  };
  // `bytes` is how the rig shows a raw answer, so this checks the kind of the answer and not the
  // file's content.
  EXPECT_EQ(read(uploads / "shot.png"), "bytes");
  EXPECT_EQ(read(rig.work / "notes.txt"), "err notAnUpload");
  // The upload folder itself now becomes a link to another folder. The path still reads like an
  // upload and the file behind it exists, but the folder it resolves to is a different one, so it
  // is refused.
  fs::remove_all(uploads);
  fs::create_directory_symlink(rig.work / ".git" / "elsewhere", uploads);
  EXPECT_EQ(read(uploads / "linked.png"), "err notAnUpload");
}

// ---- branches ---------------------------------------------------------------------

void git(const fs::path& dir, const std::string& args) {
  // The text goes through the shell: `dir` must hold no single quote, and callers quote what is
  // inside `args`. A failed assertion leaves this helper but does not end the calling test.
  ASSERT_EQ(std::system(("git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

TEST(Branch, ReadsHeadFilesAndNamesAWorktreesBranch) {
  testing_support::TempDir dir("vantory-branch");
  const fs::path repo = dir.path() / "repo";
  struct Case {
    std::string head;
    std::optional<std::string> branch;
  };
  // `refs/heads/` is dropped and slashes inside a branch name are kept, with or without a final
  // newline. Another ref loses just `refs/`, and 40 hex digits are a detached head, which has no
  // branch.
  const Case cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"ref: refs/heads/feature/x", "feature/x"},
      {"ref: refs/tags/stable", "tags/stable"},
      {std::string(40, 'a') + "\n", std::nullopt},
  };
  fs::create_directories(repo / "sub" / "deeper");
  // The question is asked two folders below the repository, so the search has to climb to find
  // `.git`. The folder holds nothing but a HEAD file, so the branch is read from that file.
  for (const Case& c : cases) {
    spill(repo / ".git" / "HEAD", c.head);
    EXPECT_EQ(gui::branch_of(repo / "sub" / "deeper"), c.branch) << c.head;
  }
  EXPECT_EQ(gui::branch_of(dir.path()), std::nullopt) << "no repository above";

  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  // The branch is named here because git's default branch depends on the machine's configuration.
  git(real, "init -q -b trunk");
  // The worktree below needs a commit to start from, and an empty one will do. Name and address
  // are given on the command line, as the test's home has no git configuration.
  git(real, "-c user.email=t@t -c user.name=t commit -q --allow-empty -m one");
  git(real, "worktree add -q -b side '" + (dir.path() / "wt").string() + "'");
  // In a worktree `.git` is a file that points into the main repository, so its HEAD is found
  // through that pointer. The main folder keeps its own branch, as the next line checks.
  EXPECT_EQ(gui::branch_of(dir.path() / "wt"), "side");
  EXPECT_EQ(gui::branch_of(real), "trunk");
}

TEST(Branch, AGitThatHangsAnswersNullOnceTheLimitHasPassed) {
  testing_support::TempDir dir("vantory-branch-hang");
  spill_executable(dir.path() / "bin" / "git", "#!/bin/sh\nsleep 30\n");
  const std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  EnvGuard on_path(EnvGuard::Unprefixed{}, "PATH", path);
  // A .git file without a gitdir line leaves only git to ask.
  spill(dir.path() / "tree" / ".git", "not a gitdir line\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gui::branch_of(dir.path() / "tree", 300ms), std::nullopt);
  // The limit is 300 ms and the script sleeps 30 s, so 5 s leaves room for a slow machine and
  // still shows that the script was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Branch, TheCommandAnswersOffTheCallingThread) {
  ViewRig rig;
  spill(rig.work / ".git" / "HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(rig.call("gui_branch", R"({"projectId":"p1","agentId":"a1"})"), R"(ok "main")");
  // `fresh` has no working directory, and that is answered as null, the same as having no branch,
  // not as an error.
  EXPECT_EQ(rig.call("gui_branch", R"({"projectId":"p1","agentId":"fresh"})"), "ok null");
  EXPECT_EQ(rig.call("gui_branch", R"({"projectId":"p1"})"),
            "err invalid args `agentId` for command `gui_branch`: command gui_branch missing required key agentId");
}

// ---- viewers ------------------------------------------------------------------------

using Reveal = testing_support::RecordingApp::Reveal;

TEST(OpenHtml, OpensTheFileWithItsDefaultApplicationAndRefusesWhatIsNotAnHtmlFileInside) {
  ViewRig rig;
  // The ending is in capitals on purpose: the check for an HTML file has to ignore case.
  spill(rig.work / "site" / "Index.HTML", "<p>");
  spill(rig.work / "notes.txt", "x");
  spill(rig.work.parent_path() / "beside.html", "<p>");
  const auto open = [&](std::string_view path, std::string_view agent = "a1") {
    auto got = gui::open_html_blocking(*rig.state, "p1", agent, path, rig.app);
    return got ? std::string("ok") : got.error();
  };
  EXPECT_EQ(open("notes.txt"), "notAnHtmlFile");
  // This file exists but lies beside the project folder. The next path also leaves the folder but
  // does not exist and gets `fileNotFound`, so existence is settled before the location is.
  EXPECT_EQ(open("../beside.html"), "outsideAgentFolder");
  EXPECT_EQ(open("../missing.html"), "fileNotFound");
  EXPECT_EQ(open("x.html", "far"), "remoteAgent");
  // Checked after the four refusals, so none of them got as far as the opener.
  EXPECT_TRUE(rig.app.opened_files().empty());
  EXPECT_EQ(open("site/Index.HTML"), "ok");
  // opened, not selected in the file manager
  EXPECT_EQ(rig.app.opened_files(), (std::vector<std::string>{(rig.work / "site" / "Index.HTML").string()}));
  EXPECT_TRUE(rig.app.reveals().empty());
  // The command answers the same way; a shell that cannot open it: "openFailed".
  EXPECT_EQ(rig.call("gui_open_html", R"({"projectId":"p1","agentId":"a1","path":"site/Index.HTML"})"), "ok null");
  // Two, because the direct call above has already opened the file once.
  EXPECT_EQ(rig.app.opened_files().size(), 2u);
  // From here on the recording app fails to open files. Its own text does not reach the caller,
  // who gets the fixed word `openFailed`.
  rig.app.fail_open("no desktop");
  EXPECT_EQ(open("site/Index.HTML"), "openFailed");
}

TEST(RevealPath, ADesktopFileIsSelectedInItsFolderAndNeverRun) {
  ViewRig rig;
  testing_support::TempDir tools("vantory-opener");
  // The marker appears if the entry's `Exec` line is run, and lies in a folder of its own, away
  // from the project.
  const fs::path ran = tools.path() / "ran";
  // Executable and complete, so an opener that launches desktop entries would have what it needs
  // to run it.
  spill_executable(rig.work / "launch.desktop",
                   "[Desktop Entry]\nType=Application\nName=x\nExec=touch " + ran.string() + "\n");
  EXPECT_EQ(rig.call("gui_reveal_path", R"({"projectId":"p1","agentId":"a1","path":"launch.desktop"})"), "ok null");
  EXPECT_EQ(rig.app.reveals(),
            (std::vector<Reveal>{{(rig.work / "launch.desktop").string(), api::RevealKind::SelectItem}}));
  // A launched program would run beside the test; without this pause the check could pass before
  // the marker had been made.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ran));
}

TEST(ServeHtmlAndMedia, AnHtmlFileGetsALoopbackAddressBehindTheAgentsTokenAndAVideoBehindItsOwn) {
  ViewRig rig;
  spill(rig.work / "site" / "index.html", "<p>hi</p>");
  spill(rig.work / "notes.txt", "x");
  spill(rig.work / "clip.mp4", "x");
  const auto call = [&](std::string_view command, std::string_view path, std::string_view agent = "a1") {
    return rig.call(command, R"({"projectId":"p1","agentId":")" + std::string(agent) + R"(","path":")" +
                                 std::string(path) + "\"}");
  };
  // The port and the token differ from run to run, so just the start and the end of the address
  // are compared.
  const std::string url = call("gui_serve_html", "site/index.html");
  EXPECT_TRUE(url.starts_with("ok \"http://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/site/index.html\"")) << url;
  EXPECT_EQ(call("gui_serve_html", "site/index.html"), url) << "one token for the agent";
  EXPECT_EQ(call("gui_serve_html", "notes.txt"), "err notAnHtmlFile");
  // `notes.txt` exists but is no video, while `gone.mp4` is named like one but does not exist; the
  // two get different errors.
  EXPECT_EQ(call("gui_allow_media", "notes.txt"), "err notVideo");
  EXPECT_EQ(call("gui_allow_media", "gone.mp4"), "err missing");
  EXPECT_EQ(call("gui_allow_media", "clip.mp4", "far"), "err remote");
  // the video is played from the same server at its own path, behind a token
  // of its own that the agent's pages lack, the same at every grant
  const std::size_t host_end = url.find('/', std::string_view("ok \"http://127.0.0.1:").size());
  // The offsets count from the start of the whole answer, with `ok "` included. `host_end` is the
  // slash after the port, and the token is the 32 characters that follow it.
  const std::string server = url.substr(0, host_end + 1);
  const std::string page_token = url.substr(host_end + 1, 32);
  const std::string video = call("gui_allow_media", "clip.mp4");
  ASSERT_TRUE(video.starts_with(server)) << video;
  const std::string video_token = video.substr(host_end + 1, 32);
  EXPECT_NE(video_token, page_token);
  // The file's absolute path follows the token directly, since its own leading slash is the
  // separator. The last character is the quote that ends the JSON string.
  EXPECT_EQ(video, server + video_token + fs::canonical(rig.work / "clip.mp4").string() + "\"");
  EXPECT_EQ(call("gui_allow_media", "clip.mp4"), video);
}

TEST(WorkflowScript, AnswersScriptsInsideTheTreeUpToTheirLimit) {
  ViewRig rig;
  // 524288 bytes is exactly the limit and is still answered; the next file is one byte longer.
  spill(rig.work / "ok.sh", std::string(524288, 'a'));
  spill(rig.work / "big.sh", std::string(524289, 'a'));
  spill(rig.work.parent_path() / "outside.sh", "x");
  // The link lies inside the tree but its target does not, so the check has to go by the resolved
  // path.
  fs::create_symlink(rig.work.parent_path() / "outside.sh", rig.work / "link.sh");
  const auto script = [&](const fs::path& p, std::string_view agent = "a1") {
    return rig.call("gui_workflow_script",
                    R"({"projectId":"p1","agentId":")" + std::string(agent) + R"(","path":")" + p.string() + "\"}");
  };
  // 3 characters for `ok `, the script, and 2 for the quotes; the letter `a` needs no escaping, so
  // the length grows by nothing else.
  EXPECT_EQ(script(rig.work / "ok.sh").size(), 3u + 524288u + 2u);
  // Too long, outside the tree and on a host are answered alike, with null and not with an error.
  EXPECT_EQ(script(rig.work / "big.sh"), "ok null");
  EXPECT_EQ(script(rig.work / "link.sh"), "ok null");
  EXPECT_EQ(script(rig.work / "ok.sh", "far"), "ok null");
}

}  // namespace view_commands_test
