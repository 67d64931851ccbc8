// The file backend on real files in a HOME of the test's own: the start-up
// load with its recovery from the backup, the save with its refusals, its
// compatibility copy and the setting aside of a corrupt primary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/app_store/reload.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace file_backend_test {

namespace {

using namespace store_testing;

enum class Primary { missing, corrupt, not_utf8, v0, v1, v2, v3, folder, fifo };
enum class Backup { missing, good, v3, cut_short, not_utf8, folder };

struct LoadSaveRow {
  const char* name;
  Primary primary;
  Backup backup;
  bool home_set;
  std::size_t loaded_projects;     // projects of the loaded record
  std::uint32_t loaded_newer;      // compatibility of the load
  const char* save_error;          // "" when the save succeeds
  bool backup_written;             // the backup holds the primary's bytes after the save
  bool compat_copy;                // agents.v0.json.bak holds the old text
  bool corrupt_kept;               // the user's broken text is kept as agents.json.corrupt-*
  bool whole;                      // the load lists every stored agent
  bool unreadable;                 // the load says the file could not be read
};

const LoadSaveRow kLoadSaveRows[] = {
    {"both missing", Primary::missing, Backup::missing, true, 0, 0, "", true, false, false, true, false},
    {"primary missing, backup good", Primary::missing, Backup::good, true, 2, 0, "", true, false, false, false, false},
    {"primary corrupt, backup good", Primary::corrupt, Backup::good, true, 2, 0, "", true, false, true, false, false},
    {"primary not UTF-8, backup good", Primary::not_utf8, Backup::good, true, 2, 0, "", true, false, true, false, false},
    {"primary corrupt, backup missing", Primary::corrupt, Backup::missing, true, 0, 0, "", true, false, true, false, true},
    {"primary version 0", Primary::v0, Backup::missing, true, 1, 0, "", true, true, false, true, false},
    {"primary version 1, backup good", Primary::v1, Backup::good, true, 1, 0, "", true, false, false, true, false},
    {"primary version 2", Primary::v2, Backup::missing, true, 1, 0, "workspaceReadOnly", false, false, false, true, false},
    {"primary version 3", Primary::v3, Backup::missing, true, 1, 3, "workspaceNewerSchema", false, false, false, false, false},
    {"backup version 3", Primary::v1, Backup::v3, true, 1, 0, "workspaceNewerSchema", false, false, false, true, false},
    {"primary missing, backup version 3", Primary::missing, Backup::v3, true, 0, 3, "workspaceNewerSchema", false,
     false, false, false, false},
    {"HOME unset", Primary::v1, Backup::missing, false, 1, 0, "", false, false, false, true, false},
    // a read that fails is never taken as no file, and saves are refused
    {"primary a folder, backup good", Primary::folder, Backup::good, true, 2, 0, "workspaceUnreadable", false, false,
     false, false, true},
    {"primary a folder, backup missing", Primary::folder, Backup::missing, true, 0, 0, "workspaceUnreadable", false,
     false, false, false, true},
    {"primary a FIFO, backup missing", Primary::fifo, Backup::missing, true, 0, 0, "workspaceUnreadable", false, false,
     false, false, true},
    // without a record in the primary the backup is the only copy: one that
    // cannot be read or decoded is unreadable, and a save leaves it as it is
    {"primary missing, backup cut short", Primary::missing, Backup::cut_short, true, 0, 0, "workspaceUnreadable",
     false, false, false, false, true},
    {"primary missing, backup not UTF-8", Primary::missing, Backup::not_utf8, true, 0, 0, "workspaceUnreadable", false,
     false, false, false, true},
    {"primary missing, backup a folder", Primary::missing, Backup::folder, true, 0, 0, "workspaceUnreadable", false,
     false, false, false, true},
    {"primary corrupt, backup cut short", Primary::corrupt, Backup::cut_short, true, 0, 0, "workspaceUnreadable",
     false, false, false, false, true},
};

class LoadSaveTable : public ::testing::TestWithParam<LoadSaveRow> {};

TEST_P(LoadSaveTable, LoadThenOneChangeSaved) {
  const LoadSaveRow& row = GetParam();
  Home home;
  // The kit's directories come from XDG_CONFIG_HOME, so HOME can go away.
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME",
                                (home.path() / ".config").string());
  std::optional<testing_support::EnvGuard> no_home;

  std::string primary_text;
  switch (row.primary) {
    case Primary::missing:
    case Primary::folder:
    case Primary::fifo:
      break;
    case Primary::corrupt:
      primary_text = "{\"projects\": [ oops";
      break;
    case Primary::not_utf8:
      primary_text = "{\"projects\": [], \"x\": \"\xff\xfe\"}";
      break;
    case Primary::v0:
      primary_text = with_version(sample(1, "p"), std::nullopt);
      break;
    case Primary::v1:
      primary_text = with_version(sample(1, "p"), 1);
      break;
    case Primary::v2:
      primary_text = with_version(sample(1, "p"), 2);
      break;
    case Primary::v3:
      primary_text = with_version(sample(1, "p"), 3);
      break;
  }
  if (row.primary == Primary::folder) {
    fs::create_directories(home.primary());
  } else if (row.primary == Primary::fifo) {
    fs::create_directories(home.primary().parent_path());
    ASSERT_EQ(::mkfifo(home.primary().c_str(), 0600), 0);
  } else if (row.primary != Primary::missing) {
    put(home.primary(), primary_text);
  }
  if (row.backup == Backup::good) put(home.backup(), with_version(sample(2, "b"), 1));
  if (row.backup == Backup::v3) put(home.backup(), with_version(sample(2, "b"), 3));
  if (row.backup == Backup::cut_short) {
    const std::string whole = with_version(sample(2, "b"), 1);
    put(home.backup(), whole.substr(0, whole.find("\"id\"", whole.find("\"agents\"")) + 3));
  }
  if (row.backup == Backup::not_utf8) put(home.backup(), "{\"schemaVersion\":1,\"projects\":[],\"x\":\"\xff\"}");
  if (row.backup == Backup::folder) fs::create_directories(home.backup() / "kept");
  if (!row.home_set) no_home.emplace(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);

  testing_support::LogCapture log;
  Instance app;
  auto loaded = workspace::load(*app.app);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->workspace.projects.size(), row.loaded_projects);
  EXPECT_EQ(loaded->newer_schema, row.loaded_newer);
  EXPECT_EQ(loaded->whole, row.whole);
  EXPECT_EQ(loaded->unreadable, row.unreadable);
  *app.state.workspace.lock() = loaded->workspace;
  app.state.newer_schema = loaded->newer_schema;

  const auto before_save = slurp(home.primary());
  const auto backup_before = slurp(home.backup());
  std::optional<store::Result<store::Guard>> holder;
  holder.emplace(store::lock_for_write(app.state, *app.app));
  auto& guard = *holder;
  if (!guard && row.unreadable) {
    // a file that cannot be read refuses the writer before any save
    EXPECT_EQ(guard.error().message, std::string(row.save_error)) << guard.error().text();
    EXPECT_EQ(slurp(home.primary()), before_save);
    return;
  }
  ASSERT_TRUE(guard) << guard.error().text();
  workspace::Project added = sample(1, "new").projects[0];
  added.id = "added";
  (*guard)->projects.push_back(added);
  auto saved = store::save(*guard);
  const std::string expected_error = row.save_error;
  if (expected_error.empty()) {
    ASSERT_TRUE(saved) << saved.error().text();
    auto now = slurp(home.primary());
    ASSERT_TRUE(now);
    auto reread = workspace_codec::decode(*now);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->projects.size(), row.loaded_projects + 1);
    EXPECT_EQ(workspace_codec::peek_schema_version(*now), 1u);
    EXPECT_EQ(slurp(home.backup()) == now, row.backup_written);
    if (!row.home_set) {
      EXPECT_EQ(log.matching("cannot resolve workspace backup path: HOME environment variable is not set").size(), 1u);
    }
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, expected_error);
    EXPECT_EQ(slurp(home.primary()), before_save) << "a refused save must not touch the file";
    EXPECT_EQ(slurp(home.backup()), backup_before) << "nor its backup";
  }
  if (row.backup == Backup::folder) {
    EXPECT_TRUE(fs::is_directory(home.backup() / "kept"));
  }
  holder.reset();

  const auto copy = slurp(home.agents_dir() / "agents.v0.json.bak");
  EXPECT_EQ(copy.has_value(), row.compat_copy);
  if (row.compat_copy) {
    EXPECT_EQ(*copy, primary_text);
    EXPECT_EQ(log.matching("INFO workspace.compat migrated from=0 to=1 backup=agents.v0.json.bak").size(), 1u);
    // Written once: a second save leaves the copy alone.
    auto again = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(again);
    ASSERT_TRUE(store::save(*again));
    EXPECT_EQ(slurp(home.agents_dir() / "agents.v0.json.bak"), primary_text);
    EXPECT_EQ(log.matching("migrated from=0").size(), 1u);
  }
  const auto kept = names_in(home.agents_dir(), "agents.json.corrupt-");
  EXPECT_EQ(kept.size(), row.corrupt_kept ? 1u : 0u);
  if (row.corrupt_kept && kept.size() == 1) {
    EXPECT_EQ(slurp(home.agents_dir() / kept[0]), primary_text);
  }
  EXPECT_TRUE(names_in(home.agents_dir(), "tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LoadSaveTable, ::testing::ValuesIn(kLoadSaveRows),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& c : n) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A whole backup as a person writes it by hand.
constexpr std::string_view kMendedBackup =
    R"({"schemaVersion":1,"projects":[{"id":"shop","name":"shop","path":"/srv/shop","createdAt":1765990000,)"
    R"("agents":[]}],"tasks":[],"hosts":[],"browserProfiles":[]})";

void cut_backup(const Home& home) {
  const std::string whole = with_version(sample(2, "b"), 1);
  put(home.backup(), whole.substr(0, whole.find("\"id\"", whole.find("\"agents\"")) + 3));
}

struct MendedRow {
  const char* name;
  void (*spoil)(const Home&);  // the files as the program finds them at its start
  void (*mend)(const Home&);   // what the person does while it runs
  const char* reason;          // the read-only reason the window is given
};

const MendedRow kMendedRows[] = {
    {"no agents.json, backup cut short", cut_backup, [](const Home& h) { put(h.backup(), kMendedBackup); },
     "workspaceBackupUnreadable"},
    {"no agents.json, backup unreadable at the start",
     [](const Home& h) { fs::create_directories(h.backup()); },
     [](const Home& h) {
       fs::remove(h.backup());
       put(h.backup(), kMendedBackup);
     },
     "workspaceBackupUnreadable"},
    {"agents.json unreadable at the start, no backup", [](const Home& h) { fs::create_directories(h.primary()); },
     [](const Home& h) {
       fs::remove(h.primary());
       put(h.backup(), kMendedBackup);
     },
     "workspaceUnreadable"},
    {"both corrupt",
     [](const Home& h) {
       put(h.primary(), "{\"projects\": [ oops");
       cut_backup(h);
     },
     [](const Home& h) { put(h.backup(), kMendedBackup); }, "workspaceBackupUnreadable"},
};

void PrintTo(const MendedRow& row, std::ostream* os) { *os << row.name; }

// The mended "shop" in `app`'s record, and one project more saved over it to
// agents.json and the backup alike.
void save_one_more_over_shop(Instance& app, const Home& home) {
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard) << guard.error().text();
  ASSERT_EQ((*guard)->projects.size(), 1u);
  EXPECT_EQ((*guard)->projects[0].name, "shop");
  (*guard)->projects.push_back(sample(1, "new").projects[0]);
  ASSERT_TRUE(store::save(*guard));
  const auto now = workspace_codec::decode(slurp(home.primary()).value_or(""));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->projects.size(), 2u);
  EXPECT_EQ(slurp(home.backup()), slurp(home.primary()));
}

class MendedWhileRunning : public ::testing::TestWithParam<MendedRow> {};

// Fault mended: a load that read no record held an empty stand-in, and a save
// judged the files afresh: once the person had mended the backup, the next
// change wrote the stand-in over it and into agents.json. Every save is now
// refused until a stored record is read; a new start reads the mended file.
TEST_P(MendedWhileRunning, SavesStayRefusedAndTheMendedFilesAsThePersonLeftThem) {
  const MendedRow& row = GetParam();
  Home home;
  row.spoil(home);
  Instance app;
  auto loaded = workspace::load(*app.app);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->unreadable);
  *app.state.workspace.lock() = loaded->workspace;
  app.state.store.set_read_only_reason("workspaceUnreadable");  // as the start sets it
  EXPECT_EQ(app.state.store.read_only_reason(), std::optional<std::string>(row.reason));

  row.mend(home);
  ASSERT_TRUE(workspace_codec::decode(*slurp(home.backup())));
  const auto primary_before = slurp(home.primary());
  for (int change = 0; change < 2; ++change) {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard) << guard.error().text();
    workspace::Project added = sample(1, "new").projects[0];
    added.id = "added" + std::to_string(change);
    (*guard)->projects.push_back(added);
    auto saved = store::save(*guard);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "workspaceUnreadable");
    EXPECT_EQ(slurp(home.backup()), std::optional<std::string>(kMendedBackup)) << "the mended backup was written over";
    EXPECT_EQ(slurp(home.primary()), primary_before);
    EXPECT_TRUE(names_in(home.agents_dir(), "corrupt").empty()) << "nothing is set aside for a save refused";
  }
  EXPECT_EQ(app.state.store.read_only_reason(), std::optional<std::string>(row.reason));

  // started again: the mended backup is recovered and saves go through
  Instance again;
  auto reloaded = workspace::load(*again.app);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_FALSE(reloaded->unreadable);
  *again.state.workspace.lock() = reloaded->workspace;
  save_one_more_over_shop(again, home);
}

INSTANTIATE_TEST_SUITE_P(Rows, MendedWhileRunning, ::testing::ValuesIn(kMendedRows), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// The way out without a new start: agents.json put back is a stored record,
// taken up by the refresh before a write or by the reload after the file
// changed; the change is saved over it, and the window told it is writable.
TEST(FileBackendLoad, AgentsJsonPutBackIsTakenUpAndEndsTheRefusal) {
  for (const bool by_reload : {false, true}) {
    SCOPED_TRACE(by_reload ? "reload" : "refresh");
    Home home;
    cut_backup(home);
    Instance app;
    auto loaded = workspace::load(*app.app);
    ASSERT_TRUE(loaded);
    *app.state.workspace.lock() = loaded->workspace;
    app.state.store.set_read_only_reason("workspaceUnreadable");  // as the start sets it

    put(home.primary(), kMendedBackup);
    app.emitter->clear();
    if (by_reload) workspace_watch::reload(*store::Store::for_app(*app.app, app.state));
    save_one_more_over_shop(app, home);
    EXPECT_EQ(app.state.store.read_only_reason(), std::nullopt);
    EXPECT_EQ(app.emitter->count("agents:workspace-compat {\"state\":\"ok\"}"), 1u);
  }
}

// Fault mended: a save over a primary that does not decode (another program
// wrote it, or the user's edit broke it) replaced the user's text for good.
TEST(FileBackendSave, SaveOverAPrimaryBrokenSinceTheLoadKeepsItsText) {
  Home home;
  Instance app;
  put(home.primary(), with_version(sample(1), 1));
  auto loaded = workspace::load(*app.app);
  ASSERT_TRUE(loaded);
  *app.state.workspace.lock() = loaded->workspace;
  const std::string broken = "{\"projects\": [ half an edit";
  put(home.primary(), broken);
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::save(*guard));
  }
  // A second broken edit in the same second gets the next free name.
  put(home.primary(), broken + "2");
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::save(*guard));
  }
  auto kept = names_in(home.agents_dir(), "agents.json.corrupt-");
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> texts{*slurp(home.agents_dir() / kept[0]), *slurp(home.agents_dir() / kept[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], broken);
  EXPECT_EQ(texts[1], broken + "2");
  EXPECT_TRUE(workspace_codec::decode(*slurp(home.primary())));
}

// Fault mended: the writes were renames without a sync under a fixed name;
// now a leftover temporary of an interrupted write is removed by the next
// save, and a new file is the user's alone.
TEST(FileBackendSave, NextSaveRemovesLeftoverTemporariesAndNewFilesArePrivate) {
  Home home;
  Instance app;
  put(home.primary(), with_version(sample(1), 1));
  put(home.agents_dir() / "agents.json.tmp", "old");
  put(home.agents_dir() / ".agents.json.store-tmp-99999-3", "half");
  put(home.agents_dir() / "ui-state.json.tmp", "not ours");
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(store::save(*guard));
  EXPECT_EQ(names_in(home.agents_dir(), "tmp"), std::vector<std::string>{"ui-state.json.tmp"});
  struct stat st {};
  ASSERT_EQ(::stat(home.backup().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its bits.
  ::chmod(home.primary().c_str(), 0640);
  ASSERT_TRUE(store::save(*guard));
  ASSERT_EQ(::stat(home.primary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Fault mended: the write went through the fixed name "agents.json.tmp",
// opened to create or truncate, so a link planted there sent the user's
// workspace into whatever file it pointed at (and truncated it).
TEST(FileBackendSave, PlantedLinkAtTheOldTemporaryNameIsNotFollowed) {
  Home home;
  Instance app;
  put(home.primary(), with_version(sample(1), 1));
  const auto victim = home.path() / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, home.agents_dir() / "agents.json.tmp");
  fs::create_directories(home.backup().parent_path());
  fs::create_symlink(victim, home.path() / ".vantory" / "workspace-backup.json.tmp");
  auto guard = store::lock_for_write(app.state, *app.app);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(store::save(*guard));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(workspace_codec::decode(*slurp(home.primary())));
  EXPECT_EQ(slurp(home.backup()), slurp(home.primary()));
}

TEST(FileBackendSave, ReadOnlyRefusalNamesTheVersionFound) {
  for (const std::uint32_t found : {2u, 4294967295u}) {
    testing_support::LogCapture log;
    const store::Error refused = workspace::refuse_read_only_save(found);
    EXPECT_EQ(refused.text(), "workspaceReadOnly");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vantory] WARN workspace.compat save_refused found=" + std::to_string(found) +
                            " reason=readOnly");
  }
}

TEST(FileBackendSave, CompatCopyNeverReplacesAnExistingCopy) {
  Home home;
  fs::create_directories(home.agents_dir());
  put(home.agents_dir() / "agents.v0.json.bak", "first");
  ASSERT_TRUE(workspace::write_compat_copy(home.primary(), "second", 0));
  EXPECT_EQ(slurp(home.agents_dir() / "agents.v0.json.bak"), "first");
  EXPECT_TRUE(names_in(home.agents_dir(), "store-tmp").empty());
}

// Two instances starting together without a primary: both recover from the
// backup; the one that takes the lock second finds the first one's rewrite.
TEST(FileBackendLoad, SecondInstanceRecoveringFindsThePeersRewrite) {
  Home home;
  put(home.backup(), with_version(sample(2, "b"), 1));
  Instance first;
  Instance second;
  testing_support::LogCapture log;
  // Both reach the recovery's lock while the test holds it.
  std::optional<workspace_lock::LockedFile> held;
  {
    auto lock = workspace_lock::LockedFile::acquire(workspace_lock::lock_path_for(home.primary()));
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  std::optional<store::Result<workspace::LoadOutcome>> results[2];
  std::thread starts[2] = {std::thread([&] { results[0] = workspace::load(*first.app); }),
                           std::thread([&] { results[1] = workspace::load(*second.app); })};
  const bool both_waiting = testing_support::eventually(
      [&] { return log.matching("recovered 2 project(s) from backup").size() == 2; });
  held.reset();
  for (auto& t : starts) t.join();
  ASSERT_TRUE(both_waiting);
  for (auto& r : results) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->workspace.projects.size(), 2u);
  }
  EXPECT_EQ(log.matching("INFO workspace.recover skipped=peer_newer").size(), 1u);
  EXPECT_EQ(slurp(home.primary()), slurp(home.backup()));
}

}  // namespace

}  // namespace file_backend_test
