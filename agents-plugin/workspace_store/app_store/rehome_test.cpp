// Bringing the workspace home: the engine, catalog, pre-migration and stamp
// routes, the kept copies and the put-back, and SIGKILL in the middle of it.
#include "agents-plugin/workspace_store/app_store/rehome.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <tuple>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/hlc.hpp"
#include "testing/programs.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace store::rehome;

constexpr const char* kRhEngine = "0123abcd-0000-4000-8000-0000000000a1";

std::string rh_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void rh_put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string rh_plain(int projects) {
  std::string out = R"({"schemaVersion":1,"projects":[)";
  for (int p = 0; p < projects; ++p) {
    if (p) out += ",";
    out += R"({"id":"p)" + std::to_string(p) + R"(","name":"n","path":"/nonexistent","createdAt":1,"agents":[)";
    out += R"({"id":"a)" + std::to_string(p) + R"(","kind":"claude","label":"l","createdAt":1}]})";
  }
  return out + "]}";
}

std::string rh_stamped(const std::string& plain, const char* engine = kRhEngine) {
  return *store::cutover::stamp(plain, engine, 5, "");
}

// A directory posing as the WSL distribution: HOME with the engine's store.
struct RhDistro {
  testing_support::TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path store_file() const { return home() / ".local/share/vantory/engines/channels/store/store.json"; }
  void write_store(const std::string& plain, std::string_view mode) {
    auto doc = store::migrate::migrate_v1(plain, {}, kRhEngine, 1'700'000'000'000, mode == "import");
    ASSERT_TRUE(doc);
    store::hlc::Clock clock{std::nullopt, store::hlc::node_of(kRhEngine)};
    rh_put(store_file(), store::encode_store_bytes(*doc, clock));
  }
  BashShell shell() const { return BashShell({{"HOME", home().string()}, {"XDG_DATA_HOME", ""}}); }
};

std::vector<std::string> rh_names(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Rehome, EngineRouteKeepsThreeCatalogsAndPutsBack) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  RhDistro distro;
  const auto ws = dir.path() / "agents.json";
  const std::string original = rh_stamped(rh_plain(2));
  rh_put(ws, original);
  distro.write_store(rh_plain(2), "cutover");
  auto shell = distro.shell();
  // Pre-migration copies are never pruned.
  rh_put(backups_dir(ws) / "premigration-5.json", rh_plain(1));
  for (int run = 0; run < 4; ++run) {
    auto kept = bring_home_from(ws, shell);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(*kept);
    EXPECT_TRUE(is_usable_body(rh_text(ws)));
    EXPECT_EQ(rh_text(ws.parent_path() / (*kept)->name), original);
    ASSERT_TRUE(put_back(**kept));
    EXPECT_EQ(rh_text(ws), original);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(rh_names(backups_dir(ws), "catalog-").size(), 3u);
  EXPECT_EQ(rh_names(backups_dir(ws), "premigration-").size(), 1u);
  EXPECT_EQ(log.matching("outcome=ok source=engine backup=- projects=2 threads=2").size(), 4u);
  EXPECT_EQ(log.matching("store.rehome outcome=undone reason=unregisterFailed").size(), 4u);
}

TEST(Rehome, FallbackRoutes) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  RhDistro distro;
  const auto ws = dir.path() / "agents.json";
  auto shell = distro.shell();

  // Not stamped: nothing happens.
  rh_put(ws, rh_plain(1));
  auto none = bring_home_from(ws, shell);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(rh_text(ws), rh_plain(1));
  EXPECT_EQ(log.matching("outcome=notStamped").size(), 1u);

  // No store in the distribution: the kept backups, newest first; at equal
  // keys the catalog body first; a stamped or undecodable copy is skipped.
  rh_put(ws, rh_stamped(rh_plain(1)));
  rh_put(backups_dir(ws) / "catalog-9.json", rh_stamped(rh_plain(3)));
  rh_put(backups_dir(ws) / "premigration-8.json", rh_plain(2));
  rh_put(backups_dir(ws) / "catalog-8.json", rh_plain(4));
  rh_put(backups_dir(ws) / "catalog-x.json", rh_plain(5));
  auto kept = bring_home_from(ws, shell);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(rh_text(ws), rh_plain(4));
  EXPECT_EQ(log.matching("store.rehome engine=unread").size(), 1u);
  EXPECT_EQ(log.matching("outcome=ok source=catalog backup=catalog-8.json projects=4").size(), 1u);

  // Pre-migration route.
  fs::remove(backups_dir(ws) / "catalog-8.json");
  ASSERT_TRUE(put_back(**kept));
  kept = bring_home_from(ws, shell);
  ASSERT_TRUE(kept);
  EXPECT_EQ(rh_text(ws), rh_plain(2));

  // A store that is not the stamp's (imported, not cut over): the backups again.
  distro.write_store(rh_plain(2), "import");
  ASSERT_TRUE(put_back(**kept));
  fs::remove_all(backups_dir(ws));
  kept = bring_home_from(ws, shell);
  ASSERT_TRUE(kept);
  EXPECT_EQ(log.matching("reason=notTheStampsStore").size(), 1u);
  // The stamp route: the file itself without its stamp.
  EXPECT_EQ(log.matching("source=stamp").size(), 1u);
  EXPECT_TRUE(is_usable_body(rh_text(ws)));

  // Nothing usable at all.
  rh_put(ws, R"({"schemaVersion":2,"migratedTo":{"engineId":"e"},"projects":7})");
  auto failed = bring_home_from(ws, shell);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no usable backup, and the stamp is unreadable");
}

TEST(Rehome, TwoRunsInOneMillisecondAndCounts) {
  testing_support::TempDir dir;
  const auto ws = dir.path() / "agents.json";
  rh_put(ws, rh_stamped(rh_plain(1)));
  auto first = restore(ws, rh_plain(2), Source{}, 77);
  ASSERT_TRUE(first) << first.error();
  rh_put(ws, rh_stamped(rh_plain(1)));
  auto second = restore(ws, rh_plain(2), Source{}, 77);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->kept, "agents.json.stamped-77");
  EXPECT_EQ(second->kept, "agents.json.stamped-77-1");
  EXPECT_EQ(count_projects_threads(R"({"projects":[{"agents":[1,2,3]},{"agents":[]}]})"),
            (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  EXPECT_FALSE(restore(ws, rh_stamped(rh_plain(1)), Source{}, 78));
  EXPECT_EQ(store::list_backups(dir.path()).size(), 0u);
  rh_put(dir.path() / "catalog-+12.json", "x");
  rh_put(dir.path() / "catalog-99999999999999999999.json", "x");
  rh_put(dir.path() / "premigration-.json", "x");
  const auto listed = store::list_backups(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, 12u);
}

// SIGKILL while a body is written home: agents.json is the stamped original or
// the new body, whole, and a kept copy under its name is whole.
TEST(Rehome, KilledMidWayLeavesWholeFiles) {
  testing_support::TempDir dir;
  // A large replaced file, so that the kills often land while it is kept.
  const std::string original = rh_stamped(rh_plain(3000));
  const std::string body = rh_plain(60);
  const auto body_file = dir.path() / "body.json";
  rh_put(body_file, body);
  std::mt19937 rng(7);
  int killed_mid = 0;
  int finished = 0;
  for (int run = 0; run < 200; ++run) {
    const auto ws_dir = dir.path() / ("run" + std::to_string(run));
    const auto ws = ws_dir / "agents.json";
    rh_put(ws, original);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(VANTORY_REHOME_CRASH_CHILD, VANTORY_REHOME_CRASH_CHILD, ws.c_str(), body_file.c_str(),
              "42", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child's whole run (start-up included) takes about 100 ms here.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++killed_mid;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++finished;
    const std::string now = rh_text(ws);
    EXPECT_TRUE(now == original || now == body) << "run " << run << ": " << now.size() << " bytes";
    for (const auto& name : rh_names(ws_dir, "agents.json.stamped-"))
      EXPECT_EQ(rh_text(ws_dir / name), original) << "run " << run << " " << name;
    if (now == body) {
      EXPECT_EQ(rh_names(ws_dir, "agents.json.stamped-").size(), 1u) << "run " << run;
    }
  }
  EXPECT_GT(killed_mid, 0);
  EXPECT_GT(finished + killed_mid, 0);
  RecordProperty("killed", killed_mid);
}

}  // namespace

#include "agents-plugin/workspace_store/app_store/cutover.hpp"

namespace {

TEST(Rehome, ReadOnlyViewStandsInForAStampedFile) {
  const std::string stamped = rh_stamped(rh_plain(1));
  EXPECT_EQ(store::cutover::substitute_view(stamped), stamped);
  set_read_only_view(rh_plain(3));
  EXPECT_EQ(store::cutover::substitute_view(stamped), rh_plain(3));
  EXPECT_EQ(store::cutover::substitute_view(rh_plain(2)), rh_plain(2));
  set_read_only_view(std::nullopt);
  EXPECT_EQ(store::cutover::substitute_view(stamped), stamped);
}

}  // namespace

// ---- The read-only view through the file backend ----------------------------

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/reload.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"

namespace {

// A readOnly outcome with a usable kept catalog copy: the in-memory workspace
// is reloaded from the view in place of the stamped agents.json, and later
// read-throughs keep showing it; once the view is cleared the stamped file's
// own body is read again.
TEST(Rehome, ReadOnlyOutcomeShowsTheCatalogThroughTheFileBackend) {
  store_testing::Home home;
  store_testing::Instance app;
  rh_put(home.primary(), rh_stamped(rh_plain(1)));
  rh_put(backups_dir(home.primary()) / "catalog-7.json", rh_plain(3));
  store::cutover::CutoverState cut;
  store::cutover::CutoverEnv env;
  env.app = app.app.get();
  env.state = &cut;
  env.workspace = home.primary();
  app.state.store.open_gate();
  testing_support::LogCapture log;
  store::cutover::apply_outcome(env, {store::cutover::DecisionOutcome::Kind::read_only, "engineMismatch"}, false);
  EXPECT_EQ(log.matching("store.read_only_view source=catalog threads=3 reason=engineMismatch").size(), 1u);
  EXPECT_EQ(app.state.workspace.lock()->projects.size(), 3u);
  EXPECT_EQ(store::read_through(app.state, *app.app).projects.size(), 3u);

  set_read_only_view(std::nullopt);
  auto handle = store::Store::for_app(*app.app, app.state);
  ASSERT_TRUE(handle);
  workspace_watch::reload(*handle);
  EXPECT_EQ(app.state.workspace.lock()->projects.size(), 1u) << "the stamped file's own body";
}

// The names of kept backups: "catalog-" or "premigration-", an unsigned
// decimal (one optional "+"), ".json"; everything else is passed over.
TEST(BackupNames, Table) {
  testing_support::TempDir dir;
  for (const char* name : {"catalog-12.json", "catalog-.json", "catalog-+.json", "catalog--3.json",
                           "catalog-12.json.tmp", "premigration-+7.json", "catalog-1 2.json", "Catalog-3.json",
                           "catalog-18446744073709551615.json", "catalog-18446744073709551616.json", "notes.txt"}) {
    rh_put(dir.path() / name, "x");
  }
  std::vector<std::tuple<std::uint64_t, store::BackupEntry::Kind, std::string>> got;
  for (const auto& e : store::list_backups(dir.path())) got.emplace_back(e.key, e.kind, e.name);
  std::sort(got.begin(), got.end());
  using K = store::BackupEntry::Kind;
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, K, std::string>>{
                     {7, K::premigration, "premigration-+7.json"},
                     {12, K::catalog, "catalog-12.json"},
                     {18446744073709551615u, K::catalog, "catalog-18446744073709551615.json"}}));
}

}  // namespace
