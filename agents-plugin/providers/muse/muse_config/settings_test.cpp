// Muse's settings file on real files: reads, profile reads and their
// refusals, edits that keep what they do not touch, the lock against other
// writers, and the documents the profile writes produce.
#include "agents-plugin/providers/muse/muse_config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace muse_config_settings_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::slurp;
using testing_support::spill;

// The optional always holds a value, hence the dereferences at the call sites; boost::json::parse
// throws on malformed text, so this takes only literals known to be JSON or files a test expects
// to be well formed.
std::optional<json::Value> doc(std::string_view text) { return boost::json::parse(text); }

// Flattens the three outcomes of a profile read into one string, so a table can state each of
// them: a refusal gives its code, no profile gives "none", and ":ask-me" gives "profile :ask-me".
// The prefix keeps a profile text from passing for a code.
std::string code_of(const muse_config::Result<std::optional<std::string>>& r) {
  return r ? (*r ? "profile " + **r : "none") : r.error();
}

// Runs read_profile over one path whose content each case replaces, and checks the answer together
// with the log line it must or must not leave.
TEST(MuseSettingsRead, FilesAndTheirRefusals) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  struct Case {
    const char* what;
    // Deferred as a function because all cases share the one path; the loop clears it and then
    // builds only the case at hand.
    std::function<void()> make;
    const char* profile;  // read_profile's answer
  };
  // The ":bogus" case succeeds on purpose: a read returns any string as the profile, and only
  // mode_for_profile turns an unknown one into a refusal.
  const Case cases[] = {
      {"no file", [] {}, "none"},
      {"no permissions", [&] { spill(file, R"({"theme":"dark"})"); }, "none"},
      {"no schema_version", [&] { spill(file, R"({"permissions":{"default_profile":":ask-me"}})"); }, "profile :ask-me"},
      {"schema 1 everywhere",
       [&] { spill(file, R"({"schema_version":1,"permissions":{"schema_version":1,"default_profile":":bogus"}})"); },
       "profile :bogus"},
      {"schema 1.0", [&] { spill(file, R"({"schema_version":1.0})"); }, "museSettingsSchema"},
      {"schema \"1\"", [&] { spill(file, R"({"schema_version":"1"})"); }, "museSettingsSchema"},
      {"schema 2", [&] { spill(file, R"({"schema_version":2})"); }, "museSettingsSchema"},
      {"schema -1", [&] { spill(file, R"({"schema_version":-1})"); }, "museSettingsSchema"},
      {"permissions schema 2", [&] { spill(file, R"({"permissions":{"schema_version":2}})"); }, "museSettingsSchema"},
      {"permissions a string", [&] { spill(file, R"({"permissions":"all"})"); }, "museSettingsCorrupt"},
      {"profile a number", [&] { spill(file, R"({"permissions":{"default_profile":5}})"); }, "museSettingsProfile"},
      {"a top-level array", [&] { spill(file, R"([1,2])"); }, "museSettingsCorrupt"},
      {"a top-level string", [&] { spill(file, R"("x")"); }, "museSettingsCorrupt"},
      {"not JSON", [&] { spill(file, R"({"a":)"); }, "museSettingsCorrupt"},
      {"trailing bytes", [&] { spill(file, R"({} {})"); }, "museSettingsCorrupt"},
      {"a directory", [&] { fs::create_directory(file); }, "museSettingsCorrupt"},
      {"a link to a good file",
       [&] {
         spill(dir.path() / "real.json", R"({"permissions":{"default_profile":":read-only"}})");
         fs::create_symlink(dir.path() / "real.json", file);
       },
       "profile :read-only"},
      {"exactly the size limit is read (and is no JSON)",
       [&] {
         // resize_file grows the empty file with zero bytes, so no 64 MiB buffer is needed here. A
         // size of exactly 67108864 passes the limit and reaches the parser, which refuses zero
         // bytes as no JSON; that is why the expected code is the corrupt one.
         spill(file, "");
         fs::resize_file(file, muse_config::kMaxSettingsBytes);
       },
       "museSettingsCorrupt"},
      {"one byte over the limit",
       [&] {
         // The same zero bytes at 67108865 must now answer the size code, which shows that the
         // limit is tested before the content is judged.
         spill(file, "");
         fs::resize_file(file, muse_config::kMaxSettingsBytes + 1);
       },
       "museSettingsTooLarge"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // remove_all also clears the directory one case leaves behind, and removes a link without
    // touching its target. The first case finds nothing to remove.
    fs::remove_all(file, ec);
    c.make();
    // Opened afresh for each case, after the file is made, so that the count below concerns this
    // one read.
    testing_support::LogCapture log;
    const auto read = muse_config::read_profile(dir.path());
    EXPECT_EQ(code_of(read), c.profile) << c.what;
    // Every refusal of a profile read is logged, nothing else is.
    const auto lines = log.matching("muse_config.profile_refused");
    if (read) {
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      // An assertion rather than an expectation, because the next check indexes the first line.
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find("WARN muse_config.profile_refused file=settings.json reason=" + read.error()),
                std::string::npos)
          << lines[0];
    }
  }
}

// The path becomes plain/settings.json below a regular file. That is an I/O failure with its kind
// after "io:", not the "none" that a merely missing file gives.
TEST(MuseSettingsRead, APathThroughAFileIsAnIoRefusal) {
  testing_support::TempDir dir;
  spill(dir.path() / "plain", "");
  const auto read = muse_config::read_profile(dir.path() / "plain");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "io:NotADirectory");
}

TEST(MuseModeForProfile, TheFourIdsAndTheRest) {
  using muse_config::mode_for_profile;
  EXPECT_EQ(*mode_for_profile(std::nullopt), std::nullopt);
  EXPECT_EQ(*mode_for_profile(":read-only"), "readOnly");
  EXPECT_EQ(*mode_for_profile(":ask-me"), "askMe");
  EXPECT_EQ(*mode_for_profile(":auto-review"), "auto");
  EXPECT_EQ(*mode_for_profile(":unrestricted"), "unrestricted");
  // Near misses: another letter case, a leading space, a mode name where a profile id belongs, and
  // empty text, which is not the same as no profile.
  for (const char* other : {":Auto-Review", " :ask-me", "auto", ""}) {
    EXPECT_EQ(mode_for_profile(std::string(other)).error(), "museSettingsProfile") << other;
  }
}

TEST(MuseSettingsParse, HostBytes) {
  EXPECT_EQ(*muse_config::parse_settings(std::nullopt), std::nullopt);
  // Two layers are unwrapped: value() takes the document out of the optional, which -> reaches
  // inside the result.
  EXPECT_EQ(muse_config::parse_settings(std::string_view(R"({"a":[1]})"))->value(), *doc(R"({"a":[1]})"));
  EXPECT_EQ(muse_config::parse_settings(std::string_view("[]")).error(), "museSettingsCorrupt");
  EXPECT_EQ(muse_config::parse_settings(std::string_view("{")).error(), "museSettingsCorrupt");
  // Well-formed JSON of 8 bytes more than the limit (6 before the filler, 2 after it), so nothing
  // but its size can cause the refusal.
  const std::string big = "{\"k\":\"" + std::string(muse_config::kMaxSettingsBytes, 'x') + "\"}";
  EXPECT_EQ(muse_config::parse_settings(std::string_view(big)).error(), "museSettingsTooLarge");
}

TEST(MuseApplyEdits, RulesAndRefusals) {
  using muse_config::EditSet;
  struct Case {
    const char* what;
    // None stands for a settings file that does not exist, which apply_edits treats as an empty
    // object.
    std::optional<std::string> before;
    EditSet edits;
    bool ensure_schema;
    std::string after;  // the document, or the refusal code
  };
  // Key order in the expected text matters. For paths B, a and b the map yields B first, since
  // byte 0x42 sorts before 0x61, and the root schema_version precedes them because it is added
  // before the edits. In the ensure-schema case, permissions is likewise created before "other" is
  // appended.
  const Case cases[] = {
      {"no document: schema added first", std::nullopt, {{"a.b", 1}}, false, R"({"schema_version":1,"a":{"b":1}})"},
      {"schema appended after unknown keys, set in place, new keys appended",
       R"({"z":1,"theme":"dark","m":{"x":1,"y":2}})",
       {{"m.x", 9}, {"m.w", true}},
       false,
       R"({"z":1,"theme":"dark","m":{"x":9,"y":2,"w":true},"schema_version":1})"},
      {"edits go in byte order of their paths", std::nullopt, {{"b", 2}, {"a", 1}, {"B", 0}}, false,
       R"({"schema_version":1,"B":0,"a":1,"b":2})"},
      {"null removes and keeps the order of the rest", R"({"schema_version":1,"a":1,"b":2,"c":3})",
       {{"b", nullptr}}, false, R"({"schema_version":1,"a":1,"c":3})"},
      {"removing a missing key changes nothing", R"({"schema_version":1,"a":1})", {{"x.y", nullptr}}, false,
       R"({"schema_version":1,"a":1})"},
      {"ensure-schema replaces a null permissions schema", R"({"permissions":{"schema_version":null,"k":1}})",
       {{"permissions.default_profile", ":ask-me"}}, true,
       R"({"permissions":{"schema_version":1,"k":1,"default_profile":":ask-me"},"schema_version":1})"},
      {"ensure-schema creates permissions", R"({"schema_version":1})", {{"other", 1}}, true,
       R"({"schema_version":1,"permissions":{"schema_version":1},"other":1})"},
      {"without ensure-schema a bad permissions schema stays", R"({"permissions":{"schema_version":2}})",
       {{"theme", "x"}}, false, R"({"permissions":{"schema_version":2},"schema_version":1,"theme":"x"})"},
      {"root schema 1.0", R"({"schema_version":1.0})", {{"a", 1}}, false, "museSettingsSchema"},
      {"root schema \"1\"", R"({"schema_version":"1"})", {{"a", 1}}, false, "museSettingsSchema"},
      {"permissions schema 2 with ensure-schema", R"({"permissions":{"schema_version":2}})",
       {{"permissions.default_profile", ":ask-me"}}, true, "museSettingsSchema"},
      {"permissions a string", R"({"permissions":"all"})", {{"permissions.default_profile", ":ask-me"}}, false,
       "museSettingsCorrupt"},
      {"permissions a string, even for another key with ensure-schema", R"({"permissions":"all"})", {{"theme", 1}},
       true, "museSettingsCorrupt"},
      {"a deeper value in the way", R"({"a":{"b":[1]}})", {{"a.b.c", 1}}, false, "museSettingsCorrupt"},
      {"a null in the way", R"({"a":null})", {{"a.b", 1}}, false, "museSettingsCorrupt"},
      {"every path is checked before any edit", R"({"z":5})", {{"a", 1}, {"z.y", 2}}, false, "museSettingsCorrupt"},
  };
  for (const Case& c : cases) {
    std::optional<json::Value> before;
    if (c.before) before = doc(*c.before);
    const auto after = muse_config::apply_edits(before, c.edits, c.ensure_schema);
    // Both sides become JSON values so that one comparison serves both outcomes: a refusal code
    // turns into a JSON string, and an expected text starting with a brace is parsed as a
    // document.
    EXPECT_EQ(after ? json::Value(*after) : json::Value(after.error()),
              c.after.starts_with("{") ? *doc(c.after) : json::Value(c.after))
        << c.what;
    if (after) {
      // Equality of JSON objects ignores the order of their keys, so the serialised texts are
      // compared as well; without this a rewrite that shuffled the user's keys would pass.
      EXPECT_EQ(boost::json::serialize(*after), boost::json::serialize(*doc(c.after))) << c.what;
    }
  }
}

// Follows one settings file through creation, clearing, recreation and an edit of a document with
// foreign keys; the steps build on each other and must stay in this order.
TEST(MuseWriteProfile, DocumentsItWrites) {
  testing_support::TempDir dir;
  // Neither cfg nor muse exists yet, so the first write has to create both levels.
  const fs::path muse = dir.path() / "cfg/muse";
  const fs::path file = muse / "settings.json";
  testing_support::LogCapture log;

  ASSERT_TRUE(muse_config::write_profile(muse, ":auto-review"));
  // Compared as raw bytes to pin the two-space layout, the final newline and the place of the
  // schema keys ahead of the profile.
  EXPECT_EQ(slurp(file),
            "{\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1,\n"
            "    \"default_profile\": \":auto-review\"\n  }\n}\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_regular_file(muse / ".settings.json.lock"));
  EXPECT_EQ(log.matching("INFO muse_config.write keys=permissions.default_profile created=true").size(), 1u);

  // Clearing it leaves the schema; a missing file gets only the schema too.
  ASSERT_TRUE(muse_config::write_profile(muse, std::nullopt));
  EXPECT_EQ(slurp(file), "{\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1\n  }\n}\n");
  // The capture spans both writes so far: the first logged created=true, so exactly one line with
  // false belongs to the clearing write.
  EXPECT_EQ(log.matching("created=false").size(), 1u);
  fs::remove(file);
  ASSERT_TRUE(muse_config::write_profile(muse, std::nullopt));
  EXPECT_EQ(*doc(slurp(file)), *doc(R"({"schema_version":1,"permissions":{"schema_version":1}})"));

  // Unknown keys, their order and an existing file's mode survive.
  spill(file, R"({"zeta":{"b":2,"a":[1,{"q":null}]},"permissions":{"sandbox":"strict","default_profile":":ask-me"},"alpha":"\u00e9"})");
  // Mode 0640 differs from the 0600 a new file gets, so the check at the end can tell a preserved
  // mode from the default. An atomic replace puts a new file in place, which would lose the old
  // bits unless they were carried over.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(muse_config::write_profile(muse, ":unrestricted"));
  EXPECT_EQ(boost::json::serialize(*doc(slurp(file))),
            R"({"zeta":{"b":2,"a":[1,{"q":null}]},"permissions":{"sandbox":"strict","default_profile":":unrestricted","schema_version":1},"alpha":"é","schema_version":1})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Each refusal must leave the file byte for byte as it was, whether it comes from the profile
// check, the parser or the schema rules.
TEST(MuseWriteProfile, RefusalsLeaveTheFileAsItWas) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  struct Case {
    const char* what;
    std::string before;
    std::optional<std::string> profile;
    const char* code;
    // True for the profile check, which logs a write refusal before any file work; refusals found
    // once the document is being read or edited are answered without a log line.
    bool logged;
  };
  const Case cases[] = {
      {"an unknown profile", R"({"a":1})", ":everything", "harnessInvalidValue", true},
      {"a profile in other case", R"({"a":1})", ":Ask-Me", "harnessInvalidValue", true},
      {"permissions a string", R"({"permissions":"x"})", ":ask-me", "museSettingsCorrupt", false},
      {"permissions schema 2", R"({"permissions":{"schema_version":2}})", ":ask-me", "museSettingsSchema", false},
      {"root schema 1.0", R"({"schema_version":1.0})", std::nullopt, "museSettingsSchema", false},
      {"not JSON", R"({"a":)", ":ask-me", "museSettingsCorrupt", false},
  };
  for (const Case& c : cases) {
    spill(file, c.before);
    testing_support::LogCapture log;
    const auto written = muse_config::write_profile(dir.path(), c.profile);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), c.code) << c.what;
    // The raw text is compared, since one of the documents is not JSON and could not be parsed
    // back.
    EXPECT_EQ(slurp(file), c.before) << c.what;
    EXPECT_EQ(log.matching(std::string("muse_config.write_refused file=settings.json reason=") + c.code).size(),
              c.logged ? 1u : 0u)
        << c.what;
  }
  fs::remove(file);
  // A directory in the file's place is refused as corrupt and is still an empty directory
  // afterwards, or the plain remove below would fail.
  fs::create_directory(file);
  EXPECT_EQ(muse_config::write_profile(dir.path(), ":ask-me").error(), "museSettingsCorrupt");
  fs::remove(file);
  spill(file, "");
  fs::resize_file(file, muse_config::kMaxSettingsBytes + 1);
  EXPECT_EQ(muse_config::write_profile(dir.path(), ":ask-me").error(), "museSettingsTooLarge");
  // Comparing the size is enough to show that the oversized file was not replaced, and spares
  // loading it.
  EXPECT_EQ(fs::file_size(file), muse_config::kMaxSettingsBytes + 1);
}

TEST(MuseWriteKeys, EmptyEditsTouchNothingAndRemovalsStillWrite) {
  testing_support::TempDir dir;
  const fs::path muse = dir.path() / "muse";
  // The empty edit set returns before the directory is made, even though ensure_schema is set.
  ASSERT_TRUE(muse_config::write_keys(muse, {}, true));
  EXPECT_FALSE(fs::exists(muse));

  // Removing a key that is not there still counts as an edit, so this call creates the directory
  // and writes a document holding only the schema keys.
  ASSERT_TRUE(muse_config::write_keys(muse, {{"gone", nullptr}}, true));
  EXPECT_EQ(*doc(slurp(muse / "settings.json")), *doc(R"({"schema_version":1,"permissions":{"schema_version":1}})"));
  testing_support::LogCapture log;
  // Paths split at dots alone, so the second one names the key "font x=1" inside "ui". With
  // ensure_schema off, the permissions object from the earlier write is kept as it is.
  ASSERT_TRUE(muse_config::write_keys(muse, {{"ui.theme", "dark"}, {"ui.font x=1", 12}}, false));
  EXPECT_EQ(*doc(slurp(muse / "settings.json")),
            *doc(R"({"schema_version":1,"permissions":{"schema_version":1},"ui":{"font x=1":12,"theme":"dark"}})"));
  // The paths in path order, a space in one escaped so that it forges no field.
  EXPECT_EQ(log.matching(R"(INFO muse_config.write keys=ui.font\u{20}x=1,ui.theme created=false)").size(), 1u);
}

TEST(MuseWriteKeys, DirectoryAndLockFailures) {
  testing_support::TempDir dir;
  // A link at the lock file's path is never followed.
  const fs::path muse = dir.path() / "muse";
  fs::create_directories(muse);
  spill(dir.path() / "elsewhere", "");
  fs::create_symlink(dir.path() / "elsewhere", muse / ".settings.json.lock");
  testing_support::LogCapture log;
  auto written = muse_config::write_profile(muse, ":ask-me");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "configWriteFailed:FilesystemLoop");
  EXPECT_FALSE(fs::exists(muse / "settings.json"));
  fs::remove(muse / ".settings.json.lock");
  // Opening this path with creation through the link would make the file "nowhere"; the check that
  // it does not exist shows the link itself was refused.
  fs::create_symlink(dir.path() / "nowhere", muse / ".settings.json.lock");  // dangling
  EXPECT_EQ(muse_config::write_profile(muse, ":ask-me").error(), "configWriteFailed:FilesystemLoop");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // The directory cannot be made below a regular file.
  spill(dir.path() / "file", "");
  written = muse_config::write_profile(dir.path() / "file/muse", ":ask-me");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "configWriteFailed:NotADirectory");
  // The search stops at the shared code prefix, so it counts both link refusals and the directory
  // refusal.
  EXPECT_EQ(log.matching("WARN muse_config.write_refused file=settings.json reason=configWriteFailed:").size(), 3u);
}

TEST(MuseWriteKeys, AHolderOfTheLockForThreeSecondsMakesItBusy) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  const fs::path ready = dir.path() / "ready";
  // The first writer: another process that takes the lock, writes its
  // change and keeps the lock for 3 s.
  spawn_gate::Command holder = spawn_gate::command("flock");
  holder.args({(dir.path() / ".settings.json.lock").string(), "sh", "-c",
               "printf '%s' '{\"first\":true}' > \"$1\" && : > \"$2\" && sleep 3", "sh", file.string(),
               ready.string()});
  auto started = spawn_gate::start(holder);
  ASSERT_TRUE(started);
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(ready); }, 5s));

  testing_support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const auto written = muse_config::write_profile(dir.path(), ":ask-me");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "museSettingsBusy");
  // The lock wait is 2000 ms; the lower bound allows 100 ms of slack. The upper one stays below
  // the holder's 3 s sleep, so the answer came from the timeout and not from the lock becoming
  // free.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 2900ms);
  EXPECT_EQ(slurp(file), R"({"first":true})");
  EXPECT_EQ(log.matching("WARN muse_config.write_refused file=settings.json reason=museSettingsBusy").size(), 1u);

  // Waits for the holder to exit, which releases the lock; writing earlier could be refused as
  // busy again.
  ASSERT_TRUE(spawn_gate::reap(started->pid));
  // Once it let go, the next write keeps the first writer's key.
  ASSERT_TRUE(muse_config::write_profile(dir.path(), ":ask-me"));
  EXPECT_EQ(*doc(slurp(file)),
            *doc(R"({"first":true,"schema_version":1,"permissions":{"schema_version":1,"default_profile":":ask-me"}})"));
}

// Eight threads make ten writes each to one file, 80 distinct keys from w0_0 to w7_9. Without the
// lock around the whole read-modify-write, two writers could read the same document and the later
// rename would drop the other's key.
TEST(MuseWriteKeys, WritersAtOnceLoseNoKeys) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  std::mutex mutex;
  std::set<std::string> kept;           // the keys whose write answered success
  std::vector<std::string> refusals;    // the codes of those refused
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
        auto wrote = muse_config::write_keys(dir.path(), {{"keys." + key, i}}, false);
        // Guards the two result containers, and is taken only after the write so that the test's
        // own mutex does not serialise the writers it wants to compete.
        std::lock_guard lock(mutex);
        if (wrote) kept.insert(key);
        else refusals.push_back(wrote.error());
      }
    });
  }
  for (auto& t : writers) t.join();
  // a writer that waited past the lock's 2 s (a disk slowed by other work
  // makes each atomic write slow) is told so; none is told success and lost
  for (const std::string& code : refusals) EXPECT_EQ(code, muse_config::kBusy);
  // At least 41 of the 80 writes must succeed; otherwise a run in which nearly all were refused
  // would satisfy the comparison below while proving little.
  EXPECT_GT(kept.size(), std::size_t{kWriters * kEach / 2});
  const auto written = doc(slurp(dir.path() / "settings.json"));
  std::set<std::string> found;
  for (const auto& kv : written->at("keys").as_object()) found.insert(std::string(kv.key()));
  // Equality checks both directions: a key missing from the file is a lost update, and an extra
  // one is a write that landed although it was refused.
  EXPECT_EQ(found, kept);
}

TEST(MuseSettingsDir, RemoteAndNoHome) {
  using testing_support::EnvGuard;
  // The remote answer does not depend on the environment, so no variable is set up for it.
  EXPECT_EQ(muse_config::settings_dir(true).error(), "museSettingsRemote");
  {
    // Scoped to this block so that the override ends before the variable is unset for the next
    // check.
    EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(*muse_config::settings_dir(false), fs::path("/x/muse"));
  }
  EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  // An empty HOME counts as not set; with XDG_CONFIG_HOME gone too, no candidate directory is
  // left.
  EnvGuard home(EnvGuard::Unprefixed{}, "HOME", "");
  EXPECT_EQ(muse_config::settings_dir(false).error(), "configWriteFailed:NoHome");
}

}  // namespace

}  // namespace muse_config_settings_test
