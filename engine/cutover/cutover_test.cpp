#include "engine/cutover/cutover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cutover/stamps.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace store::cutover {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
constexpr std::string_view kOtherEngine = "99999999-0000-4000-8000-00000000beef";
constexpr std::uint64_t kAt = 1700000000000;

// Two projects, three agents (one remote), a task and a host.
constexpr std::string_view kWorkspace = R"({
  "schemaVersion": 1,
  "projects": [
    {"id": "p1", "path": "/w/one", "name": "One",
     "agents": [{"id": "a1", "order": 2}, {"id": "a2", "order": 1, "hostId": "h1"}]},
    {"id": "p2", "path": "/w/two", "agents": [{"id": "a3", "createdAt": 5}]}
  ],
  "tasks": [{"id": "t1"}],
  "hosts": [{"id": "h1"}]
})";

std::string cut_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void cut_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file name in `dir`, sorted; empty when there is no such directory.
std::vector<std::string> cut_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}


StoreDoc cut_store_doc(const fs::path& engine_dir) {
  auto read = read_store_file(engine_dir / "store" / "store.json");
  if (!read) ADD_FAILURE() << "store.json: " << read.error();
  return read ? std::move(read->doc) : StoreDoc{};
}

// Keeps the engine log lines written while it lives.
class CutLog : public enginelog::LineSink {
 public:
  CutLog() { previous_ = enginelog::install(std::shared_ptr<LineSink>(this, [](LineSink*) {})); }
  ~CutLog() override { enginelog::install(previous_); }
  bool write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return true;
  }
  // The cut-over's own outcome lines, from " corrald." on.
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // The migration's own line has no step.
      if (line.find("store_migrate mode=cutover outcome=") == std::string::npos || line.find(" step=") == std::string::npos)
        continue;
      const std::size_t at = line.find(" INFO ") != std::string::npos ? line.find(" INFO ") : line.find(" ERROR ");
      std::string rest = line.substr(at + 1);
      rest.erase(rest.rfind(" took_ms="));  // the time varies
      out.push_back(rest);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<LineSink> previous_;
};

class CutoverTest : public ::testing::Test {
 public:
  fs::path engine_dir() const { return root_.path() / "engine"; }
  fs::path workspace() const { return root_.path() / "app" / "agents.json"; }
  fs::path backups() const { return engine_dir() / "store-backups"; }

  std::expected<CutoverReport, CutoverError> cut(std::uint64_t at = kAt, const StopHook& stop = never_stop,
                                                 const migrate::GitIdentities& ids = {}) {
    return run(*handle_, workspace(), ids, at, stop);
  }
  static StopHook stop_after(unsigned index) {
    return [index](unsigned step) { return step == index; };
  }
  // A fresh handle, as a restarted engine has.
  void restart() { handle_ = open_handle(engine_dir(), std::string(kEngine)); }
  std::vector<std::string> backup_files() const { return cut_names(backups()); }

  // A finished cut-over: the backup holds the original, the file carries one
  // stamp naming it, the store holds the migrated document, sealed.
  void expect_finished(std::string_view original, std::uint64_t stamp_at) {
    const std::vector<std::string> files = backup_files();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_EQ(cut_read(backups() / files[0]), original);
    const std::string bytes = cut_read(workspace());
    EXPECT_EQ(read_stamp(bytes), (CutoverStamp{std::string(kEngine), files[0], stamp_at}));
    EXPECT_EQ(bytes, *stamp(original, kEngine, stamp_at, files[0]));
    const StoreDoc doc = cut_store_doc(engine_dir());
    ASSERT_TRUE(doc.migrated_from.is_object());
    EXPECT_FALSE(doc.migrated_from.get_object().contains("sealed"));
    EXPECT_EQ(doc.migrated_from.get_object().at("backup"), json::Value(files[0]));
    EXPECT_EQ(doc.threads.size(), 3u);
    EXPECT_EQ(doc.catalog.projects.size(), 2u);
    EXPECT_EQ(doc.engine_id, kEngine);
  }

  testing_support::TempDir root_{"cutover-test"};
  std::shared_ptr<Handle> handle_ = open_handle(engine_dir(), std::string(kEngine));
  CutLog log_;
};

// ---- The state table ------------------------------------------------------------

TEST_F(CutoverTest, EveryRowOfTheStateTable) {
  using Outcome = std::expected<CutoverReport, CutoverError>;
  struct Row {
    std::string name;
    std::function<void(CutoverTest&)> setup;  // leaves the workspace file and the store in the row's state
    std::function<bool(const Outcome&)> want;
    std::uint64_t revision = 0;  // for a success
    std::string log;
    std::size_t backups = 1;
  };
  const auto success = [](bool resumed) {
    return [resumed](const Outcome& o) { return o && o->resumed == resumed; };
  };
  const auto error = [](CutoverError e) { return [e](const Outcome& o) { return !o && o.error() == e; }; };
  const auto plain = [](CutoverTest& t) { cut_write(t.workspace(), kWorkspace); };
  const auto stamped_with = [](std::string_view engine, std::string backup) {
    return [engine, backup](CutoverTest& t) {
      cut_write(t.backups() / "premigration-1.json", kWorkspace);
      cut_write(t.workspace(), *stamp(kWorkspace, engine, 1, backup));
    };
  };
  const auto settings_field = [](CutoverTest& t) {
    const json::Value op = boost::json::parse(R"({"op":"catalogSet","kind":"settings","id":"","field":"f","value":1})");
    ASSERT_TRUE(std::holds_alternative<Applied>(t.handle_->apply(std::nullopt, std::span(&op, 1))));
  };
  const Row rows[] = {
      {"unstamped, empty store", plain, success(false), 1, "INFO corrald.store_migrate mode=cutover outcome=ok step=f reason=- projects=2 threads=3"},
      {"unstamped, identical backup already kept",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         cut_write(t.backups() / "premigration-5.json", kWorkspace);
       },
       success(true), 1, "INFO corrald.store_migrate mode=cutover outcome=resumed step=f reason=- projects=2 threads=3"},
      {"unstamped, unsealed store",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         ASSERT_FALSE(t.cut(kAt, stop_after(2)));
         t.restart();
       },
       success(true), 1, "INFO corrald.store_migrate mode=cutover outcome=resumed step=f reason=- projects=2 threads=3"},
      {"unstamped, sealed store",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         ASSERT_TRUE(t.cut());
         cut_write(t.workspace(), kWorkspace);
       },
       error({AlreadyMigrated{}}), 0, "INFO corrald.store_migrate mode=cutover outcome=alreadyMigrated step=- reason=-"},
      {"unstamped, store holds data",
       [&](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         settings_field(t);
       },
       error({Refused{Step::c, "storeNotEmpty"}}), 0, "ERROR corrald.store_migrate mode=cutover outcome=refused step=c reason=storeNotEmpty"},
      {"stamped here, unsealed store",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         ASSERT_FALSE(t.cut(kAt, stop_after(3)));
       },
       success(true), 1, "INFO corrald.store_migrate mode=cutover outcome=resumed step=f reason=- projects=2 threads=3"},
      {"stamped here, empty store", stamped_with(kEngine, "premigration-1.json"), success(true), 1,
       "INFO corrald.store_migrate mode=cutover outcome=resumed step=f reason=- projects=2 threads=3"},
      {"stamped here, sealed store",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         ASSERT_TRUE(t.cut());
       },
       error({AlreadyMigrated{}}), 0, "INFO corrald.store_migrate mode=cutover outcome=alreadyMigrated step=- reason=-"},
      {"stamped for another engine", stamped_with(kOtherEngine, "premigration-1.json"),
       error({Refused{Step::a, "engineMismatch"}}), 0, "ERROR corrald.store_migrate mode=cutover outcome=refused step=a reason=engineMismatch"},
      {"stamped, backup deleted",
       [](CutoverTest& t) {
         cut_write(t.workspace(), *stamp(kWorkspace, kEngine, 1, "premigration-9.json"));
       },
       error({Refused{Step::a, "backupMissing"}}), 0, "ERROR corrald.store_migrate mode=cutover outcome=refused step=a reason=backupMissing", 0},
      {"stamped, backup name with a slash", stamped_with(kEngine, "premigration-1.json/../premigration-1.json"),
       error({Refused{Step::a, "backupMissing"}}), 0, "ERROR corrald.store_migrate mode=cutover outcome=refused step=a reason=backupMissing"},
      {"stamped, backup name of another kind", stamped_with(kEngine, "store.json"),
       error({Refused{Step::a, "backupMissing"}}), 0, "ERROR corrald.store_migrate mode=cutover outcome=refused step=a reason=backupMissing"},
      {"stamped, no backup name", stamped_with(kEngine, ""), error({Refused{Step::a, "backupMissing"}}), 0,
       "ERROR corrald.store_migrate mode=cutover outcome=refused step=a reason=backupMissing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_.path() / "engine");
    fs::remove_all(root_.path() / "app");
    restart();
    row.setup(*this);
    const std::string before = cut_read(workspace());
    const auto revision_of_file = [&]() -> std::optional<std::uint64_t> {
      auto read = read_store_file(engine_dir() / "store" / "store.json");
      if (!read) return std::nullopt;
      return read->doc.revision;
    };
    const std::optional<std::uint64_t> revision_before = revision_of_file();
    log_.clear();

    const Outcome got = cut(kAt + 10);
    EXPECT_TRUE(row.want(got)) << (got ? "success" : std::string(reason_of(got.error())));
    EXPECT_THAT(log_.outcomes(), ::testing::ElementsAre(row.log));
    EXPECT_EQ(backup_files().size(), row.backups) << ::testing::PrintToString(backup_files());
    if (got) {
      EXPECT_EQ(got->revision, row.revision);
      EXPECT_EQ(got->counts, (migrate::MigrateCounts{2, 3, 2, 1, 1, 1, 0}));
      EXPECT_EQ(got->backup, backup_files().front());
      const std::optional<CutoverStamp> kept = read_stamp(cut_read(workspace()));
      ASSERT_TRUE(kept);
      expect_finished(kWorkspace, kept->at);
      EXPECT_EQ(handle_->current_revision(), row.revision);
    } else {
      // A refusal writes nothing into the file or the store.
      EXPECT_EQ(cut_read(workspace()), before);
      EXPECT_EQ(revision_of_file(), revision_before);
    }
  }
}

TEST_F(CutoverTest, RefusalsAndFailuresOfEachStep) {
  struct Row {
    std::string name;
    std::function<void(CutoverTest&)> setup;
    CutoverError want;
  };
  const Row rows[] = {
      {"no workspace file", [](CutoverTest&) {}, {Refused{Step::a, "noWorkspaceFile"}}},
      {"no folder for its lock", [](CutoverTest& t) { fs::remove_all(t.workspace().parent_path()); },
       {Failed{Step::a, "workspaceLock"}}},
      {"a directory at the path", [](CutoverTest& t) { fs::create_directories(t.workspace()); },
       {Failed{Step::a, "workspaceUnreadable"}}},
      {"backups directory is a file",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         cut_write(t.backups(), "x");
       },
       {Failed{Step::b, "backupUnwritable"}}},
      {"all 1000 backup names taken",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         cut_write(t.backups() / fmt::format("premigration-{}.json", kAt), "other");
         for (int n = 1; n < 1000; ++n) cut_write(t.backups() / fmt::format("premigration-{}-{}.json", kAt, n), "other");
       },
       {Failed{Step::b, "backupUnwritable"}}},
      {"not a version-1 file", [](CutoverTest& t) { cut_write(t.workspace(), "[1,2]"); },
       {Refused{Step::c, "unparseable"}}},
      {"store of a newer schema",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         StoreDoc doc = StoreDoc::empty(kEngine);
         doc.schema_version = 2;
         fs::create_directories(t.engine_dir() / "store");
         ASSERT_TRUE(encode_store_file(t.engine_dir() / "store", t.engine_dir() / "store" / "store.json", doc, {}));
       },
       {Refused{Step::c, "newerSchema"}}},
      {"store directory is a file",
       [](CutoverTest& t) {
         cut_write(t.workspace(), kWorkspace);
         cut_write(t.engine_dir() / "store", "x");
       },
       {Failed{Step::c, "storeIo"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_.path() / "engine");
    fs::remove_all(root_.path() / "app");
    fs::create_directories(workspace().parent_path());
    restart();
    row.setup(*this);
    const auto got = cut();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want) << reason_of(got.error());
  }
}

// ---- Stops and resumption -----------------------------------------------------------

TEST_F(CutoverTest, AStoppedRunIsFinishedByTheNextWithOneBackupAndOneStamp) {
  for (unsigned index = 0; index <= 4; ++index) {
    SCOPED_TRACE(fmt::format("stopped after step {}", "abcde"[index]));
    fs::remove_all(root_.path() / "engine");
    cut_write(workspace(), kWorkspace);
    restart();
    log_.clear();

    const auto stopped = cut(kAt, stop_after(index));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), (CutoverError{Crashed{static_cast<Step>(index)}}));
    EXPECT_THAT(log_.outcomes(),
                ::testing::ElementsAre(fmt::format(
                    "ERROR corrald.store_migrate mode=cutover outcome=failed step={} reason=crashed", "abcde"[index])));

    // Another engine process, later: its own time must not show in the result.
    restart();
    const auto again = cut(kAt + 5000);
    if (index == 4) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), (CutoverError{AlreadyMigrated{}}));
      expect_finished(kWorkspace, kAt);
      continue;
    }
    ASSERT_TRUE(again) << reason_of(again.error());
    EXPECT_EQ(again->revision, 1u);
    EXPECT_EQ(again->resumed, index >= 1);  // after a: nothing was left to resume
    EXPECT_EQ(again->backup, index == 0 ? fmt::format("premigration-{}.json", kAt + 5000)
                                        : fmt::format("premigration-{}.json", kAt));
    // The stamp is dated by the run that wrote it.
    expect_finished(kWorkspace, index <= 2 ? kAt + 5000 : kAt);
    const auto third = cut(kAt + 9000);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), (CutoverError{AlreadyMigrated{}}));
  }
}

// Step e seals a copy and holds it only once written: a failed seal leaves
// the held document as store.json has it, still unsealed, and the next run
// finishes the cut-over.
TEST_F(CutoverTest, AFailedSealLeavesMemoryAsTheFileIs) {
  cut_write(workspace(), kWorkspace);
  std::vector<fs::path> planted;
  const auto block_writes = [&](unsigned step) {
    if (step != 3) return false;
    // Every temporary name the store's next write would try is taken.
    const std::uint64_t next = next_temp_counter();
    for (std::uint64_t n = next; n < next + 64; ++n) {
      planted.push_back(engine_dir() / "store" / fmt::format(".store.json.tmp-{}-{}", ::getpid(), n));
      cut_write(planted.back(), "");
    }
    return false;
  };
  const auto failed = cut(kAt, block_writes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CutoverError{Failed{Step::e, "storeIo"}}));

  auto held = handle_->snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->store, doc_to_value(cut_store_doc(engine_dir())));
  EXPECT_TRUE(is_unsealed(held->store.at("migratedFrom")));

  for (const fs::path& p : planted) fs::remove(p);
  const auto again = cut(kAt + 1);
  ASSERT_TRUE(again) << reason_of(again.error());
  EXPECT_TRUE(again->resumed);
  expect_finished(kWorkspace, kAt);
  held = handle_->snapshot();
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->store.at("migratedFrom").get_object().contains("sealed"));
}

// ---- Backups, leftovers, identities ----------------------------------------------------

TEST_F(CutoverTest, BackupsOfTheSameTimeGetNumberedNames) {
  // A store holding data stops every run after its backup.
  const json::Value op = boost::json::parse(R"({"op":"catalogSet","kind":"settings","id":"","field":"f","value":1})");
  ASSERT_TRUE(std::holds_alternative<Applied>(handle_->apply(std::nullopt, std::span(&op, 1))));
  cut_write(workspace(), kWorkspace);
  ASSERT_FALSE(cut(kAt));
  cut_write(workspace(), std::string(kWorkspace) + " ");
  ASSERT_FALSE(cut(kAt));
  // Identical bytes reuse the newest identical backup rather than add one.
  ASSERT_FALSE(cut(kAt));
  EXPECT_THAT(backup_files(), ::testing::ElementsAre(fmt::format("premigration-{}-1.json", kAt),
                                                     fmt::format("premigration-{}.json", kAt)));
  EXPECT_EQ(cut_read(backups() / fmt::format("premigration-{}-1.json", kAt)), std::string(kWorkspace) + " ");
  EXPECT_EQ(fs::status(backups()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(backups() / fmt::format("premigration-{}.json", kAt)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CutoverBackupNames, KeepsOnlyPlainBackupNames) {
  testing_support::TempDir dir;
  const fs::path backups = dir.path() / "store-backups";
  for (const char* name : {"premigration-3.json", "premigration-3.json.bak", ".premigration-3.json",
                           "premigration-1700000000000-2.json", "Premigration-3.json", "premigration-3.JSON",
                           "store.json", ".premigration.publish-tmp-1-0"}) {
    cut_write(backups / name, "{}");
  }
  EXPECT_THAT(backup_names(dir.path()),
              ::testing::ElementsAre("premigration-1700000000000-2.json", "premigration-3.json"));
  EXPECT_TRUE(backup_names(dir.path() / "nowhere").empty());
}

TEST_F(CutoverTest, LeftoversOfKilledWritesAreRemovedUnderTheLock) {
  cut_write(workspace(), kWorkspace);
  const fs::path app = workspace().parent_path();
  const std::vector<fs::path> leftovers = {
      backups() / ".premigration.publish-tmp-77-0",    // a backup being published
      app / ".agents.json.publish-tmp-77-3",           // a stamped copy being published
      app / ".agents.json.store-tmp-77-1",             // the stamp's rewrite
      engine_dir() / ".store.json.tmp-77-2",           // the hold's write
  };
  for (const fs::path& p : leftovers) cut_write(p, "torn");
  const std::vector<fs::path> kept = {app / ".other.json.store-tmp-77-1", engine_dir() / "notes.txt"};
  for (const fs::path& p : kept) cut_write(p, "mine");

  ASSERT_TRUE(cut());
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  expect_finished(kWorkspace, kAt);
}

// Identities come keyed by project path; each project gets the one under its
// exact path, also on the resumed route and from a stamped file's backup.
TEST_F(CutoverTest, ProjectsGetTheIdentityOfTheirExactPath) {
  const migrate::GitIdentities ids = {
      {"/w/one", protocol::GitIdentity{"git@example.org:one.git", "abc123"}},
      {"/w/two/", protocol::GitIdentity{"git@example.org:two.git", std::nullopt}},  // not p2's exact path
      {"p2", protocol::GitIdentity{"git@example.org:id.git", std::nullopt}},       // an id is no path
  };
  for (unsigned stop : {9u, 2u, 3u}) {
    SCOPED_TRACE(stop);
    fs::remove_all(engine_dir());
    cut_write(workspace(), kWorkspace);
    restart();
    if (stop != 9) {
      ASSERT_FALSE(cut(kAt, stop_after(stop), ids));
      restart();
    }
    ASSERT_TRUE(cut(kAt, never_stop, ids));
    const StoreDoc doc = cut_store_doc(engine_dir());
    const auto& one = doc.catalog.projects.at("p1").fields;
    ASSERT_TRUE(one.contains("gitIdentity"));
    EXPECT_EQ(one.at("gitIdentity").value,
              boost::json::parse(R"({"originUrl":"git@example.org:one.git","rootCommit":"abc123"})"));
    EXPECT_FALSE(doc.catalog.projects.at("p2").fields.contains("gitIdentity"));
  }
}

TEST_F(CutoverTest, PreservedMembersOfAnEmptyStoreAreCarriedOver) {
  StoreDoc doc = StoreDoc::empty(kEngine);
  doc.extra.emplace("keepMe", json::Value(7));
  fs::create_directories(engine_dir() / "store");
  ASSERT_TRUE(encode_store_file(engine_dir() / "store", engine_dir() / "store" / "store.json", doc, {}));
  cut_write(workspace(), kWorkspace);
  ASSERT_TRUE(cut());
  EXPECT_EQ(cut_store_doc(engine_dir()).extra.at("keepMe"), json::Value(7));
}

// The application lists an agent list newest first and keeps the file's order
// among agents made in the same second ("createdAt" has whole seconds). After
// the cut-over the store's order keys list every project's agents the same
// way, whatever their ids.
TEST_F(CutoverTest, AgentsOfTheSameSecondKeepTheirOrderOfTheFile) {
  std::mt19937_64 random(7);
  const auto uuid = [&] {
    const std::uint64_t hi = random();
    const std::uint64_t lo = random();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFF,
                       lo >> 52, lo & 0xFFFFFFFFFFFF);
  };
  constexpr std::uint64_t kSecond = 1765990000;
  struct Project {
    std::string id;
    std::vector<std::string> agents;  // in file order
    std::vector<std::uint64_t> created;
    std::vector<std::string> want;  // in display order
  };
  std::vector<Project> projects(3);
  // Fifty random ids, all made in one second.
  projects[0].id = "p-random";
  for (int i = 0; i < 50; ++i) projects[0].agents.push_back(uuid());
  projects[0].created.assign(50, kSecond);
  projects[0].want = projects[0].agents;
  // Fifty ids written in descending order, all made in one second.
  projects[1].id = "p-descending";
  for (int i = 0; i < 50; ++i) projects[1].agents.push_back(fmt::format("agent-{:02}", 49 - i));
  projects[1].created.assign(50, kSecond);
  projects[1].want = projects[1].agents;
  // Five seconds of ten agents each, written oldest first: the newest second
  // comes first, and each second's agents in the file's order.
  projects[2].id = "p-seconds";
  for (std::uint64_t i = 0; i < 50; ++i) {
    projects[2].agents.push_back(uuid());
    projects[2].created.push_back(kSecond + i / 10);
  }
  for (std::size_t second = 5; second-- > 0;) {
    for (std::size_t i = second * 10; i < second * 10 + 10; ++i) projects[2].want.push_back(projects[2].agents[i]);
  }
  ASSERT_NE(projects[0].agents, [&] {
    auto sorted = projects[0].agents;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }());

  std::string text = R"({"schemaVersion":1,"projects":[)";
  for (std::size_t p = 0; p < projects.size(); ++p) {
    if (p > 0) text += ',';
    text += fmt::format(R"({{"id":"{0}","path":"/w/{0}","agents":[)", projects[p].id);
    for (std::size_t a = 0; a < projects[p].agents.size(); ++a) {
      if (a > 0) text += ',';
      text += fmt::format(R"({{"id":"{}","createdAt":{}}})", projects[p].agents[a], projects[p].created[a]);
    }
    text += "]}";
  }
  text += R"(],"tasks":[],"hosts":[]})";
  cut_write(workspace(), text);
  ASSERT_TRUE(cut());

  const StoreDoc doc = cut_store_doc(engine_dir());
  for (const Project& project : projects) {
    SCOPED_TRACE(project.id);
    std::vector<std::pair<std::string, std::string>> listed;  // key, id
    for (const auto& [id, thread] : doc.threads) {
      if (thread.project_id != project.id) continue;
      const auto key = doc.catalog.order.threads.find(id);
      ASSERT_NE(key, doc.catalog.order.threads.end()) << id;
      listed.emplace_back(key->second, id);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> got;
    for (const auto& entry : listed) got.push_back(entry.second);
    EXPECT_EQ(got, project.want);
  }
}


// ---- Crash safety -------------------------------------------------------------------

// A workspace of a few MiB: 90 projects of 30 agents, each agent record
// carrying some text, so that the migration and each write take a while.
std::string crash_workspace() {
  std::string text = R"({"schemaVersion":1,"projects":[)";
  const std::string pad(760, 'x');
  for (int p = 0; p < 90; ++p) {
    if (p > 0) text += ',';
    text += fmt::format(R"({{"id":"p{}","path":"/w/p{}","name":"Project {}","agents":[)", p, p, p);
    for (int a = 0; a < 30; ++a) {
      if (a > 0) text += ',';
      text += fmt::format(R"({{"id":"a{}-{}","order":{},"title":"agent {}","notes":"{}"}})", p, a, a, a, pad);
    }
    text += "]}";
  }
  text += R"(],"tasks":[{"id":"t1"}],"hosts":[]})";
  return text;
}

// Runs cutover_crash_child; gives its exit status, or none when it was killed
// after `kill_after`.
struct CrashRun {
  bool killed = false;
  int status = 0;
  std::chrono::microseconds took{0};
};
CrashRun crash_run(const fs::path& engine_dir, const fs::path& workspace, const fs::path& out,
                   std::optional<std::chrono::microseconds> kill_after) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string program = std::string(VANTORY_CUTOVER_CRASH_CHILD);
  const std::string dir = engine_dir.string();
  const std::string id(kEngine);
  const std::string ws = workspace.string();
  const std::string at = std::to_string(kAt);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), const_cast<char*>(id.c_str()),
                  const_cast<char*>(ws.c_str()), const_cast<char*>(at.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  CrashRun run;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << rc;
    run.status = -1;
    return run;
  }
  int status = 0;
  if (kill_after) {
    // The moment of the kill is the point of the test: it sleeps on purpose.
    std::this_thread::sleep_for(*kill_after);
    run.killed = ::waitpid(pid, &status, WNOHANG) == 0;
    if (run.killed) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  } else {
    const bool ended = testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                   std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the cut-over did not end";
    }
  }
  run.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The files a cut-over of one workspace can leave, byte for byte: the
// workspace file before and after its stamp, and store.json fresh, written
// unsealed at step c, and sealed.
struct CrashForms {
  std::string original;
  std::string stamped;
  std::string backup_name;
  std::string store_fresh;
  std::string store_unsealed;
  std::string store_sealed;
};

// What must hold after any kill: every file present is whole; the workspace
// file holds the original bytes, or the stamp whose backup holds them; a stamp
// implies the store holds the whole migrated document; store.json is the old
// (fresh) or the new revision. Gives a description of the first violation.
std::optional<std::string> crash_violation(const fs::path& engine_dir, const fs::path& workspace,
                                           const CrashForms& forms) {
  const fs::path backups = engine_dir / "store-backups";
  for (const std::string& name : backup_names(engine_dir)) {
    if (cut_read(backups / name) != forms.original) return "backup " + name + " is not the original";
  }
  std::optional<std::string> store;
  if (fs::exists(engine_dir / "store" / "store.json")) {
    store = cut_read(engine_dir / "store" / "store.json");
    if (*store != forms.store_fresh && *store != forms.store_unsealed && *store != forms.store_sealed) {
      return fmt::format("store.json ({} bytes) is neither the fresh nor the migrated store", store->size());
    }
  }
  const std::string bytes = cut_read(workspace);
  if (bytes == forms.original) return std::nullopt;
  if (bytes != forms.stamped) return fmt::format("the workspace file ({} bytes) is neither the original nor stamped", bytes.size());
  if (cut_read(backups / forms.backup_name) != forms.original) return std::string("the stamp's backup is not whole");
  if (!store || *store == forms.store_fresh) return std::string("stamped, but the store does not hold the migration");
  return std::nullopt;
}

// Kills a cut-over of a few-MiB workspace 200 times at moments spread over its
// run, several kills in a row on one attempt; after each, nothing is torn or
// lost, and a last run finishes with one backup and no temporary left.
TEST(CutoverCrash, KillsAtAnyMomentLoseNothing) {
  testing_support::TempDir root("cutover-crash");
  const std::string original = crash_workspace();
  ASSERT_GT(original.size(), 2u << 20);
  // The forms, from an in-process cut-over of the same file at the same time.
  CrashForms forms;
  forms.original = original;
  {
    const fs::path dir = root.path() / "forms";
    cut_write(dir / "app" / "agents.json", original);
    auto handle = open_handle(dir / "engine", std::string(kEngine));
    ASSERT_TRUE(handle->snapshot());
    forms.store_fresh = cut_read(dir / "engine" / "store" / "store.json");
    ASSERT_FALSE(run(*handle, dir / "app" / "agents.json", {}, kAt, [](unsigned step) { return step == 2; }));
    forms.store_unsealed = cut_read(dir / "engine" / "store" / "store.json");
    auto report = run(*handle, dir / "app" / "agents.json", {}, kAt);
    ASSERT_TRUE(report);
    forms.backup_name = report->backup;
    forms.stamped = cut_read(dir / "app" / "agents.json");
    forms.store_sealed = cut_read(dir / "engine" / "store" / "store.json");
    ASSERT_NE(forms.store_unsealed, forms.store_sealed);
  }

  // One undisturbed run of the child sets the span over which the kills are
  // spread, and shows that it writes the same bytes.
  std::chrono::microseconds full{0};
  {
    const fs::path dir = root.path() / "calibrate";
    cut_write(dir / "app" / "agents.json", original);
    const CrashRun run = crash_run(dir / "engine", dir / "app" / "agents.json", dir / "out", std::nullopt);
    ASSERT_EQ(run.status, 0) << cut_read(dir / "out");
    full = run.took;
    EXPECT_EQ(crash_violation(dir / "engine", dir / "app" / "agents.json", forms), std::nullopt);
    EXPECT_EQ(cut_read(dir / "app" / "agents.json"), forms.stamped);
  }

  constexpr int kWorkers = 4;
  constexpr int kKillsEach = 50;
  constexpr int kKillsPerAttempt = 8;
  std::atomic<int> kills{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<bool> failed{false};
  const auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
    failed = true;
  };
  // The span shrinks to the quickest whole run from scratch: a calibration on
  // a busy machine must not leave later, quicker runs finishing before every
  // kill.
  std::atomic<std::int64_t> span{full.count()};
  const auto worker = [&](int index) {
    std::mt19937_64 random(0x5eed + static_cast<std::uint64_t>(index));
    const auto moment = [&](std::mt19937_64& r) {
      return std::uniform_int_distribution<std::int64_t>(0, span.load() * 21 / 20)(r);
    };
    int done = 0;
    for (int attempt = 0; done < kKillsEach && !failed; ++attempt) {
      const fs::path dir = root.path() / fmt::format("w{}-{}", index, attempt);
      const fs::path engine = dir / "engine";
      const fs::path workspace = dir / "app" / "agents.json";
      cut_write(workspace, original);
      for (int k = 0; k < kKillsPerAttempt && done < kKillsEach; ++k) {
        const CrashRun run =
            crash_run(engine, workspace, dir / "out", std::chrono::microseconds(moment(random)));
        if (!run.killed) {  // it finished first: the final checks see it
          // Only a first run of an attempt starts from scratch, as the calibration did,
          // and only a whole one (a run that failed early says nothing of the span).
          std::int64_t seen = span.load();
          while (k == 0 && run.status == 0 && run.took.count() < seen &&
                 !span.compare_exchange_weak(seen, run.took.count())) {
          }
          continue;
        }
        ++done;
        ++kills;
        if (auto bad = crash_violation(engine, workspace, forms)) {
          fail(fmt::format("{} after kill {}: {}", dir.string(), k, *bad));
          return;
        }
      }
      const CrashRun last = crash_run(engine, workspace, dir / "out", std::nullopt);
      const std::string said = cut_read(dir / "out");
      if (last.status != 0 || (!said.ends_with("already\n") && said.find("done 1 ") == std::string::npos)) {
        fail(fmt::format("{}: the last run said {}", dir.string(), said));
        return;
      }
      if (auto bad = crash_violation(engine, workspace, forms)) {
        fail(fmt::format("{} after the last run: {}", dir.string(), *bad));
        return;
      }
      // Finished: one backup, the stamp naming it, the store sealed.
      if (backup_names(engine) != std::vector<std::string>{forms.backup_name} ||
          cut_read(workspace) != forms.stamped || cut_read(engine / "store" / "store.json") != forms.store_sealed) {
        fail(fmt::format("{}: not one backup, stamped and sealed", dir.string()));
        return;
      }
      for (const fs::path& folder : {engine, engine / "store", engine / "store-backups", workspace.parent_path()}) {
        for (const std::string& name : cut_names(folder)) {
          if (name.starts_with(".") && name.find("tmp-") != std::string::npos) {
            fail(fmt::format("{}: temporary {} left in {}", dir.string(), name, folder.string()));
            return;
          }
        }
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GE(kills.load(), kWorkers * kKillsEach) << "full run took " << full.count() << " us";
}

}  // namespace
}  // namespace store::cutover
