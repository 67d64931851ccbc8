/*
 * Checks the ui-state store on two levels: apply_patch and cut_to_characters run on values in
 * memory, while patch_in and load_in run on real files in temporary folders. The file tests patch
 * or plant a file, then compare the raw bytes read by slurp, the state load_in returns, or both,
 * so key order and omitted keys in the JSON are pinned along with the values. Tests that count log
 * lines create their LogCapture before the calls expected to log. One test races two helper
 * processes on a single file and needs the build to define UI_STATE_PATCH_CHILD as that program's
 * path.
 */
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the children
// run with this process's environment.
extern char** environ;

namespace file_test {

namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;

// Uses lstat, so a symbolic link reports on itself and not on its target. A missing file gives 0,
// which cannot match the 0600 or 0640 the tests expect, so absence fails the comparison too.
unsigned usf_mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Builds a patch that touches one agent's composer draft. With nullopt the key is still present in
// the patch, which means "remove this draft"; a key that is absent means "leave it alone".
ui_state::Patch usf_draft(const std::string& agent, std::optional<std::string> text) {
  ui_state::Patch p;
  p.composer_drafts[agent] = std::move(text);
  return p;
}

// Lists the copies set aside in a folder. The prefix leaves out the live file and its lock, and
// the result is sorted because directory iteration has no defined order.
std::vector<std::string> usf_corrupt_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ui-state.json.corrupt-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UiStatePatch, RulesAndLimits) {
  ui_state::UiState base;
  base.active_agent_id = "a";
  // Each map gets one entry per rule: one the patch does not name, one it removes with nullopt,
  // and one it sets to an empty value, which must also count as removal.
  base.composer_drafts = {{"keep", "k"}, {"gone", "g"}, {"empty", "e"}};
  base.saved_drafts = {{"s-keep", {"1"}}, {"s-gone", {"2"}}, {"s-empty", {"3"}}};

  ui_state::Patch p;
  p.composer_drafts["gone"] = std::nullopt;
  p.composer_drafts["empty"] = std::string();
  p.composer_drafts["new"] = std::string("n");
  p.saved_drafts["s-gone"] = std::nullopt;
  p.saved_drafts["s-empty"] = std::vector<std::string>{};
  std::vector<std::string> many;
  // Five more than the saved drafts kept for one agent. The oldest go first: of "1" to "25", "6"
  // to "25" remain, hence begin() + 5 below.
  for (int i = 1; i <= 25; ++i) many.push_back(std::to_string(i));
  p.saved_drafts["s-many"] = many;

  ui_state::UiState s = base;
  ui_state::apply_patch(s, p);
  EXPECT_EQ(s.active_agent_id, "a");  // no key: kept
  EXPECT_EQ(s.composer_drafts, (std::map<std::string, std::string>{{"keep", "k"}, {"new", "n"}}));
  // The size is asserted before the lookups because operator[] would insert a missing key and so
  // hide an entry that was lost or add one that was not there.
  ASSERT_EQ(s.saved_drafts.size(), 2u);
  EXPECT_EQ(s.saved_drafts["s-keep"], std::vector<std::string>{"1"});
  EXPECT_EQ(s.saved_drafts["s-many"], std::vector<std::string>(many.begin() + 5, many.end()));

  ui_state::Patch clear;
  // The field has three states: left unset it keeps the stored id, set to an empty optional it
  // clears the id, and set to a text it replaces the id.
  clear.active_agent_id = std::optional<std::string>();
  ui_state::apply_patch(s, clear);
  EXPECT_EQ(s.active_agent_id, std::nullopt);
  ui_state::Patch set;
  set.active_agent_id = std::optional<std::string>("b");
  ui_state::apply_patch(s, set);
  EXPECT_EQ(s.active_agent_id, "b");

  // Lengths are tested in bytes, cuts made in characters.
  struct Row {
    std::string in;
    std::size_t limit;
    std::size_t want_bytes;
  };
  std::string two_byte;
  // This character takes two bytes in UTF-8, so 50,001 of them make 100,002 bytes: over the draft
  // limit counted in bytes, yet under it counted in characters.
  for (int i = 0; i < 50'001; ++i) two_byte += "\xc3\xa9";
  // The last row passes the byte test and is then really cut: 10,000 one-byte and 10,001 two-byte
  // characters are 20,001 characters, and keeping 20,000 of them leaves 10,000 + 2 * 10,000 =
  // 30,000 bytes.
  const Row rows[] = {
      {std::string(100'000, 'x'), ui_state::kComposerDraftLimit, 100'000},
      {std::string(100'001, 'x'), ui_state::kComposerDraftLimit, 100'000},
      {two_byte, ui_state::kComposerDraftLimit, 100'002},  // 50,001 characters: whole
      {std::string(20'000, 'x'), ui_state::kSavedDraftLimit, 20'000},
      {std::string(20'001, 'x'), ui_state::kSavedDraftLimit, 20'000},
      {std::string(10'000, 'x') + two_byte.substr(0, 20'002), ui_state::kSavedDraftLimit, 30'000},
  };
  for (const Row& row : rows) {
    const std::string cut = ui_state::cut_to_characters(row.in, row.limit);
    EXPECT_EQ(cut.size(), row.want_bytes) << row.in.size();
    // The cut must be a plain prefix of the input, with nothing appended or rewritten.
    EXPECT_EQ(cut, row.in.substr(0, cut.size()));
  }
  ui_state::UiState limited;
  // The limit has to be applied by apply_patch itself, not left to its callers.
  ui_state::apply_patch(limited, usf_draft("a", std::string(100'001, 'x')));
  EXPECT_EQ(limited.composer_drafts["a"].size(), 100'000u);
}

// A send's draft: tied to its message while it goes, dropped once the engine
// took it only when it is still that draft, judged on the state as it stands
// under the lock (a draft typed meanwhile stays).
TEST(UiStatePatch, ASentMessageDropsOnlyItsOwnDraft) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> drafts;  // agent "a"'s stored draft, when any
    std::map<std::string, std::string> sends;   // its tie, when any
    std::optional<std::string> found;           // the draft the send found when it began
    bool dropped;
  };
  // A tie decides before the text does. In the third row the stored text equals what the send
  // found, but the tie names m2, so m1's drop must leave it. The found text counts only when there
  // is no tie, and with neither a tie nor a found text the draft stays.
  const Row rows[] = {
      {"tied to the message", {{"a", "hello"}}, {{"a", "m1"}}, std::nullopt, true},
      {"tied to the message, found another", {{"a", "hello"}}, {{"a", "m1"}}, "hell", true},
      {"tied to a later message", {{"a", "hello"}}, {{"a", "m2"}}, "hello", false},
      {"untied and still what the send found", {{"a", "hello"}}, {}, "hello", true},
      {"typed since the send began", {{"a", "more"}}, {}, "hello", false},
      {"untied, the send found none", {{"a", "hello"}}, {}, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ui_state::UiState s;
    s.composer_drafts = row.drafts;
    // A second agent's draft is present in every row, so a drop that reached beyond agent "a"
    // would show.
    s.composer_drafts["b"] = "other agent";
    s.draft_sends = row.sends;
    ui_state::Patch p;
    p.sent.emplace("a", ui_state::Patch::Sent{"m1", row.found});
    ui_state::apply_patch(s, p);
    EXPECT_EQ(s.composer_drafts.contains("a"), !row.dropped);
    EXPECT_EQ(s.composer_drafts.at("b"), "other agent");
    // A dropped draft must take its tie along, or the tie would name a draft that no longer
    // exists.
    if (row.dropped) {
      EXPECT_FALSE(s.draft_sends.contains("a"));
    }
  }

  // a tie goes with a draft set or removed without one, and only ties a draft
  ui_state::UiState s;
  ui_state::Patch tie = usf_draft("a", "hello");
  tie.draft_sends["a"] = "m1";
  // Agent "none" has no draft, so this tie has nothing to hold on to and must not be stored.
  tie.draft_sends["none"] = "m9";
  ui_state::apply_patch(s, tie);
  EXPECT_EQ(s.draft_sends, (std::map<std::string, std::string>{{"a", "m1"}}));
  // A new text without a tie is no longer the text that m1 carried. Were the old tie kept, m1's
  // drop would delete the longer draft.
  ui_state::apply_patch(s, usf_draft("a", "hello, and more"));
  EXPECT_TRUE(s.draft_sends.empty());
}

TEST(UiStateFile, ATiedDraftReadsBackAndAFileWithoutTiesIsUnchanged) {
  testing_support::TempDir dir("ui-state-ties");
  ui_state::Patch tie = usf_draft("a", "hello");
  tie.draft_sends["a"] = "m1";
  ASSERT_TRUE(ui_state::patch_in(dir.path(), tie).has_value());
  // The raw bytes show where the ties go, after the four keys that are written even when empty or
  // null.
  EXPECT_EQ(slurp(dir.path() / "ui-state.json"),
            R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a":"hello"},"savedDrafts":{},)"
            R"("draftSends":{"a":"m1"}})");
  EXPECT_EQ(ui_state::load_in(dir.path()).draft_sends, (std::map<std::string, std::string>{{"a", "m1"}}));
  // The send found no draft when it began, so only the stored tie to m1 can justify this drop.
  ui_state::Patch sent;
  sent.sent.emplace("a", ui_state::Patch::Sent{"m1", std::nullopt});
  ASSERT_TRUE(ui_state::patch_in(dir.path(), sent).has_value());
  // Once the last tie is gone the draftSends key goes as well, which returns the file to the form
  // it has without ties.
  EXPECT_EQ(slurp(dir.path() / "ui-state.json"),
            R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
}

TEST(UiStateFile, FirstPatchWritesAPrivateFileAndItsFingerprint) {
  testing_support::OwnHome home;
  // The path expected below lies under the home's .config, so a value of this variable from the
  // surrounding environment must not redirect it.
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const kit::AppHandle app;
  const fs::path path = home.path() / ".config" / "vantory" / "apps" / "agents" / "ui-state.json";
  ASSERT_EQ(ui_state::state_path(app), path);

  // Loading with no file present gives the default state and must not create the file; only a
  // patch writes.
  EXPECT_EQ(ui_state::load(app), ui_state::UiState{});
  EXPECT_FALSE(fs::exists(path));

  ui_state::Patch p;
  p.active_agent_id = std::optional<std::string>("agent-1");
  auto written = ui_state::patch(app, p);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(slurp(path), R"({"schemaVersion":1,"activeAgentId":"agent-1","composerDrafts":{},"savedDrafts":{}})");
  EXPECT_EQ(usf_mode(path), 0600u);
  // The remembered fingerprint must match one computed over the exact bytes on disk, so it has to
  // be taken from the text as written.
  EXPECT_EQ(ui_state::last_write().get(), workspace_lock::fingerprint(slurp(path)));
  // The state a patch returns is the state a later load sees, so a caller need not read the file
  // again.
  EXPECT_EQ(ui_state::load(app), *written);
}

TEST(UiStateFile, KeepsUnknownKeysAndUpgradesAFileWithoutVersion) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "ui-state.json";
  // Has no schemaVersion and carries a key the store does not know, with a nested value to show
  // that it is kept whole.
  spill(path, R"({"composerDrafts":{"a":"x"},"future":[1,{"k":null}]})");
  const ui_state::UiState loaded = ui_state::load_in(dir.path());
  // A missing version loads as 0. The load leaves the file as it is; the next patch writes version
  // 1.
  EXPECT_EQ(loaded.schema_version, 0u);
  EXPECT_EQ(loaded.composer_drafts.at("a"), "x");

  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("b", "y")).has_value());
  // Known keys come first in their fixed order, and the unknown one follows with its value
  // unchanged.
  EXPECT_EQ(slurp(path),
            R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a":"x","b":"y"},"savedDrafts":{},)"
            R"("future":[1,{"k":null}]})");
}

TEST(UiStateFile, NewerFileIsLeftAloneAndLoggedOnce) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  const fs::path path = dir.path() / "ui-state.json";
  const std::string newer = R"({"schemaVersion":2,"activeAgentId":"x","composerDrafts":{"a":"b"},"what":1})";
  spill(path, newer);

  // Only the version is taken from a newer file. Its agent id and drafts are not shown, even
  // though their keys look familiar.
  const ui_state::UiState loaded = ui_state::load_in(dir.path());
  EXPECT_TRUE(loaded.read_only);
  EXPECT_EQ(loaded.schema_version, 2u);
  EXPECT_EQ(loaded.active_agent_id, std::nullopt);
  EXPECT_TRUE(loaded.composer_drafts.empty());

  // Patching a newer file reports success but returns the unchanged read-only state. A caller that
  // must know whether its change was stored has to look at read_only, not just at the result.
  auto patched = ui_state::patch_in(dir.path(), usf_draft("a", "c"));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(*patched, loaded);
  (void)ui_state::load_in(dir.path());
  EXPECT_EQ(slurp(path), newer);
  // Two loads and a patch have met the newer file by now, yet the warning appears a single time.
  EXPECT_EQ(log.matching("WARN ui_state.newer_schema found=2 readable=1").size(), 1u);
}

TEST(UiStateFile, UnparseableFileIsSetAsideUnderAFreeName) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  const fs::path path = dir.path() / "ui-state.json";
  const std::string broken = R"({"schemaVersion":1,"activeAgentId":)";
  spill(path, broken);

  // A load falls back to the defaults and leaves the broken file in place. Moving it aside is left
  // to the patch, which is about to write a new one.
  EXPECT_EQ(ui_state::load_in(dir.path()), ui_state::UiState{});
  EXPECT_EQ(slurp(path), broken);
  EXPECT_EQ(log.matching("WARN ui_state.unparseable").size(), 1u);

  // The plain name of this second (and the next, should the clock tick) is taken.
  const auto now = static_cast<long long>(std::time(nullptr));
  for (long long t = now; t <= now + 2; ++t) spill(dir.path() / ("ui-state.json.corrupt-" + std::to_string(t)), "old");

  auto patched = ui_state::patch_in(dir.path(), usf_draft("a", "fresh"));
  ASSERT_TRUE(patched.has_value()) << patched.error().text();
  EXPECT_EQ(patched->composer_drafts.at("a"), "fresh");
  const auto names = usf_corrupt_names(dir.path());
  // The three names taken above plus the copy the patch moved.
  ASSERT_EQ(names.size(), 4u);
  std::string moved;
  // The moved copy is recognised by its "-1" ending, the first suffix tried when the plain name is
  // taken. The other three must still hold "old", which shows that no earlier copy was
  // overwritten.
  for (const std::string& n : names) {
    if (n.ends_with("-1")) moved = n;
    else EXPECT_EQ(slurp(dir.path() / n), "old");
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(slurp(dir.path() / moved), broken);
  EXPECT_EQ(log.matching("WARN ui_state.quarantined").size(), 1u);
  EXPECT_EQ(ui_state::load_in(dir.path()).composer_drafts.at("a"), "fresh");
}

TEST(UiStateFile, NoFreeQuarantineNameLeavesTheFile) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "ui-state.json";
  spill(path, "not json");
  // Take every name of the seconds up to two past the end of the filling: on a
  // loaded machine making the names takes seconds itself.
  long long last = static_cast<long long>(std::time(nullptr)) - 1;
  // The clock is read again on each round, so the loop ends only when the names reach two seconds
  // past the present, however long the filling took. Starting one below the current second makes
  // the first ++last land on it.
  while (last < static_cast<long long>(std::time(nullptr)) + 2) {
    const std::string base = "ui-state.json.corrupt-" + std::to_string(++last);
    spill(dir.path() / base, "");
    // The plain name counts as one of the kQuarantineNames, so the suffixes run from 1 to one less
    // than that. The files stay empty because their existence alone blocks a name.
    for (int n = 1; n < ui_state::kQuarantineNames; ++n) spill(dir.path() / (base + "-" + std::to_string(n)), "");
  }
  testing_support::LogCapture log;
  auto patched = ui_state::patch_in(dir.path(), usf_draft("a", "x"));
  // With no name left the patch must fail and not overwrite the file, since that would destroy the
  // only copy of its content.
  ASSERT_FALSE(patched.has_value());
  EXPECT_TRUE(patched.error().message.ends_with(": 1000 names taken")) << patched.error().message;
  EXPECT_EQ(slurp(path), "not json");
  EXPECT_EQ(log.matching("WARN ui_state.patch_failed").size(), 1u);
}

// A file that is not UTF-8 is set aside like an unparseable one, instead of
// failing every patch from then on.
TEST(UiStateFile, NonUtf8FileIsSetAsideByThePatch) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  const fs::path path = dir.path() / "ui-state.json";
  // The byte 0xff never occurs in UTF-8, while the text around it is well-formed JSON, so the
  // encoding is the only thing wrong here.
  const std::string bad = "{\"activeAgentId\":\"\xff\"}";
  spill(path, bad);

  EXPECT_EQ(ui_state::load_in(dir.path()), ui_state::UiState{});
  EXPECT_EQ(slurp(path), bad);
  // Bad encoding is logged as load_failed, unlike the unparseable warning for broken JSON, though
  // the patch treats both files alike.
  const auto failed = log.matching("WARN ui_state.load_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("UTF-8"), std::string::npos) << failed[0];

  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("a", "1")).has_value());
  // The second patch shows that the first left a readable file: there is still one copy set aside,
  // and both drafts are stored.
  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("b", "2")).has_value());
  const auto names = usf_corrupt_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(slurp(dir.path() / names[0]), bad);
  EXPECT_EQ(ui_state::load_in(dir.path()).composer_drafts.size(), 2u);
}

TEST(UiStateFile, UnreadableFileFailsThePatchAndLoadsAsDefault) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  // A directory under the file's name makes reading fail for any user, whereas removed permissions
  // would not stop root.
  fs::create_directories(dir.path() / "ui-state.json");
  EXPECT_EQ(ui_state::load_in(dir.path()), ui_state::UiState{});
  EXPECT_EQ(log.matching("WARN ui_state.load_failed").size(), 1u);
  auto patched = ui_state::patch_in(dir.path(), usf_draft("a", "1"));
  // A file that cannot be read is not set aside like a broken one: the patch gives up with an
  // error, because nothing is known about what it holds.
  ASSERT_FALSE(patched.has_value());
  EXPECT_EQ(patched.error().message, "ui-state file is unreadable: " + (dir.path() / "ui-state.json").string());
  EXPECT_EQ(log.matching("WARN ui_state.patch_failed").size(), 1u);
}

// The write never goes through a fixed temporary name (a link planted there
// is not followed), keeps the old file's mode, and clears what killed
// writers left behind.
TEST(UiStateFile, DurableWriteKeepsModeAndClearsLeftovers) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "ui-state.json";
  const fs::path victim = dir.path() / "victim";
  spill(victim, "precious");
  // The link uses this process's own id, the name a writer would pick if it built its temporary
  // name from the pid alone. Writing through it would change victim.
  fs::create_symlink(victim, dir.path() / ("ui-state.tmp" + std::to_string(::getpid())));
  spill(dir.path() / "ui-state.tmp12345", "{}");
  spill(dir.path() / ".ui-state.json.store-tmp-999-0", "{}");
  // Looks like a leftover, but has no number after "tmp", so the clean-up must leave it.
  spill(dir.path() / "ui-state.tmpx", "not a leftover");

  spill(path, R"({"schemaVersion":1})");
  // Differs from the 0600 of a newly created file, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("a", "1")).has_value());

  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(usf_mode(path), 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The planted link and both numbered leftovers are gone, while victim is still there, so the
  // link was removed and not its target. The lock file stays after the patch.
  EXPECT_EQ(names, (std::vector<std::string>{"ui-state.json", "ui-state.json.lock", "ui-state.tmpx", "victim"}));
}

// A patch waits for the lock's holder; a load never does.
TEST(UiStateFile, PatchWaitsForTheLockLoadDoesNot) {
  testing_support::TempDir dir;
  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("first", "1")).has_value());
  // Takes the same lock file that patch_in uses. The waiting writer is a thread of this process,
  // so the lock has to exclude holders within one process as well as between processes.
  auto held = workspace_lock::LockedFile::acquire(dir.path() / "ui-state.json.lock");
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(ui_state::patch_in(dir.path(), usf_draft("second", "2")).has_value());
    done = true;
  });
  // Runs while the lock is held; a load that took the lock would hang here. It sees just the first
  // draft.
  EXPECT_EQ(ui_state::load_in(dir.path()).composer_drafts.size(), 1u);
  // Gives the writer time to reach the lock. A thread that starts late cannot fail the next check,
  // since done is still false then.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  // Assigning an error destroys the LockedFile inside the expected, and that releases the lock. It
  // must come before join, or the writer would wait forever.
  held = std::unexpected(workspace_lock::Error{"released", ""});
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ui_state::load_in(dir.path()).composer_drafts.size(), 2u);
}

// Two processes patching at once: every key of both survives.
TEST(UiStateFile, TwoProcessesKeepBothKeys) {
  testing_support::TempDir dir;
  constexpr int kEach = 60;
  std::vector<pid_t> children;
  // Both children are started before either is waited for, so their patches overlap. Different
  // prefixes keep their keys apart, so a missing key can only be a lost update.
  for (const char* prefix : {"left-", "right-"}) {
    const std::string count = std::to_string(kEach);
    std::vector<char*> argv = {const_cast<char*>(UI_STATE_PATCH_CHILD), const_cast<char*>(dir.path().c_str()),
                               const_cast<char*>(prefix), const_cast<char*>(count.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, UI_STATE_PATCH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit status has meaning only for a normal exit; a child
    // killed by a signal fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const ui_state::UiState final_state = ui_state::load_in(dir.path());
  // 2 * 60 = 120 keys. A patch that read the file before taking the lock could write back an old
  // state and lose the other child's key.
  ASSERT_EQ(final_state.composer_drafts.size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(final_state.composer_drafts.at("left-" + std::to_string(i)), "draft " + std::to_string(i));
    EXPECT_EQ(final_state.composer_drafts.at("right-" + std::to_string(i)), "draft " + std::to_string(i));
  }
}


// The page's write tying a send's text to its message can land after that
// send's drop (killed then, the sent text would come back as a draft): the
// store refuses it. Each step is one patch in the order the file got them.
TEST(UiStateFile, ATieThatComesAfterItsSendsDropStoresNoDraft) {
  enum class Step { typed, tie, drop_found_none, drop_found_typed, tie_next };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> draft;  // the agent's draft after them
  };
  // In the fourth row the late tie also removes the "contin" typed before it, since "continue"
  // grew out of that text. The fifth row shows that the refusal covers m1 alone, and the last that
  // text typed after the refused tie is stored as usual.
  const Row rows[] = {
      {"tie, then the drop", {Step::tie, Step::drop_found_none}, std::nullopt},
      {"the drop, then the tie", {Step::drop_found_none, Step::tie}, std::nullopt},
      {"typing, the drop, the tie", {Step::typed, Step::drop_found_typed, Step::tie}, std::nullopt},
      {"the drop, then typing and the tie behind it", {Step::drop_found_none, Step::typed, Step::tie}, std::nullopt},
      {"the drop, then the next send's tie", {Step::drop_found_none, Step::tie_next}, "next"},
      {"typed after the tie and the drop", {Step::drop_found_none, Step::tie, Step::typed}, "contin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::TempDir dir("ui-state-late-tie");
    for (const Step step : row.steps) {
      ui_state::Patch p;
      switch (step) {
        case Step::typed: p = usf_draft("a", "contin"); break;
        case Step::tie:
          p = usf_draft("a", "continue");
          p.draft_sends["a"] = "m1";
          // The count travels with the tie in the same patch, is stored beside it as draftsSeen
          // and must go when the tie goes.
          p.drafts_seen["a"] = 1;
          break;
        case Step::drop_found_none: p.sent.emplace("a", ui_state::Patch::Sent{"m1", std::nullopt}); break;
        case Step::drop_found_typed: p.sent.emplace("a", ui_state::Patch::Sent{"m1", "contin"}); break;
        case Step::tie_next:
          p = usf_draft("a", "next");
          p.draft_sends["a"] = "m2";
          break;
      }
      ASSERT_TRUE(ui_state::patch_in(dir.path(), p).has_value());
    }
    const ui_state::UiState s = ui_state::load_in(dir.path());
    const auto draft = s.composer_drafts.find("a");
    EXPECT_EQ(draft == s.composer_drafts.end() ? std::nullopt : std::optional<std::string>(draft->second), row.draft);
    // A count must not outlive the draft it belongs to.
    EXPECT_FALSE(s.drafts_seen.contains("a") && !s.composer_drafts.contains("a"));
    // the drop's memory lasts only until the agent's next tie
    EXPECT_FALSE(s.sends_dropped.contains("a"));
  }

  // a send's tie, its count and the drop's memory read back
  testing_support::TempDir dir("ui-state-seen");
  ui_state::Patch tie = usf_draft("a", "continue");
  tie.draft_sends["a"] = "m1";
  tie.drafts_seen["a"] = 2;
  ASSERT_TRUE(ui_state::patch_in(dir.path(), tie).has_value());
  ui_state::Patch drop;
  // Agent "b" has no draft to drop, so the patch records m7 under sendsDropped, which is what lets
  // a later tie to m7 be refused.
  drop.sent.emplace("b", ui_state::Patch::Sent{"m7", std::nullopt});
  ASSERT_TRUE(ui_state::patch_in(dir.path(), drop).has_value());
  EXPECT_EQ(slurp(dir.path() / "ui-state.json"),
            R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a":"continue"},"savedDrafts":{},)"
            R"("draftSends":{"a":"m1"},"draftsSeen":{"a":2},"sendsDropped":{"b":"m7"}})");
  const ui_state::UiState back = ui_state::load_in(dir.path());
  EXPECT_EQ(back.drafts_seen, (std::map<std::string, std::uint32_t>{{"a", 2}}));
  EXPECT_EQ(back.sends_dropped, (std::map<std::string, std::string>{{"b", "m7"}}));
  // typing unties the draft and forgets its count
  ASSERT_TRUE(ui_state::patch_in(dir.path(), usf_draft("a", "continue, then")).has_value());
  EXPECT_TRUE(ui_state::load_in(dir.path()).drafts_seen.empty());
}

// A draft held at a start (tied to a send whose outcome the page has not yet
// read) and a key typed: what is typed is stored apart, so a quit then finds
// the held draft still tied, with its count. Each row is one patch after it.
TEST(UiStateFile, TextTypedWhileADraftIsHeldLeavesItTied) {
  struct Row {
    const char* what;
    ui_state::Patch next;
    std::optional<std::string> draft;  // the agent's draft after it
    std::optional<std::string> tie;
    std::optional<std::string> typed;  // its text typed apart
  };
  // Removing the typed text must leave the held draft, its tie and its count as they are.
  ui_state::Patch emptied;
  emptied.typed_drafts["a"] = std::nullopt;
  // The drop takes the draft tied to m1 but not the text typed apart, which was never part of that
  // message.
  ui_state::Patch dropped;
  dropped.sent.emplace("a", ui_state::Patch::Sent{"m1", std::nullopt});
  // A new composer draft takes the place of the held one and clears the text typed apart.
  // Otherwise "and one more" would be stored twice, once as m2's draft and once as typed text.
  ui_state::Patch next_send = usf_draft("a", "and one more");
  next_send.draft_sends["a"] = "m2";
  const Row rows[] = {
      {"nothing more", {}, "continue", "m1", "and one more"},
      {"emptied again", emptied, "continue", "m1", std::nullopt},
      {"the history read, the send not proved", usf_draft("a", "continue\n\nand one more"),
       "continue\n\nand one more", std::nullopt, std::nullopt},
      {"the history read, the send proved", usf_draft("a", std::nullopt), std::nullopt, std::nullopt, std::nullopt},
      {"the held message's drop", dropped, std::nullopt, std::nullopt, "and one more"},
      {"the typed text sent", next_send, "and one more", "m2", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::TempDir dir("ui-state-held-typed");
    ui_state::Patch held = usf_draft("a", "continue");
    held.draft_sends["a"] = "m1";
    held.drafts_seen["a"] = 1;
    ASSERT_TRUE(ui_state::patch_in(dir.path(), held).has_value());
    ui_state::Patch typed;
    typed.typed_drafts["a"] = "and one more";
    ASSERT_TRUE(ui_state::patch_in(dir.path(), typed).has_value());
    // Checked before the row's own patch: the typed text has its own key, and the draft, tie and
    // count are as the first patch left them.
    EXPECT_EQ(slurp(dir.path() / "ui-state.json"),
              R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a":"continue"},"savedDrafts":{},)"
              R"("draftSends":{"a":"m1"},"draftsSeen":{"a":1},"typedDrafts":{"a":"and one more"}})");
    ASSERT_TRUE(ui_state::patch_in(dir.path(), row.next).has_value());
    const ui_state::UiState s = ui_state::load_in(dir.path());
    // Turns a missing key into nullopt, so one comparison covers both presence and value.
    const auto at = [](const std::map<std::string, std::string>& m) {
      const auto it = m.find("a");
      return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(at(s.composer_drafts), row.draft);
    EXPECT_EQ(at(s.draft_sends), row.tie);
    EXPECT_EQ(at(s.typed_drafts), row.typed);
    // The count of 1 belongs to m1's tie. The patch for m2 brings no count, so none may be left
    // over from m1, and an untied draft has none either.
    EXPECT_EQ(s.drafts_seen.contains("a"), row.tie == "m1");
  }
}

}  // namespace

}  // namespace file_test
