/*
 * Tests the build file names, the current record, the install decisions, pruning, the lock, and
 * the bundle and build id lookups against real files in temporary directories. InstallFixture lays
 * out a shipped binary and an engines directory; a test plants builds and records with put_build,
 * calls run, and compares the exact outcome lines, the chosen binary and the files left in bin.
 * The lock tests go further and use a second open descriptor, a thread and forked processes to
 * make installs contend.
 */
#include "agents-plugin/engine_link/engine_install/install.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace engine_install_install_test {

namespace {

namespace fs = std::filesystem;
using engine::install::BuildRef;
using engine::install::EngineBin;
using engine::install::InstallRequest;
using engine::install::RunningBuildsFn;
using testing_support::slurp;
using testing_support::spill;

// Returns a set, so comparisons do not depend on directory order. The prefix filter leaves out
// records such as current.json, and a bin that does not exist gives an empty set.
std::set<std::string> install_test_builds(const fs::path& bin) {
  std::set<std::string> out;
  if (!fs::exists(bin)) return out;
  for (const auto& e : fs::directory_iterator(bin)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("vantory-engine-")) out.insert(name);
  }
  return out;
}

// The members are initialised in the order declared, so dir must stay first: the other paths are
// built from it. The constructor creates only the shipped binary; bin stays absent until put_build
// or an install creates it, which is how the "empty" case starts from nothing.
struct InstallFixture {
  testing_support::TempDir dir;
  fs::path engines = dir.path() / "engines" / "channels";
  fs::path bin = engines / "bin";
  fs::path source = dir.path() / "bundle" / "vantory-engine";

  InstallFixture() {
    fs::create_directories(source.parent_path());
    spill(source, "#!/bin/sh\necho shipped\n");
    ::chmod(source.c_str(), 0755);
  }
  // An installed build file and, when asked, current.json naming it.
  void put_build(std::uint64_t build, const std::string& id, bool current) {
    fs::create_directories(bin);
    // The text differs from the shipped script, so the contents of a build file tell whether an
    // install published it.
    spill(bin / engine::install::build_file_name(build, id), "build " + std::to_string(build));
    if (current) spill(bin / "current.json", engine::install::encode_current({build, id, engine::install::build_file_name(build, id)}));
  }
  engine::install::InstallOutcome run(std::uint64_t build, const std::string& id, bool dev = false,
                                      std::vector<std::string> running = {},
                                      std::optional<fs::path> bundle = std::nullopt) {
    // Lives on this stack frame because the request only borrows it; install() has returned before
    // it goes away.
    RunningBuildsFn builds([running] { return running; });
    InstallRequest request;
    request.engines_dir = engines;
    request.source = source;
    request.build = BuildRef{id, build};
    request.running = &builds;
    request.bundle_path = std::move(bundle);
    request.dev = dev;
    return engine::install::install(request);
  }
};

TEST(EnginesDir, BuildFileNames) {
  // The id is cut to eight characters in the name, and a shorter one is used whole.
  EXPECT_EQ(engine::install::build_file_name(12, "0123456789abcdef"), "vantory-engine-12-01234567");
  EXPECT_EQ(engine::install::build_file_name(3, "abc"), "vantory-engine-3-abc");
  struct Case {
    const char* name;
    bool ok;
    std::uint64_t build;
    const char* hex;
  };
  // A leading plus is accepted and the letter case of the id is kept, while a sign without digits,
  // an empty part, a character that is not hexadecimal or a further dash is refused.
  // 18446744073709551616 is 2^64, one more than the build number's type can hold.
  const Case cases[] = {
      {"vantory-engine-12-01234567", true, 12, "01234567"},
      {"vantory-engine-+12-aBc", true, 12, "aBc"},
      {"vantory-engine-12-", false, 0, ""},
      {"vantory-engine--abc", false, 0, ""},
      {"vantory-engine-12-01g3", false, 0, ""},
      {"vantory-engine-12-ab-cd", false, 0, ""},
      {"vantory-engine-18446744073709551616-ab", false, 0, ""},
      {"vantory-engine-+-ab", false, 0, ""},
      {".tmp-build-1-0", false, 0, ""},
      {"vantory-engine-", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = engine::install::parse_build_file(c.name);
    // Leaves the test on a mismatch, so parsed is not dereferenced below when it is empty.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->build, c.build);
      EXPECT_EQ(parsed->short_id, c.hex);
    }
  }
}

TEST(EnginesDir, CurrentRecordReads) {
  testing_support::TempDir dir;
  struct Case {
    const char* text;
    bool readable;
  };
  // Key order, unknown keys, surrounding blanks and the plain array form are all accepted. The
  // second case also shows that the id need not match the file name, so "x" is not what makes the
  // later cases fail: those fail for a negative, fractional or quoted number, a repeated key, a
  // path or malformed name in file, a missing field, or text after the object.
  const Case cases[] = {
      {R"({"build":12,"buildId":"0123456789abcdef","file":"vantory-engine-12-01234567"})", true},
      {R"( {"file":"vantory-engine-12-01234567","extra":[1],"buildId":"x","build":12} )", true},
      {R"([12,"0123456789abcdef","vantory-engine-12-01234567"])", true},
      {R"({"build":-1,"buildId":"x","file":"vantory-engine-12-01234567"})", false},
      {R"({"build":1.5,"buildId":"x","file":"vantory-engine-12-01234567"})", false},
      {R"({"build":"12","buildId":"x","file":"vantory-engine-12-01234567"})", false},
      {R"({"build":12,"build":12,"buildId":"x","file":"vantory-engine-12-01234567"})", false},
      {R"({"build":12,"buildId":"x","file":"../other/vantory-engine-12-01234567"})", false},
      {R"({"build":12,"buildId":"x","file":"vantory-engine-12"})", false},
      {R"({"build":12,"buildId":"x"})", false},
      {R"({"build":12,"buildId":"x","file":"vantory-engine-12-01234567"} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    spill(dir.path() / "current.json", c.text);
    EXPECT_EQ(EngineBin::read_current(dir.path()).has_value(), c.readable);
  }
  // The byte 0xff cannot occur in UTF-8, so this record is refused although its structure is
  // right. It is an ordinary literal because a raw one would keep the escape as text.
  spill(dir.path() / "current.json", "{\"build\":1,\"buildId\":\"\xff\",\"file\":\"vantory-engine-1-ab\"}");
  EXPECT_FALSE(EngineBin::read_current(dir.path()));
}

TEST(EnginesDir, MakeCurrentNeedsARegularBuildFile) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "vantory-engine-7-abcdef01");  // a directory, not a build
  auto made = EngineBin::make_current(dir.path(), "abcdef0123456789", 7);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().context, "build file to make current is missing");
  // The check comes before the write, so a refused build leaves no record behind.
  EXPECT_FALSE(fs::exists(dir.path() / "current.json"));
  fs::remove(dir.path() / "vantory-engine-7-abcdef01");
  spill(dir.path() / "vantory-engine-7-abcdef01", "x");
  ASSERT_TRUE(EngineBin::make_current(dir.path(), "abcdef0123456789", 7));
  // The record is compared byte for byte: compact, in this key order, with the full id and a
  // closing newline, while the file name carries the short id.
  EXPECT_EQ(slurp(dir.path() / "current.json"),
            "{\"build\":7,\"buildId\":\"abcdef0123456789\",\"file\":\"vantory-engine-7-abcdef01\"}\n");
}

// The install decisions, each from its own starting directory.
TEST(EngineInstall, DecisionTable) {
  struct Case {
    const char* name;
    // Runs on a fresh fixture for each case, before the install.
    std::function<void(InstallFixture&)> setup;
    std::uint64_t offered;
    bool dev;
    // The complete expected output in order, so an unexpected prune or failure line also fails the
    // case.
    std::vector<std::string> lines;
    std::string binary;  // "source" or a build file name
  };
  // Each case offers build 7 with this id, so a published file is named vantory-engine-7-abcdef01.
  const std::string id7 = "abcdef0123456789";
  const std::vector<Case> cases = {
      {"empty", [](InstallFixture&) {}, 7, false,
       {"engine.install outcome=installed build=7 previous=none reason=missing"}, "vantory-engine-7-abcdef01"},
      {"equal", [&](InstallFixture& f) { f.put_build(7, id7, true); }, 7, false,
       {"engine.install outcome=kept reason=equal build=7 app=7"}, "vantory-engine-7-abcdef01"},
      {"engine newer", [](InstallFixture& f) { f.put_build(9, "9999999999999999", true); }, 7, false,
       {"engine.install outcome=kept reason=engineNewer build=9 app=7"}, "vantory-engine-9-99999999"},
      {"newer offered", [](InstallFixture& f) { f.put_build(5, "5555555555555555", true); }, 7, false,
       {"engine.install outcome=installed build=7 previous=5 reason=newer"}, "vantory-engine-7-abcdef01"},
      {"same number, other id", [](InstallFixture& f) { f.put_build(7, "7777777777777777", true); }, 7, false,
       {"engine.install outcome=kept reason=equal build=7 app=7"}, "vantory-engine-7-77777777"},
      {"same number, other id, dev", [](InstallFixture& f) { f.put_build(7, "7777777777777777", true); }, 7, true,
       {"engine.install outcome=installed build=7 previous=7 reason=devRebuild"}, "vantory-engine-7-abcdef01"},
      {"current file deleted",
       [](InstallFixture& f) {
         // The record stays while its file goes: the reason becomes "missing", but previous still
         // reports 6.
         f.put_build(6, "6666666666666666", true);
         fs::remove(f.bin / "vantory-engine-6-66666666");
       },
       7, false, {"engine.install outcome=installed build=7 previous=6 reason=missing"}, "vantory-engine-7-abcdef01"},
      {"pin of this bundle, same build",
       [&](InstallFixture& f) {
         // Both builds have number 7 and only their ids differ. The pin names the same number as
         // the offered build, so it holds, and the current record moves from abcdef01 to 44444444.
         f.put_build(7, "4444444444444444", false);
         f.put_build(7, id7, true);
         spill(f.bin / "pin.json", R"({"build":7,"buildId":"4444444444444444","bundlePath":")" +
                                       (f.dir.path() / "Vantory.app").string() + "\"}");
       },
       7, false, {"engine.install outcome=kept reason=pinned build=7 app=7"}, "vantory-engine-7-44444444"},
      {"pin of this bundle, other build",
       [&](InstallFixture& f) {
         // The pin says 5 and the same bundle now offers 7, so the pin is lifted first; the usual
         // comparison with current build 4 then installs the new one.
         f.put_build(4, "4444444444444444", true);
         spill(f.bin / "pin.json", R"({"build":5,"buildId":"4444444444444444","bundlePath":")" +
                                       (f.dir.path() / "Vantory.app").string() + "\"}");
       },
       7, false,
       {"engine.install outcome=unpinned reason=bundleUpdated",
        "engine.install outcome=installed build=7 previous=4 reason=newer"},
       "vantory-engine-7-abcdef01"},
      {"pin of another bundle",
       [&](InstallFixture& f) {
         // The offered 7 is newer than both builds, yet a pin set by another bundle is not lifted,
         // and the pinned 5 is chosen over the current 4.
         f.put_build(4, "4444444444444444", true);
         f.put_build(5, "5555555555555555", false);
         spill(f.bin / "pin.json", R"({"build":5,"buildId":"5555555555555555","bundlePath":"/elsewhere/Other.app"})");
       },
       7, false, {"engine.install outcome=kept reason=pinned build=5 app=7"}, "vantory-engine-5-55555555"},
      {"pinned build missing",
       [&](InstallFixture& f) {
         // No file exists for pinned build 3, so it cannot be made current, and the choice falls
         // back to build 6, still current. The pin itself still counts as the reason for keeping.
         f.put_build(6, "6666666666666666", true);
         spill(f.bin / "pin.json", R"({"build":3,"buildId":"3333333333333333","bundlePath":"/elsewhere/Other.app"})");
       },
       7, false,
       {"engine.install outcome=kept reason=pinned build=3 app=7",
        "engine.install outcome=failed err=entity not found reason=pinnedMissing"},
       "vantory-engine-6-66666666"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    c.setup(f);
    // Vantory.app is never created, so resolving links fails and the pin cases match by the paths
    // as given.
    const auto outcome = f.run(c.offered, id7, c.dev, {}, f.dir.path() / "Vantory.app");
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.binary, c.binary == "source" ? f.source : f.bin / c.binary);
    // These cases hold at most two builds, so nothing is pruned and an install leaves its own line
    // last.
    if (outcome.lines.back().find("outcome=installed") != std::string::npos) {
      EXPECT_EQ(slurp(f.bin / "vantory-engine-7-abcdef01"), slurp(f.source));
      struct stat st {};
      ASSERT_EQ(::stat((f.bin / "vantory-engine-7-abcdef01").c_str(), &st), 0);
      // The permission bits must come across from the shipped binary, or the engine could not be
      // started.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(EngineBin::read_current(f.bin)->file, "vantory-engine-7-abcdef01");
    }
    // Nothing transient is left behind.
    for (const auto& e : fs::directory_iterator(f.bin)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    }
  }
}

TEST(EngineInstall, PruneKeepsThreeAndProtectsRunningAndPinned) {
  const std::string id7 = "7777777777777777";
  {
    InstallFixture f;
    // Build b gets an id of sixteen times its own digit, so build 3 is vantory-engine-3-33333333;
    // build 6 is current.
    for (std::uint64_t b = 1; b <= 6; ++b) f.put_build(b, std::string(16, char('0' + b)), b == 6);
    const auto outcome = f.run(7, id7);
    // Build 7 becomes current and takes the first place, 6 and 5 fill the other two, and 4, 3, 2
    // and 1 are removed.
    EXPECT_EQ(outcome.lines.back(), "engine.prune removed=4");
    EXPECT_EQ(install_test_builds(f.bin), (std::set<std::string>{"vantory-engine-7-77777777", "vantory-engine-6-66666666",
                                                                 "vantory-engine-5-55555555"}));
  }
  {
    InstallFixture f;
    for (std::uint64_t b = 1; b <= 6; ++b) f.put_build(b, std::string(16, char('0' + b)), b == 6);
    // Build 2 is reported as running, so it and the current 7 hold two places. Only 6 still fits,
    // and 5 is removed although it is newer than 2.
    const auto outcome = f.run(7, id7, false, {"2222222222222222"});
    EXPECT_EQ(outcome.lines.back(), "engine.prune removed=4");
    EXPECT_EQ(install_test_builds(f.bin), (std::set<std::string>{"vantory-engine-7-77777777", "vantory-engine-6-66666666",
                                                                 "vantory-engine-2-22222222"}));
  }
}

// A deletion that fails stops the prune; the line counts what went before it.
TEST(EngineInstall, PruneFailureReportsWhatWasRemoved) {
  InstallFixture f;
  for (std::uint64_t b = 2; b <= 6; ++b) f.put_build(b, std::string(16, char('0' + b)), b == 6);
  // The name parses as build 1, so it is a candidate and, being the oldest, comes last. Builds 7,
  // 6 and 5 are kept, and 4, 3 and 2 are deleted before the directory stops the prune.
  fs::create_directories(f.bin / "vantory-engine-1-11111111" / "inside");  // cannot be unlinked
  const auto outcome = f.run(7, "7777777777777777");
  EXPECT_EQ(outcome.lines.back(), "engine.prune removed=3 outcome=failed err=is a directory");
  // A failed prune does not undo the install: the new build is still the one to start.
  EXPECT_EQ(outcome.binary, f.bin / "vantory-engine-7-77777777");
}

TEST(EngineInstall, LockHeldElsewhere) {
  InstallFixture f;
  fs::create_directories(f.engines);
  const int fd = ::open((f.engines / ".install.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process, so this descriptor shuts out the install
  // even though both run in one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunningBuildsFn none([] { return std::vector<std::string>{}; });
  InstallRequest request;
  request.engines_dir = f.engines;
  request.source = f.source;
  request.build = BuildRef{"abcdef0123456789", 7};
  request.running = &none;
  request.lock_wait = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto timed_out = engine::install::install(request);
  // The install must wait out the whole time it was given before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(timed_out.lines, std::vector<std::string>{"engine.install outcome=failed err=timed out reason=lock"});
  // Without the lock the shipped binary is started directly from where it lies.
  EXPECT_EQ(timed_out.binary, f.source);

  // Released while waiting: the install goes on shortly after.
  request.lock_wait = std::chrono::seconds(10);
  // Closing the only descriptor of that open file drops the lock, and the waiting install can take
  // it well within its ten seconds.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  const auto proceeded = engine::install::install(request);
  release.join();
  EXPECT_EQ(proceeded.lines.front(), "engine.install outcome=installed build=7 previous=none reason=missing");
}

// Two processes install the same build at once: one installs, the other finds it equal.
TEST(EngineInstall, TwoRacingProcesses) {
  InstallFixture f;
  // Works as a starting gate: each child blocks in read() until every copy of the write end is
  // closed, so neither starts before both have been forked.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      // Nothing is ever written to the pipe; the read returns at end of file and c stays unused.
      char c;
      (void)::read(gate[0], &c, 1);
      const auto outcome = f.run(7, "abcdef0123456789");
      std::string report = outcome.binary.string() + "\n";
      for (const auto& line : outcome.lines) report += line + "\n";
      // The child reports through a file because its memory is separate from the parent's. It then
      // leaves by _exit(), so it runs no destructors for the fixture that the parent still uses.
      spill(f.dir.path() / ("racer-" + std::to_string(i)), report);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Both reports are complete only once the children have ended, so the parent waits before
  // reading them.
  for (const pid_t pid : pids) ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  const std::string a = slurp(f.dir.path() / "racer-0");
  const std::string b = slurp(f.dir.path() / "racer-1");
  const std::string built = (f.bin / "vantory-engine-7-abcdef01").string() + "\n";
  EXPECT_TRUE(a.starts_with(built)) << a;
  EXPECT_TRUE(b.starts_with(built)) << b;
  const std::string installed = "engine.install outcome=installed build=7 previous=none reason=missing\n";
  const std::string kept = "engine.install outcome=kept reason=equal build=7 app=7\n";
  // Either process may get the lock first. The second finds the record written by the first with
  // the same id and keeps it, and both name the same binary.
  EXPECT_TRUE((a.ends_with(installed) && b.ends_with(kept)) || (a.ends_with(kept) && b.ends_with(installed)))
      << a << b;
  EXPECT_EQ(slurp(f.bin / "vantory-engine-7-abcdef01"), slurp(f.source));
}

TEST(EngineInstall, BundleLookups) {
  testing_support::TempDir dir;
  const fs::path exe = dir.path() / "Vantory.app" / "Contents" / "MacOS" / "vantory";
  fs::create_directories(exe.parent_path());
  // The lookup works on the names in the path alone; vantory itself is never created.
  EXPECT_EQ(corrald_client::app_bundle_path_of(exe), dir.path() / "Vantory.app");
  EXPECT_FALSE(corrald_client::app_bundle_path_of(dir.path() / "bin" / "vantory"));
  EXPECT_FALSE(corrald_client::bundle_engine_binary_of(exe));
  fs::create_directories(exe.parent_path().parent_path() / "Resources");
  spill(exe.parent_path().parent_path() / "Resources" / "vantory-engine", "r");
  EXPECT_EQ(corrald_client::bundle_engine_binary_of(exe), exe.parent_path().parent_path() / "Resources" / "vantory-engine");
  // The engine under Resources is still there, so this shows that the one beside the executable
  // comes first.
  spill(exe.parent_path() / "vantory-engine", "m");
  EXPECT_EQ(corrald_client::bundle_engine_binary_of(exe), exe.parent_path() / "vantory-engine");
}

TEST(EngineInstall, BuildIdCacheFollowsChanges) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "engine";
  spill(path, "one");
  const auto first = corrald_client::engine_build_id_cached(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(corrald_client::engine_build_id_cached(path), first);
  // The new text is one byte longer, so the stamp differs by size even if both writes get the same
  // modification time.
  spill(path, "two!");
  EXPECT_NE(corrald_client::engine_build_id_cached(path), first);
  // A file that cannot be examined has no stamp, so the answer is empty and nothing is hashed.
  EXPECT_FALSE(corrald_client::engine_build_id_cached(dir.path() / "missing"));
}

}  // namespace

}  // namespace engine_install_install_test
