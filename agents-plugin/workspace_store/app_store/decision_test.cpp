// The backend decision rule as one table, and the file facts it reads.
#include "agents-plugin/workspace_store/app_store/decision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/dev_decision.hpp"

#include <fstream>

#include <boost/json/parse.hpp>

#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace decision_test {

namespace {

using namespace store::cutover;
using K = FileState::Kind;
using E = EngineSupport;
using S = EngineStoreState;
using D = Decision::Kind;

// The stamp time is fixed at 5, so the replacement cases below can sit just past it (6) or exactly
// on it (5).
FileState dc_stamped(bool matches) { return FileState{K::stamped, matches, 5}; }

// The rule stops at its first match, so many rows carry facts that would also satisfy a later
// step. The expected reason then shows which step answered, where the kind alone would not:
// several plain-file rows end in stay_file for different reasons.
TEST(StoreDecision, Rule) {
  struct Case {
    const char* name;
    DecisionFacts facts;
    D kind;
    std::string_view reason;
  };
  // The schema version is raised from its default of 1 to 2 here. Left at 1, a plain file would
  // end at "cutoverNotEnabled" before its state or the engine's was looked at. Held, the dev flags
  // and the last attempt keep their defaults.
  const auto facts = [](FileState file, E engine, S store) {
    DecisionFacts f;
    f.file = file;
    f.readable_schema_version = 2;
    f.engine = engine;
    f.engine_store = store;
    return f;
  };
  // Without the held flag these same facts give a cut-over, as the row "plain, fresh store" shows,
  // so the flag alone causes the change.
  auto held = facts(FileState::of(K::plain), E::has_store, S::not_migrated);
  held.held = true;
  auto not_enabled = facts(FileState::of(K::plain), E::has_store, S::not_migrated);
  not_enabled.readable_schema_version = 1;
  // Version 2 is not enough for the dev family: dev_off still gives "cutoverNotEnabled", and only
  // the data directory flag set in dev_on lets the cut-over through.
  auto dev_off = not_enabled;
  dev_off.readable_schema_version = 2;
  dev_off.dev_family = true;
  auto dev_on = dev_off;
  dev_on.dev_data_dir = true;
  // Both attempt cases use facts that would otherwise cut over, so an earlier failure or refusal
  // is what keeps the file in use.
  auto failed = facts(FileState::of(K::plain), E::has_store, S::not_migrated);
  failed.last_attempt = LastAttempt::cutover_failed;
  auto refused = failed;
  refused.last_attempt = LastAttempt::migrate_refused;
  // An unsealed store behind a matching stamp is a cut-over to resume. The stamp is judged before
  // the last attempt, so the recorded failure must not block the resume.
  auto stamped_failed = facts(dc_stamped(true), E::has_store, S::unsealed);
  stamped_failed.last_attempt = LastAttempt::cutover_failed;
  // These facts would give use_store if held were false, which proves that held is tested before
  // the stamp.
  auto stamped_held = facts(dc_stamped(true), E::has_store, S::cut_over);
  stamped_held.held = true;
  // The distribution is gone: a stamped file comes home, whatever the engine says.
  auto distro_gone = facts(dc_stamped(true), E::unreachable, S::no_export);
  // With this flag false the same facts give read_only with "engineUnreachable", so the flag is
  // what turns the result into a revert.
  distro_gone.distro_absent = true;
  // A plain file has nothing to bring home, so the flag changes nothing and the unreachable engine
  // decides.
  auto distro_gone_plain = facts(FileState::of(K::plain), E::unreachable, S::no_export);
  distro_gone_plain.distro_absent = true;
  // The stamp's engine was replaced (stamp at 5): bring home and cut over anew.
  const auto replaced = [&](std::uint64_t at, S store) {
    // The stamp must not match here, because a replaced engine has another id. Time 6 is later
    // than the stamp's 5 and gives rehome; time 5 is not later, so the mismatch stands. A store
    // that is already cut over also keeps the mismatch, even at time 6.
    auto f = facts(dc_stamped(false), E::has_store, store);
    f.engine_replaced_at = at;
    return f;
  };

  // Rows that share a store state but differ in file kind are worth reading together: a cut-over
  // store means use_store for a matching stamp, read_only for another engine's stamp, and
  // "storeWithoutStamp" for a plain file.
  const Case cases[] = {
      {"held beats everything", held, D::stay_file, "held"},
      {"held beats a stamp", stamped_held, D::stay_file, "held"},
      {"stamped, old engine", facts(dc_stamped(true), E::without_store, S::no_export), D::read_only, "engineTooOld"},
      {"stamped, no engine", facts(dc_stamped(true), E::unreachable, S::no_export), D::read_only, "engineUnreachable"},
      {"stamped, unsealed: resume", facts(dc_stamped(true), E::has_store, S::unsealed), D::cutover, ""},
      {"stamped, cut over", facts(dc_stamped(true), E::has_store, S::cut_over), D::use_store, ""},
      {"stamped, no export", facts(dc_stamped(true), E::has_store, S::no_export), D::read_only, "engineUnreachable"},
      {"stamped, store never migrated", facts(dc_stamped(true), E::has_store, S::not_migrated), D::read_only,
       "engineStoreMissing"},
      {"stamped, imported store", facts(dc_stamped(true), E::has_store, S::other_mode), D::read_only,
       "engineStoreMissing"},
      {"stamped by another engine", facts(dc_stamped(false), E::has_store, S::cut_over), D::read_only,
       "engineMismatch"},
      {"a stamp ignores the last attempt", stamped_failed, D::cutover, ""},
      {"stamped, distribution gone", distro_gone, D::revert, "distroAbsent"},
      {"plain, distribution gone", distro_gone_plain, D::stay_file, "engineUnreachable"},
      {"engine replaced after the stamp", replaced(6, S::not_migrated), D::rehome, "engineReplaced"},
      {"replaced engine, unsealed", replaced(6, S::unsealed), D::rehome, "engineReplaced"},
      {"replaced before the stamp", replaced(5, S::not_migrated), D::read_only, "engineMismatch"},
      {"replaced engine already cut over", replaced(6, S::cut_over), D::read_only, "engineMismatch"},
      {"gate below 2", not_enabled, D::stay_file, "cutoverNotEnabled"},
      {"dev family without data dir", dev_off, D::stay_file, "cutoverNotEnabled"},
      {"dev family with data dir", dev_on, D::cutover, ""},
      {"after a failed cut-over", failed, D::stay_file, "cutoverFailed"},
      {"after a refusal", refused, D::stay_file, "migrateRefused"},
      {"no file", facts(FileState::of(K::absent), E::has_store, S::not_migrated), D::stay_file, "noWorkspaceFile"},
      {"unreadable file", facts(FileState::of(K::unreadable), E::has_store, S::not_migrated), D::stay_file,
       "workspaceUnreadable"},
      {"plain, old engine", facts(FileState::of(K::plain), E::without_store, S::no_export), D::stay_file,
       "engineWithoutStore"},
      {"plain, no engine", facts(FileState::of(K::plain), E::unreachable, S::no_export), D::stay_file,
       "engineUnreachable"},
      {"plain, fresh store", facts(FileState::of(K::plain), E::has_store, S::not_migrated), D::cutover, ""},
      {"plain, unsealed store", facts(FileState::of(K::plain), E::has_store, S::unsealed), D::cutover, ""},
      {"plain, store cut over elsewhere", facts(FileState::of(K::plain), E::has_store, S::cut_over), D::stay_file,
       "storeWithoutStamp"},
      {"plain, imported store", facts(FileState::of(K::plain), E::has_store, S::other_mode), D::stay_file,
       "storeWithoutStamp"},
      {"plain, no export", facts(FileState::of(K::plain), E::has_store, S::no_export), D::stay_file,
       "engineUnreachable"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
  // tells which row broke.
  for (const auto& c : cases) {
    const Decision d = decide(c.facts);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  // The words are checked apart from the enum because they are text of their own: a renamed word
  // would pass the table above.
  EXPECT_EQ(decide(held).word(), "stayFile");
  EXPECT_EQ(decide(distro_gone).word(), "revert");
  EXPECT_EQ(decide(replaced(6, S::unsealed)).word(), "rehome");
  EXPECT_EQ(decide(facts(dc_stamped(true), E::has_store, S::cut_over)).reason_word(), "-");
}

// The same path is rewritten from step to step, so each check depends on the text written last
// before it.
TEST(StoreDecision, Facts) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "agents.json";
  EXPECT_EQ(file_state(path, std::nullopt).kind, K::absent);
  // The stream is a temporary: it truncates the old text on opening and is flushed and closed at
  // the end of the statement. The next file_state call therefore reads the complete new text.
  const auto write = [&](std::string_view text) { std::ofstream(path, std::ios::binary) << text; };
  write("");
  EXPECT_EQ(file_state(path, std::nullopt).kind, K::unreadable);
  write("{\"schemaVersion\":1,\"projects\":[]}");
  EXPECT_EQ(file_state(path, std::nullopt).kind, K::plain);
  // The three checks that follow differ only in the engine id. With no id the stamp counts as
  // matching, "e1" matches, and "e2" gives matches_engine false while the time 77 is still
  // reported.
  write(R"({"schemaVersion":2,"migratedTo":{"engineId":"e1","at":77},"projects":[]})");
  EXPECT_EQ(file_state(path, std::nullopt), (FileState{K::stamped, true, 77}));
  EXPECT_EQ(file_state(path, "e1"), (FileState{K::stamped, true, 77}));
  EXPECT_EQ(file_state(path, "e2"), (FileState{K::stamped, false, 77}));
  // The path still holds the stamped version 2 text, so the file is kept read-only and the
  // caller's reason is passed back unchanged.
  EXPECT_EQ(kept_read_only(path, "held"), std::optional<std::string>("held"));

  // a file that is there but cannot be read is unreadable, never a throw:
  // a folder at the path, a FIFO (which a blocking read would wait on)
  const auto folder = dir.path() / "folder.json";
  std::filesystem::create_directories(folder);
  const auto fifo = dir.path() / "fifo.json";
  // The FIFO has no writer, so an ordinary blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Here the caller's "held" is replaced: a file that cannot be read reports its own reason.
  for (const auto& at : {folder, fifo}) {
    EXPECT_EQ(file_state(at, std::nullopt).kind, K::unreadable) << at;
    EXPECT_EQ(kept_read_only(at, "held"), std::optional<std::string>("workspaceUnreadable")) << at;
  }
  EXPECT_EQ(kept_read_only(dir.path() / "absent.json", "held"), std::nullopt);
  {
    // missing, its backup is the only copy: one cut short keeps it unreadable,
    // by the backup's reason (not a file that is not there)
    testing_support::OwnHome home;
    const auto backup = home.path() / ".vantory" / "workspace-backup.json";
    std::filesystem::create_directories(backup.parent_path());
    // The text stops in the middle of a member, so the backup exists but does not parse.
    std::ofstream(backup, std::ios::binary) << R"({"schemaVersion":1,"projects":[{"id":)";
    EXPECT_EQ(kept_read_only(dir.path() / "absent.json", "held"),
              std::optional<std::string>("workspaceBackupUnreadable"));
    // Once the backup is whole, the same absent path gives no read-only reason, so the broken
    // backup alone caused the one above.
    std::ofstream(backup, std::ios::binary | std::ios::trunc) << R"({"schemaVersion":1,"projects":[]})";
    EXPECT_EQ(kept_read_only(dir.path() / "absent.json", "held"), std::nullopt);
  }

  const auto mf = [](std::string_view text) { return engine_store_state(boost::json::parse(text)); };
  EXPECT_EQ(mf("null"), S::not_migrated);
  EXPECT_EQ(mf(R"({"mode":"cutover","sealed":false})"), S::unsealed);
  EXPECT_EQ(mf(R"({"mode":"cutover","sealed":true})"), S::cut_over);
  EXPECT_EQ(mf(R"({"mode":"import"})"), S::other_mode);
  // A value that is neither null nor an object counts as another mode. Only null means not
  // migrated, so odd data can't open the way to a new cut-over.
  EXPECT_EQ(mf("7"), S::other_mode);

  EXPECT_EQ(readable_schema_version(), 2u);
  // The size pins the built-in gate text byte for byte in length, final newline included.
  EXPECT_EQ(kReleaseGate.size(), 48u);
  // A negative version falls back to 1 and does not wrap to a huge unsigned number, which would
  // pass the gate. Text that is not JSON falls back the same way.
  EXPECT_EQ(readable_schema_version("{\"readableSchemaVersion\":-3}"), 1u);
  EXPECT_EQ(readable_schema_version("nope"), 1u);
  EXPECT_FALSE(dev_family());
  EXPECT_TRUE(dev_family("devpeer"));

  // The fingerprint of an empty file hashes eight zero bytes.
  const auto empty = fingerprint("");
  EXPECT_EQ(empty.length, 0u);
  // The length 8 must be given: a view built from the literal alone would end at its first zero
  // byte.
  EXPECT_EQ(empty.hash, workspace_lock::siphash(1, 3, 0, 0, std::string_view("\0\0\0\0\0\0\0\0", 8)));
}

// The whole line is compared, so the order of the fields and their spelling are fixed along with
// the values.
TEST(ImportLine, CountsOrDashes) {
  store::migrate::MigrateCounts counts;
  counts.projects = 2;
  counts.threads = 5;
  EXPECT_EQ(store::import_line_fields("ok", "-", counts, 12), "mode=import outcome=ok reason=- projects=2 threads=5 took_ms=12");
  // Absent counts print as dashes, which keeps a refused import apart from one that really
  // imported 0 projects.
  EXPECT_EQ(store::import_line_fields("refused", "duplicateId", std::nullopt, 0),
            "mode=import outcome=refused reason=duplicateId projects=- threads=- took_ms=0");
  EXPECT_EQ(store::import_line_fields("failed", "", std::nullopt, 3),
            "mode=import outcome=failed reason=- projects=- threads=- took_ms=3");
}

}  // namespace

}  // namespace decision_test
