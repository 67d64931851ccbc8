/*
 * Exercises load_or_create_identity and startup_identity on real files in temporary directories,
 * comparing the returned identity, the bytes on disk and the captured log lines. Leftovers are
 * found by listing names: the prefix ".engine.json" matches both the temporary and the hidden
 * names used while publishing and setting aside. The last two tests go through race, which forks
 * processes and releases them together, since the agreement to be shown is one between processes.
 */
#include "engine/identity/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
using identity::EngineIdentity;

using testing_support::LogCapture;

// An unrelated pair comes first, so the flag has to be found beyond the start of the list.
std::vector<std::string> args_for(const fs::path& dir) { return {"--port", "0", "--engine-dir", dir.string()}; }

// Names in `dir` that start with `prefix`.
std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  // The iteration order is unspecified, so callers look at the count or at a sole entry.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Pins the key order and the compact form as well as the UUID's version digit 4 and variant digit
// 8, 9, a or b. Used with regex_match, which must cover the whole text, so even a trailing space
// would fail.
const std::regex kFileShape(
    R"re(\{"schemaVersion":1,"engineId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)re"
    R"re("generation":"2","family":"(channels|dev)","createdAt":\d+\})re");

TEST(Identity, CreatedThenLoadedWithTheSameIdPrivateFileAndLogLines) {
  testing_support::TempDir tmp;
  // None of these three levels exists yet, so the call has to create the parents too.
  const fs::path dir = tmp.path() / "root" / "engines" / "channels";
  LogCapture log;
  // With an empty mask no permission bit is removed by the system, so the mode checked below is
  // the one the code set itself. The mask belongs to the whole process and is restored before the
  // first assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto first = identity::startup_identity(args_for(dir), std::nullopt);
  ::umask(old_mask);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, EngineIdentity::Outcome::created);
  EXPECT_EQ(first->family, "channels");

  const std::string text = slurp(dir / "engine.json");
  EXPECT_TRUE(std::regex_match(text, kFileShape)) << text;
  EXPECT_NE(text.find(first->engine_id), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "engine.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, identity::kFileMode);
  EXPECT_TRUE(names_with(dir, ".engine.json").empty()) << "temporary file left behind";

  // Same directory again, now with a flavour given: the stored file must win over making a new
  // identity.
  auto second = identity::startup_identity(args_for(dir), std::optional<std::string>("stable"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, EngineIdentity::Outcome::loaded);
  EXPECT_EQ(second->engine_id, first->engine_id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(slurp(dir / "engine.json"), text) << "a valid file is never rewritten";

  // One line per call, in call order. Both share the same tail because the second takes id,
  // generation and family from the file.
  ASSERT_EQ(log.lines().size(), 2u);
  const std::string tail = " engine=" + first->engine_id.substr(0, 8) + " generation=2 family=channels";
  EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(R"(\[vantory\] \S+ INFO corrald\.engine_identity .*)")));
  EXPECT_TRUE(log.lines()[0].ends_with("corrald.engine_identity outcome=created" + tail)) << log.lines()[0];
  EXPECT_TRUE(log.lines()[1].ends_with("corrald.engine_identity outcome=loaded" + tail)) << log.lines()[1];
}

TEST(Identity, DamagedFileIsKeptAsideAndReplaced) {
  struct Case {
    const char* content;
    const char* reason;
  };
  // The first four are no complete JSON object; "[]" parses but is an array. The others are
  // objects with one flaw each: a numeric generation, an unknown family, capitals in the UUID, a
  // fractional time, a negative version and a missing version.
  const Case cases[] = {
      {"[]", "unreadable"},
      {"hello", "unreadable"},
      {"", "unreadable"},
      {"{\"schemaVersion\":1,", "unreadable"},
      {R"({"schemaVersion":1,"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":2,"family":"dev","createdAt":1})",
       "invalid"},
      {R"({"schemaVersion":1,"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":"2","family":"stable","createdAt":1})",
       "invalid"},
      {R"({"schemaVersion":1,"engineId":"0123ABCD-0000-4000-8000-00000000ABCD","generation":"2","family":"dev","createdAt":1})",
       "invalid"},
      {R"({"schemaVersion":1,"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":"2","family":"dev","createdAt":1.5})",
       "invalid"},
      {R"({"schemaVersion":-1,"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":"2","family":"dev","createdAt":1})",
       "invalid"},
      {R"({"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":"2","family":"dev","createdAt":1})", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing_support::TempDir tmp;
    // Without a flavour the family comes from this name, hence the "dev" expected below.
    const fs::path dir = tmp.path() / "engines" / "dev-7000";
    fs::create_directories(dir);
    spill(dir / "engine.json", c.content);

    LogCapture log;
    auto id = identity::startup_identity(args_for(dir), std::nullopt);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->outcome, EngineIdentity::Outcome::reset);
    EXPECT_EQ(identity::reason_name(id->reset_reason), c.reason);
    EXPECT_EQ(id->family, "dev");
    EXPECT_EQ(id->kept.parent_path(), dir);
    // No "-N" ending is allowed: in a fresh directory the first name tried is free.
    EXPECT_TRUE(std::regex_match(id->kept.filename().string(), std::regex(R"(engine\.json\.corrupt-\d+)")))
        << id->kept;
    EXPECT_EQ(slurp(id->kept), c.content) << "the damaged bytes are kept as they were";
    EXPECT_TRUE(std::regex_match(slurp(dir / "engine.json"), kFileShape));
    EXPECT_TRUE(names_with(dir, ".engine.json").empty());

    // A reset is reported by this one warning, with no additional line for the new file.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].ends_with(std::string(" WARN corrald.engine_identity outcome=reset reason=") +
                                         c.reason + " engine=" + id->engine_id.substr(0, 8) +
                                         " kept=" + id->kept.string()))
        << log.lines()[0];
  }
}

// Shows what judge lets through: a version other than 1, a negative time and unknown keys.
TEST(Identity, OtherSchemaVersionAndExtraKeysLoadUnchanged) {
  testing_support::TempDir tmp;
  const std::string text =
      R"({"schemaVersion":7,"engineId":"0123abcd-0000-4000-8000-00000000abcd","generation":"2","family":"dev",)"
      R"("createdAt":-5,"note":{"a":[1,2]},"zeta":true})";
  spill(tmp.path() / "engine.json", text);
  // The family passed in differs from the stored "dev", so the result reveals which of them is
  // used.
  auto id = identity::load_or_create_identity(tmp.path(), engine::EngineFamily::channels());
  ASSERT_TRUE(id) << kit::describe(id.error());
  EXPECT_EQ(id->outcome, EngineIdentity::Outcome::loaded);
  EXPECT_EQ(id->schema_version, 7u);
  EXPECT_EQ(id->engine_id, "0123abcd-0000-4000-8000-00000000abcd");
  EXPECT_EQ(id->family, "dev") << "the stored family is not compared with the computed one";
  EXPECT_EQ(id->created_at, -5);
  ASSERT_EQ(id->extra.size(), 2u);
  // "note" precedes "zeta" in the text, and the extra keys keep that order.
  EXPECT_EQ(id->extra.begin()->key(), "note");
  EXPECT_TRUE(id->extra.at("zeta").as_bool());
  EXPECT_EQ(slurp(tmp.path() / "engine.json"), text);
}

TEST(Identity, KeptCopyNeverReplacesAnEarlierOne) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  spill(dir / "engine.json", "new damage");
  // Occupy the plain kept name for every millisecond the call may take.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The call reads the clock itself, so its T is not known beforehand. Names for three seconds
  // from now on are occupied; the writing of these files and the call must both fall within that
  // span. If T is now + 40, that plain name is taken and "-1" is the first free one.
  for (long long t = now; t < now + 3000; ++t) spill(dir / ("engine.json.corrupt-" + std::to_string(t)), "old");

  auto id = identity::load_or_create_identity(dir, engine::EngineFamily::channels());
  ASSERT_TRUE(id) << kit::describe(id.error());
  ASSERT_EQ(id->outcome, EngineIdentity::Outcome::reset);
  EXPECT_TRUE(std::regex_match(id->kept.filename().string(), std::regex(R"(engine\.json\.corrupt-\d+-1)")))
      << id->kept;
  EXPECT_EQ(slurp(id->kept), "new damage");
  fs::path plain = id->kept;
  // Cuts the two characters "-1": engine.json.corrupt-5000-1 becomes engine.json.corrupt-5000, the
  // earlier copy that must still hold its old bytes.
  plain.replace_filename(id->kept.filename().string().substr(0, id->kept.filename().string().size() - 2));
  EXPECT_EQ(slurp(plain), "old");
}

TEST(Identity, FamilyChoiceAndStartupFailures) {
  testing_support::TempDir tmp;
  {
    SCOPED_TRACE("flavour wins over the directory name");
    LogCapture log;
    // The directory alone would give "dev"; the flavour gives "channels" in spite of the spaces
    // around it.
    auto id = identity::startup_identity(args_for(tmp.path() / "dev-7000"), std::optional<std::string>(" nightly "));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->family, "channels");
  }
  {
    SCOPED_TRACE("no family at all");
    LogCapture log;
    // This name denotes no family and no flavour is given, so the call ends before create_dirs.
    const fs::path dir = tmp.path() / "engines";
    EXPECT_FALSE(identity::startup_identity(args_for(dir), std::nullopt));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].ends_with(" ERROR corrald.engine_identity outcome=failed err=unknownFamily"));
    EXPECT_FALSE(fs::exists(dir)) << "no file is touched";
  }
  {
    SCOPED_TRACE("no engine directory: nothing, silently");
    LogCapture log;
    EXPECT_FALSE(identity::startup_identity(std::vector<std::string>{"--port", "0"}, std::nullopt));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    SCOPED_TRACE("the engine directory cannot be created");
    // A regular file as parent makes create_directories fail, whatever rights the test runs with.
    spill(tmp.path() / "blocker", "x");
    LogCapture log;
    EXPECT_FALSE(identity::startup_identity(args_for(tmp.path() / "blocker" / "channels"), std::nullopt));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(std::regex_search(log.lines()[0],
                                  std::regex(R"( ERROR corrald\.engine_identity outcome=failed err=[A-Za-z]+$)")))
        << log.lines()[0];
    // The kind has to be a specific one, not the catch-all.
    EXPECT_EQ(log.lines()[0].find("err=Other"), std::string::npos) << log.lines()[0];
  }
  {
    SCOPED_TRACE("engine.json that cannot be read is left alone: a directory");
    const fs::path dir = tmp.path() / "channels";
    // Makes engine.json itself a directory, which opens without error and is refused by the type
    // check after it.
    fs::create_directories(dir / "engine.json");
    auto id = identity::load_or_create_identity(dir, engine::EngineFamily::channels());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, kit::IoKind::IsADirectory);
    EXPECT_TRUE(fs::is_directory(dir / "engine.json"));
    EXPECT_TRUE(names_with(dir, "engine.json.corrupt").empty());
  }
  {
    SCOPED_TRACE("engine.json that cannot be read is left alone: a FIFO, without blocking");
    const fs::path dir = tmp.path() / "fifo";
    fs::create_directories(dir);
    // No process has the writing end open, so a plain open for reading would wait for one and hang
    // the test.
    ASSERT_EQ(::mkfifo((dir / "engine.json").c_str(), 0600), 0);
    auto id = identity::load_or_create_identity(dir, engine::EngineFamily::channels());
    ASSERT_FALSE(id);
    EXPECT_TRUE(fs::is_fifo(dir / "engine.json"));
    EXPECT_TRUE(names_with(dir, "engine.json.corrupt").empty());
  }
}

// Runs `racers` processes that call load_or_create_identity on `dir` at the
// same moment; gives each one's "<engine id> <outcome>".
std::vector<std::string> race(const fs::path& dir, int racers) {
  // A starting gate: nothing is ever written to this pipe. The children block in read until the
  // last writing end is closed, and then all see end of file together.
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < racers; ++i) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    // The child closes its own copy of the gate's writing end first; while it held that, end of
    // file could not arrive. It leaves through _exit, so it does not go on into the rest of the
    // test program.
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char byte;
      (void)::read(go[0], &byte, 1);  // returns when the parent closes its end
      auto id = identity::load_or_create_identity(dir, engine::EngineFamily::channels());
      // Success gives "<id> created" or another outcome name; failure gives "error" and a
      // description, so the first word then is no id.
      const std::string line =
          id ? id->engine_id + " " + std::string(identity::outcome_name(id->outcome)) : "error " + kit::describe(id.error());
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its writing end by now, so reading this pipe ends when the child
    // exits.
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  // The gate is open from here on. Results are collected in the order of forking, not of
  // finishing.
  std::vector<std::string> results;
  for (auto [pid, fd] : children) {
    std::string line;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that died before writing leaves an empty line, which has no space and so fails the
    // check in the six-process test.
    results.push_back(line);
  }
  return results;
}

TEST(Identity, ProcessesStartingTogetherAgreeOnOneIdentity) {
  // Which process wins varies with timing, so repeating gives different interleavings a chance.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path() / "channels";
    const auto results = race(dir, 6);
    ASSERT_EQ(results.size(), 6u);
    // Equal ids collapse in the set, so agreement shows as size 1. One failing child would add the
    // word "error" as a second entry.
    std::set<std::string> ids;
    int created = 0;
    for (const std::string& r : results) {
      ASSERT_NE(r.find(' '), std::string::npos) << r;
      ids.insert(r.substr(0, r.find(' ')));
      if (r.ends_with(" created")) ++created;
    }
    EXPECT_EQ(ids.size(), 1u);
    // Only one link() to engine.json can succeed; the other five must have loaded that file.
    EXPECT_EQ(created, 1);
    EXPECT_NE(slurp(dir / "engine.json").find(*ids.begin()), std::string::npos);
    // Those that lost the publish must have removed their temporary files.
    EXPECT_TRUE(names_with(dir, ".engine.json").empty());
  }
}

TEST(Identity, TwoProcessesFindingADamagedFileAgreeAndKeepItOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testing_support::TempDir tmp;
    const fs::path dir = tmp.path();
    spill(dir / "engine.json", "garbage");
    const auto results = race(dir, 2);
    ASSERT_EQ(results.size(), 2u);
    const std::string a = results[0].substr(0, results[0].find(' '));
    const std::string b = results[1].substr(0, results[1].find(' '));
    // Only the ids are compared, as the outcomes may differ: one process may report reset while
    // the other reports created or loaded.
    EXPECT_EQ(a, b) << results[0] << " / " << results[1];
    EXPECT_NE(slurp(dir / "engine.json").find(a), std::string::npos);
    const auto kept = names_with(dir, "engine.json.corrupt-");
    // A single rename can take the damaged file away. The other process finds the name gone or
    // meets the new file, and must leave no second copy.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(dir / kept[0]), "garbage");
    EXPECT_TRUE(names_with(dir, ".engine.json").empty());
  }
}

}  // namespace
