// The store handle against real directories, files, locks and processes.
#include "engine/store/handle.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/store_core/codec.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

// Drives store handles over a temporary engine directory and compares what a job answers with the
// bytes left in store.json, the revisions sent to subscribers and the captured log lines. Small
// helpers build batches, replace the file behind the handle's back and empty the change channel,
// so a test can alternate its own jobs with outside writes. Apply and migrate raise the revision
// by one when they succeed, and many expected values depend on the revision left by the step
// before. The last test works on the same directory from a separate writer process, kills it at
// random moments and reopens the store after each kill.
extern char** environ;

namespace store {
namespace {

using testing_support::slurp;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kEngine = "0f8a1c2e-1111-4222-8333-444455556666";
constexpr std::string_view kOtherEngine = "9b7e0d4c-aaaa-4bbb-8ccc-ddddeeeeffff";

using testing_support::TempDir;

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A failed
// stat gives 0, which makes a check for 0700 or 0600 fail instead of passing by accident.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Another writer replaces store.json the way every writer does: a new file renamed over it.
void write_outside(const fs::path& engine_dir, std::string_view bytes) {
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // swaps the name atomically. The store directory must already exist, or the rename throws.
  const fs::path tmp = engine_dir / "store" / "outside.tmp";
  // The stream is an unnamed temporary: it is flushed and closed at the end of this statement,
  // before the rename puts the file in place.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(tmp, engine_dir / "store" / "store.json");
}

void write_outside(const fs::path& engine_dir, const StoreDoc& doc) {
  // The document's revision is written as given, so a caller can make the file jump ahead of, or
  // stay level with, what a handle holds.
  write_outside(engine_dir, encode_store_bytes(doc, hlc::Clock{.last = std::nullopt, .node = "outside0"}));
}

StoreDoc doc_at(std::uint64_t revision, std::string_view engine = kEngine) {
  StoreDoc doc = StoreDoc::empty(engine);
  doc.revision = revision;
  return doc;
}

// Takes what is already queued and stops at the first answer that is not a value, so it does not
// wait for later announcements. After 9 and 10 were sent it gives {9, 10}, and a second call gives
// an empty list. A lagged receiver counts as a test failure, because revisions would be missing
// from the list.
std::vector<std::uint64_t> drain(runtime::BroadcastReceiver<std::uint64_t>& receiver) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto got = receiver.try_recv();
    if (auto* value = std::get_if<std::uint64_t>(&got)) {
      out.push_back(*value);
      continue;
    }
    EXPECT_FALSE(std::holds_alternative<runtime::Lagged>(got));
    return out;
  }
}

json::Value op(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  // Assignment by key means a key given twice keeps its last value. The elements of an initializer
  // list are const, so the values are copied.
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

// The project is fixed to p1. Repeating an upsert for an existing thread of p1 is accepted, while
// a test that needs another project has to build the operation itself.
json::Value upsert(std::string_view id) {
  return op({{"op", "threadUpsert"}, {"record", json::Object{{"id", id}}}, {"projectId", "p1"}});
}

// Reads the file anew and leaves the handle out of it, so a save that only changed memory would
// show. An unreadable file fails the test and gives the largest 64-bit value, which also keeps the
// caller from using an empty result.
std::uint64_t revision_on_disk(const fs::path& engine_dir) {
  auto read = read_store_file(engine_dir / "store" / "store.json");
  EXPECT_TRUE(read.has_value());
  return read ? read->doc.revision : ~0ULL;
}

std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload, a directory that does not exist gives an empty list instead of
  // an exception. Entries come in no particular order, and an empty prefix matches them all.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class StoreHandleTest : public ::testing::Test {
 protected:
  // This is a child of the temporary directory that does not exist at the start, so a test can see
  // when the handle creates it. Tests that plant a file first must create the store directory
  // themselves.
  fs::path engine() const { return dir_.path() / "engine"; }
  fs::path store_json() const { return engine() / "store" / "store.json"; }
  // Opens with kEngine as the id, even where the file on disk carries another engine's id.
  std::shared_ptr<Handle> open() { return open_handle(engine(), std::string(kEngine)); }

  TempDir dir_;
  testing_support::LogCapture lines_;
};

TEST_F(StoreHandleTest, FirstJobCreatesAPrivateEmptyStoreAndReadsItOnce) {
  auto handle = open();
  // No revision is different from revision 0: the handle has not loaded anything yet, whereas a
  // new store that was loaded answers 0.
  EXPECT_EQ(handle->current_revision(), std::nullopt);
  handle->refresh_check();  // nothing loaded yet: touches nothing
  EXPECT_FALSE(fs::exists(engine()));

  auto first = handle->snapshot();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 0u);
  EXPECT_EQ(handle->current_revision(), 0u);
  // Compares the raw bytes, so the order of members, the lack of white space and the null hlcHigh
  // are all part of what is checked.
  EXPECT_EQ(slurp(store_json()),
            R"({"format":1,"hlcHigh":null,"store":{"schemaVersion":1,"engineId":"0f8a1c2e-1111-4222-8333-444455556666",)"
            R"("revision":0,"migratedFrom":null,"catalog":{"projects":{},"tasks":{},"hosts":{},"browserProfiles":{},)"
            R"("settings":{"fields":{}},"order":{"projects":{},"threads":{},"tasks":{}}},"threads":{}}})");
  // Both sides pass through the same serializer, which removes differences in spacing. Member
  // order still counts, since these objects keep the order of insertion.
  EXPECT_EQ(boost::json::serialize(first->store),
            boost::json::serialize(boost::json::parse(slurp(store_json())).at("store")));
  EXPECT_EQ(mode_of(engine() / "store"), 0700u);
  EXPECT_EQ(mode_of(engine() / "store" / "lock"), 0600u);
  EXPECT_EQ(mode_of(store_json()), 0600u);
  const auto created = lines_.matching("corrald.store_load");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], HasSubstr(" INFO corrald.store_load outcome=created revision=0 threads=0 projects=0 dir=" +
                                    (engine() / "store").string()));

  // An unchanged file is not read again.
  ASSERT_TRUE(handle->snapshot().has_value());
  handle->refresh_check();
  EXPECT_EQ(lines_.matching("corrald.store_load").size(), 1u);
}

TEST_F(StoreHandleTest, LoadRemovesLeftoverTemporaryFilesOnly) {
  fs::create_directories(engine() / "store");
  // The dash decides. The first two names begin with ".store.json.tmp-" and are removed, even the
  // one with nothing after the dash; ".store.json.tmp" lacks it and stays, as does the unrelated
  // file.
  for (const char* name : {".store.json.tmp-4242-7", ".store.json.tmp-", ".store.json.tmp", "notes"}) {
    std::ofstream(engine() / "store" / name) << "x";
  }
  ASSERT_TRUE(open()->snapshot().has_value());
  EXPECT_THAT(names_in(engine() / "store", ""),
              ::testing::UnorderedElementsAre(".store.json.tmp", "notes", "lock", "store.json"));
}

TEST_F(StoreHandleTest, ApplyAnswersConflictRefusalOrTheNewRevision) {
  auto handle = open();
  // Two operations in one batch raise the revision once, from 0 to 1. The subscription comes
  // afterwards, so revision 1 does not appear in the first drain below.
  ASSERT_EQ(handle->apply(std::nullopt, std::vector{upsert("t1"), upsert("t2")}), ApplyOutcome(Applied{1}));
  auto changes = handle->subscribe_changes();

  struct Case {
    const char* name;
    std::optional<std::uint64_t> expect;
    std::vector<json::Value> ops;
    ApplyOutcome want;
  };
  // The cases share one handle and must keep this order. The refusals and conflicts leave the
  // revision at 1, then the three accepted batches lead to 2, 3 and 4, the last one without any
  // operation. The number in a refusal is the zero-based index of the failing operation: a bad
  // third operation gives 2, and the two good ones before it are not kept.
  const std::vector<Case> cases = {
      {"stale expectRevision", 0, {upsert("t3")}, Conflict{1}},
      {"newer expectRevision", 7, {upsert("t3")}, Conflict{1}},
      {"third op refused", 1,
       {upsert("t3"), upsert("t4"), op({{"op", "threadPatch"}, {"id", "nope"}, {"fields", json::Object{}}})},
       Refused{"unknownThread", 2}},
      {"unknown op", std::nullopt, {op({{"op", "frobnicate"}})}, Refused{"unknownOp", 0}},
      {"not an object", std::nullopt, {upsert("t3"), json::Value(5)}, Refused{"malformed", 1}},
      {"thread moved to another project", std::nullopt,
       {op({{"op", "threadUpsert"}, {"record", json::Object{{"id", "t1"}}}, {"projectId", "p2"}})},
       Refused{"duplicateThreadId", 0}},
      {"matching expectRevision", 1, {upsert("t3")}, Applied{2}},
      {"no expectRevision", std::nullopt, {op({{"op", "threadDelete"}, {"id", "t1"}})}, Applied{3}},
      {"empty batch", 3, {}, Applied{4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the batch, so that a conflict or refusal can be shown to leave both the file
    // and the held revision as they were.
    const std::string before = slurp(store_json());
    const std::uint64_t held = *handle->current_revision();
    EXPECT_EQ(handle->apply(c.expect, c.ops), c.want);
    if (const auto* applied = std::get_if<Applied>(&c.want)) {
      EXPECT_EQ(applied->revision, held + 1);
      EXPECT_EQ(revision_on_disk(engine()), applied->revision);
      // Draining in each case also keeps a stray announcement from being blamed on the next one.
      EXPECT_EQ(drain(changes), std::vector<std::uint64_t>{applied->revision});
    } else {
      EXPECT_EQ(slurp(store_json()), before);
      EXPECT_EQ(handle->current_revision(), held);
      EXPECT_TRUE(drain(changes).empty());
    }
  }
  auto snap = handle->snapshot();
  ASSERT_TRUE(snap.has_value());
  const auto& threads = snap->store.at("threads").as_object();
  EXPECT_FALSE(threads.contains("t1"));
  EXPECT_TRUE(threads.contains("t2"));
  EXPECT_TRUE(threads.contains("t3"));
  EXPECT_FALSE(threads.contains("t4"));  // only the refused batch had it
  EXPECT_EQ(names_in(engine() / "store", ".store.json.tmp-"), std::vector<std::string>{});
}

// Saves re-encode only the threads a batch touches; the file must still be
// exactly what the codec writes for the held document.
TEST_F(StoreHandleTest, SavedFileIsTheCodecsEncodingOfTheHeldDocument) {
  fs::create_directories(engine() / "store");
  StoreDoc start = doc_at(2);
  start.extra["note"] = json::Object{{"kept", true}};
  // These ids are the awkward ones for splicing single threads into a file: some are prefixes of
  // others, one needs escaping in JSON and one is not ASCII.
  for (std::string id : {"t", "t1", "t10", "t2", "q\"uote\\d", "\xc3\xbc"}) {
    ThreadEntry entry;
    entry.project_id = "p1";
    entry.owner = threads::Owner::owned(kEngine);
    entry.record = json::Object{{"id", id}, {"title", "x\ny"}};
    entry.updated_at = 5;
    // A member the store does not know must survive both for threads that a batch touches and for
    // those it leaves alone.
    entry.extra["later"] = json::Array{1, 2};
    start.threads.emplace(id, std::move(entry));
  }
  write_outside(engine(), start);
  std::set<std::string> expected_ids;
  for (const auto& [id, entry] : start.threads) expected_ids.insert(id);

  auto handle = open();
  // The second half of each pair lists only ids that are new after the batch; deletions are read
  // from the operations later. In the first batch t1 already exists, so only t0 is listed. The
  // fifth batch deletes every thread that is left, and the sixth then adds z9 before a1, so
  // insertion into an empty list and out of key order is covered too.
  const std::vector<std::pair<std::vector<json::Value>, std::set<std::string>>> batches = {
      {{upsert("t1"), upsert("t0"), op({{"op", "threadDelete"}, {"id", "t10"}})}, {"t0"}},
      {{op({{"op", "threadPatch"}, {"id", "q\"uote\\d"}, {"fields", json::Object{{"title", "new"}}}}),
        op({{"op", "ownerSet"}, {"id", "t"}, {"owner", json::Object{{"state", "remote"}, {"hostId", "h1"}}}}),
        op({{"op", "catalogSet"}, {"kind", "projects"}, {"id", "p1"}, {"field", "name"}, {"value", "One"}}),
        op({{"op", "orderSet"}, {"list", "threads"}, {"id", "t2"}, {"key", "a0"}})},
       {}},
      {{upsert("t3"), op({{"op", "threadPatch"}, {"id", "missing"}, {"fields", json::Object{}}})}, {}},  // refused
      {{op({{"op", "threadDelete"}, {"id", "\xc3\xbc"}}), op({{"op", "threadDelete"}, {"id", "never"}}), upsert("\xc3\xbc")},
       {}},
      {{op({{"op", "threadDelete"}, {"id", "t"}}), op({{"op", "threadDelete"}, {"id", "t0"}}),
        op({{"op", "threadDelete"}, {"id", "t1"}}), op({{"op", "threadDelete"}, {"id", "t2"}}),
        op({{"op", "threadDelete"}, {"id", "q\"uote\\d"}}), op({{"op", "threadDelete"}, {"id", "\xc3\xbc"}})},
       {}},
      {{upsert("z9"), upsert("a1")}, {"z9", "a1"}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(fmt::format("batch {}", i));
    const ApplyOutcome outcome = handle->apply(std::nullopt, batches[i].first);
    if (std::holds_alternative<Applied>(outcome)) {
      for (const auto& id : batches[i].second) expected_ids.insert(id);
      for (const auto& value : batches[i].first) {
        if (value.at("op") == "threadDelete") expected_ids.erase(std::string(value.at("id").as_string()));
      }
      // The loop above erased this id because the batch contains its deletion, but the same batch
      // upserts it again afterwards, so it has to go back into the expected set.
      if (i == 3) expected_ids.insert("\xc3\xbc");
    } else {
      // Only the batch at index 2 may be refused, since it patches a missing thread. Its upsert of
      // t3 comes first and must not show up in the ids compared below.
      EXPECT_EQ(i, 2u);
    }
    const std::string bytes = slurp(store_json());
    auto parsed = parse_store_file(bytes);
    ASSERT_TRUE(parsed.has_value());
    hlc::Clock clock;  // "hlcHigh" stays null until a batch stamps something
    // Rebuilds the clock from the file itself: the whole text gives the last stamp, and the text
    // from position 19 on gives the node. Without the same clock the re-encoded bytes would differ
    // in hlcHigh.
    if (parsed->hlc_high) clock = {.last = hlc::parse_stamp(*parsed->hlc_high), .node = parsed->hlc_high->substr(19)};
    // Parsing and encoding the whole document again must give the same bytes, which a wrong
    // separator, order or escape in a partial save would break.
    EXPECT_EQ(encode_store_bytes(parsed->doc, clock), bytes);
    std::set<std::string> ids;
    for (const auto& [id, entry] : parsed->doc.threads) ids.insert(id);
    EXPECT_EQ(ids, expected_ids);
    auto snap = handle->snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(boost::json::serialize(snap->store), boost::json::serialize(doc_to_value(parsed->doc)));
  }
  auto reread = read_store_file(store_json());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->doc.extra.at("note"), (json::Object{{"kept", true}}));
  // This thread was not in the starting file. Its upsert named no owner, so the engine id found
  // here was filled in when the batch was applied.
  EXPECT_EQ(reread->doc.threads.at("a1").owner.engine_id, std::optional<std::string>(kEngine));
}

TEST_F(StoreHandleTest, JobWaitsWhileAnotherProcessHoldsTheStoreLock) {
  auto handle = open();
  ASSERT_TRUE(handle->snapshot().has_value());
  const fs::path lock = engine() / "store" / "lock";

  // One pipe tells the parent that the lock is taken, the other keeps the child waiting until the
  // parent closes its end.
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes only system calls and leaves through _exit, so it does not run the test
  // framework's exit work or the parent's destructors. It must close its copy of release[1],
  // because its read would otherwise not see end of file.
  if (child == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    // An flock belongs to the open file description, so the child opens the lock file for itself
    // rather than using a descriptor inherited from the parent.
    const int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    char byte = 'L';
    if (::write(locked[1], &byte, 1) != 1) _exit(1);
    (void)::read(release[0], &byte, 1);  // returns once the parent closes its end
    _exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char byte = 0;
  // The byte arrives only once the lock is held. If the child gives up earlier, its end of the
  // pipe closes and the read returns 0, which fails here instead of hanging.
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);

  // The async policy is needed: a deferred task would not start by itself, and wait_for would not
  // report a timeout.
  auto job = std::async(std::launch::async, [&] {
    return handle->apply(std::nullopt, std::vector{upsert("t1")});
  });
  // A job that ignored the lock would normally be done well within this time.
  EXPECT_EQ(job.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  ::close(release[1]);
  // Closing the pipe ends the child's read. The child exits, the kernel drops its lock along with
  // the descriptor, and the waiting job can go on.
  ASSERT_EQ(job.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(job.get(), ApplyOutcome(Applied{1}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(locked[0]);
}

TEST_F(StoreHandleTest, OutsideRewriteIsReloadedAndAnnouncedOnlyWhenTheRevisionMoved) {
  auto handle = open();
  ASSERT_EQ(handle->apply(std::nullopt, std::vector{upsert("t1")}), ApplyOutcome(Applied{1}));
  auto changes = handle->subscribe_changes();

  // Noticed by the refresh check, announced once.
  write_outside(engine(), doc_at(5));
  handle->refresh_check();
  // The second check finds the file it has just loaded and must not announce 5 again.
  handle->refresh_check();
  EXPECT_EQ(drain(changes), std::vector<std::uint64_t>{5});
  EXPECT_EQ(handle->current_revision(), 5u);
  const auto external = lines_.matching("corrald.store_external_change");
  ASSERT_EQ(external.size(), 1u);
  EXPECT_THAT(external[0], HasSubstr(" INFO corrald.store_external_change revision=5"));
  EXPECT_EQ(lines_.matching("outcome=loaded revision=5 threads=0 projects=0 bytes=").size(), 1u);

  // Same revision, other content: reloaded silently.
  StoreDoc same = doc_at(5);
  same.extra["note"] = "edited";
  write_outside(engine(), same);
  handle->refresh_check();
  // The announced revision did not move, yet the held document has to be the new one, so the
  // content is checked as well.
  auto snap = handle->snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->store.at("note"), json::Value("edited"));
  EXPECT_TRUE(drain(changes).empty());
  EXPECT_EQ(lines_.matching("corrald.store_external_change").size(), 1u);

  // Noticed by the next job, which then works on the reloaded document.
  write_outside(engine(), doc_at(9));
  // The handle still holds 5 when the job starts. Expecting 9 succeeds only because the file is
  // reloaded before the comparison; otherwise the answer would be a conflict. Subscribers get the
  // outside revision 9 first and then the batch's own 10.
  EXPECT_EQ(handle->apply(9, std::vector<json::Value>{}), ApplyOutcome(Applied{10}));
  EXPECT_EQ(drain(changes), (std::vector<std::uint64_t>{9, 10}));
}

TEST_F(StoreHandleTest, StoreOfAnotherEngineLoadsWithAWarningAndKeepsItsId) {
  fs::create_directories(engine() / "store");
  write_outside(engine(), doc_at(3, kOtherEngine));
  auto snap = open()->snapshot();
  ASSERT_TRUE(snap.has_value());
  // The handle was opened with kEngine, but the id in the file wins and is not rewritten by the
  // load.
  EXPECT_EQ(snap->store.at("engineId"), json::Value(kOtherEngine));
  const auto warned = lines_.matching("corrald.store_engine_mismatch");
  ASSERT_EQ(warned.size(), 1u);
  // The log shows only the first eight characters of both ids.
  EXPECT_THAT(warned[0], HasSubstr(" WARN corrald.store_engine_mismatch store_engine=9b7e0d4c engine=0f8a1c2e"));
}

TEST_F(StoreHandleTest, UnreadableFileIsSetAsideAndAFreshStoreBegins) {
  // The first content is not JSON at all. The second parses but is not a valid store, and is
  // logged with a different reason.
  for (const auto& [content, reason] : std::vector<std::pair<std::string, std::string>>{
           {"not json {", "unparsable"}, {R"({"store":{"revision":2}})", "invalid"}}) {
    SCOPED_TRACE(reason);
    // Clears what the previous round logged, because the counts below expect exactly one line per
    // round.
    lines_.take();
    fs::remove_all(engine());
    fs::create_directories(engine() / "store");
    std::ofstream(store_json()) << content;

    auto snap = open()->snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->revision, 0u);
    EXPECT_TRUE(snap->store.at("threads").as_object().empty());

    const auto corrupt = names_in(engine(), "store.corrupt-");
    ASSERT_EQ(corrupt.size(), 1u);
    // The prefix "store.corrupt-" is 14 characters long, so this is the rest of the name, which
    // must be digits only.
    EXPECT_THAT(corrupt[0].substr(14), ::testing::MatchesRegex("[0-9]+"));
    const fs::path kept = engine() / corrupt[0];
    // The whole store directory is moved aside, not just the file, so the bytes are found under
    // the same name inside it.
    EXPECT_EQ(slurp(kept / "store.json"), content);
    EXPECT_EQ(mode_of(kept), 0700u);
    const auto failed = lines_.matching("corrald.store_load outcome=failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr(" ERROR corrald.store_load outcome=failed reason=" + reason +
                                     " kept=" + kept.string()));
    EXPECT_EQ(lines_.matching("corrald.store_load outcome=created revision=0").size(), 1u);
  }
}

TEST_F(StoreHandleTest, StoreReplacedByGarbageIsAnnouncedAsTheFreshRevision) {
  auto handle = open();
  ASSERT_EQ(handle->apply(std::nullopt, std::vector{upsert("t1")}), ApplyOutcome(Applied{1}));
  auto changes = handle->subscribe_changes();
  write_outside(engine(), "garbage");
  handle->refresh_check();
  EXPECT_EQ(handle->current_revision(), 0u);
  // The revision goes down from 1 to 0 and is announced all the same: a subscriber cannot count on
  // revisions rising.
  EXPECT_EQ(drain(changes), std::vector<std::uint64_t>{0});
  EXPECT_EQ(names_in(engine(), "store.corrupt-").size(), 1u);
}

// Makes `dir` refuse new entries for the test's lifetime, root or not.
class NoNewEntries {
 public:
  // An ordinary user is stopped by taking away the write permission. Root passes permission bits,
  // so there the directory gets the immutable flag instead. Some file systems do not support that
  // flag, hence ok(), which must be asked before relying on the effect.
  explicit NoNewEntries(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir.c_str(), 0500) == 0;
      return;
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // The current flags are read first and the new one is added, so the others are kept. The comma
    // expression sets the bit and then gives the result of the second ioctl.
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // Runs on a skip or a failed assertion too; a directory left frozen could not be deleted with
  // the temporary directory.
  ~NoNewEntries() { lift(); }
  void lift() {
    if (::geteuid() != 0) {
      (void)::chmod(dir_.c_str(), 0700);
    } else if (fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        // Clears this one bit in freshly read flags and leaves the others alone.
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
      // Makes a second call as root do nothing, since lift() may be called by hand and then again
      // by the destructor.
      fd_ = -1;
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(StoreHandleTest, UnreadableFileThatCannotBeSetAsideStaysAndTheJobFails) {
  fs::create_directories(engine() / "store");
  std::ofstream(store_json()) << "not json {";
  auto handle = open();
  {
    // Only the parent directory is frozen. The store directory inside it stays writable, so what
    // fails is moving it to a new name, not taking the lock.
    NoNewEntries frozen(engine());
    if (!frozen.ok()) GTEST_SKIP() << "cannot make the engine directory refuse new entries here";
    // The job must fail rather than start a fresh store over a file it could not keep. Missing
    // permission gives EACCES and the immutable flag gives EPERM; either has to come out as
    // PermissionDenied.
    EXPECT_EQ(handle->apply(std::nullopt, std::vector{upsert("t1")}), ApplyOutcome(Io{kit::IoKind::PermissionDenied}));
    auto snap = handle->snapshot();
    ASSERT_FALSE(snap.has_value());
    EXPECT_EQ(snap.error(), kit::IoKind::PermissionDenied);
  }
  EXPECT_EQ(slurp(store_json()), "not json {");
  // A failed load leaves the handle without a document, so the next job tries the load again.
  EXPECT_EQ(handle->current_revision(), std::nullopt);
  EXPECT_TRUE(names_in(engine(), "store.corrupt-").empty());
  const auto warned = lines_.matching("corrald.store_move_aside");
  // The number of lines is left open, because both apply and snapshot met the unreadable file.
  ASSERT_FALSE(warned.empty());
  EXPECT_THAT(warned[0], HasSubstr(" WARN corrald.store_move_aside outcome=failed err=PermissionDenied"));
  const auto failed = lines_.matching("corrald.store_load outcome=failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0], HasSubstr(" ERROR corrald.store_load outcome=failed reason=unparsable kept=-"));
  EXPECT_TRUE(lines_.matching("outcome=created").empty());

  // Once the file can be kept, the next job sets it aside and goes on.
  EXPECT_EQ(handle->apply(std::nullopt, std::vector{upsert("t1")}), ApplyOutcome(Applied{1}));
  const auto corrupt = names_in(engine(), "store.corrupt-");
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(slurp(engine() / corrupt[0] / "store.json"), "not json {");
}

TEST_F(StoreHandleTest, SubscribersAreCountedOncePerConnection) {
  auto handle = open();
  auto count = handle->subscriber_count().subscribe();
  EXPECT_TRUE(handle->add_subscriber(7));
  // The same connection again is reported as not new and does not raise the count, so 7, 7 and 8
  // make 2.
  EXPECT_FALSE(handle->add_subscriber(7));
  EXPECT_TRUE(handle->add_subscriber(8));
  EXPECT_EQ(count.get_and_mark(), 2u);
  handle->remove_subscriber(7);
  // Connection 7 is already gone. Removing it once more through the free function must leave the
  // count at 1, not bring it to 0.
  remove_change_subscriber(*handle, 7);
  EXPECT_TRUE(count.has_changed());
  EXPECT_EQ(count.get_and_mark(), 1u);
  handle->announce(3);  // nobody listens: dropped
  auto changes = handle->subscribe_changes();
  handle->announce(4);
  // The receiver was created after 3 was announced and gets only what is sent from then on.
  EXPECT_EQ(drain(changes), std::vector<std::uint64_t>{4});
}

TEST_F(StoreHandleTest, HeldBackAnnouncementsComeInOrderAndOnlyWhileCurrent) {
  auto handle = open();
  auto changes = handle->subscribe_changes();
  const auto set = [](const char* name) {
    std::vector<json::Value> ops;
    ops.push_back(op({{"op", "catalogSet"}, {"kind", "projects"}, {"id", "p1"}, {"field", "name"}, {"value", name}}));
    return ops;
  };
  // Both batches are saved, as revisions 1 and 2, but nothing is sent for them yet.
  const auto first = handle->apply(std::nullopt, set("a"), /*announce_now=*/false);
  const auto second = handle->apply(std::nullopt, set("b"), /*announce_now=*/false);
  ASSERT_TRUE(std::holds_alternative<Applied>(first));
  ASSERT_TRUE(std::holds_alternative<Applied>(second));
  EXPECT_TRUE(drain(changes).empty()) << "held back until the caller announces";
  // The later batch's answer went out first: the superseded revision is never
  // announced after it.
  handle->announce_applied(std::get<Applied>(second).revision);
  handle->announce_applied(std::get<Applied>(first).revision);
  // Announcing 2 and then 1 delivers only 2, since 1 is behind the revision the store has reached.
  const std::vector<std::uint64_t> want{std::get<Applied>(second).revision};
  EXPECT_EQ(drain(changes), want);
}

// ---- Migration ------------------------------------------------------------

constexpr std::string_view kWorkspace =
    R"({"schemaVersion":1,"projects":[{"id":"p1","name":"One","path":"/src/one","agents":[]}],"tasks":[],"hosts":[]})";

TEST_F(StoreHandleTest, MigrateImportsIntoAnEmptyStoreOnly) {
  const fs::path source = dir_.path() / "workspace.json";
  std::ofstream(source) << kWorkspace;
  const MigrateRequest import{.source = source, .mode = "import", .git_identities = {}};
  const fs::path fifo = dir_.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // migration that simply opened its source would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::vector<json::Value> setup;  // applied before the migration
    MigrateRequest request;
    MigrateOutcome want;
  };
  // A missing source counts as an import of nothing and still raises the revision from 1 to 2. The
  // case that is not a workspace uses the store's own file as its source, which exists because the
  // setup batch has just written it.
  const std::vector<Case> cases = {
      {"cut-over", {}, {source, "cutover", {}}, MigrateRefused{kCutoverUnavailable}},
      {"store with a project",
       {op({{"op", "catalogSet"}, {"kind", "projects"}, {"id", "p9"}, {"field", "name"}, {"value", "x"}})},
       import,
       MigrateRefused{"storeNotEmpty"}},
      {"source is a directory", {}, {dir_.path(), "import", {}}, MigrateRefused{"unreadable"}},
      {"source is a FIFO (would block)", {}, {fifo, "import", {}}, MigrateRefused{"unreadable"}},
      {"source is not a workspace", {}, {store_json(), "import", {}}, MigrateRefused{"unparseable"}},
      {"missing source", {}, {dir_.path() / "absent.json", "import", {}}, Migrated{2, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(engine());
    auto handle = open();
    // Even an empty setup is applied, so the store file exists and every case starts at revision
    // 1.
    ASSERT_EQ(handle->apply(std::nullopt, c.setup), ApplyOutcome(Applied{1}));
    const std::string before = slurp(store_json());
    auto changes = handle->subscribe_changes();
    MigrateOutcome got = handle->migrate(c.request);
    if (const auto* want = std::get_if<Migrated>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<Migrated>(got));
      // Only the revision is compared; the counts in the expected value are placeholders.
      EXPECT_EQ(std::get<Migrated>(got).revision, want->revision);
      EXPECT_EQ(drain(changes), std::vector<std::uint64_t>{want->revision});
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(slurp(store_json()), before);
      EXPECT_TRUE(drain(changes).empty());
    }
  }
}

TEST_F(StoreHandleTest, MigrateKeepsTheStoresIdentityAndRefusesASecondTime) {
  fs::create_directories(engine() / "store");
  StoreDoc held = doc_at(4, kOtherEngine);
  held.catalog.order.projects["p1"] = "a0";  // order entries alone leave the store empty
  held.extra["note"] = "kept";
  write_outside(engine(), held);
  const fs::path source = dir_.path() / "workspace.json";
  std::ofstream(source) << kWorkspace;

  auto handle = open();
  // The import counts as one change: the held revision 4 becomes 5 rather than starting over.
  MigrateOutcome got = handle->migrate({source, "import", {}});
  ASSERT_TRUE(std::holds_alternative<Migrated>(got));
  const Migrated& migrated = std::get<Migrated>(got);
  EXPECT_EQ(migrated.revision, 5u);
  EXPECT_EQ(migrated.counts.projects, 1u);

  auto read = read_store_file(store_json());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->doc.revision, 5u);
  EXPECT_EQ(read->doc.engine_id, kOtherEngine);
  EXPECT_EQ(read->doc.extra.at("note"), json::Value("kept"));
  EXPECT_TRUE(read->doc.catalog.projects.contains("p1"));
  // This field is null in a new store, so a value here comes from the import.
  EXPECT_FALSE(read->doc.migrated_from.is_null());
  // The clock was raised to the new catalog's stamps: "hlcHigh" is the highest of them.
  std::optional<hlc::Stamp> highest;
  // Text that does not parse as a stamp is skipped, and the comparison uses the order of the
  // stamps, not that of the strings.
  for (std::string_view text : read->doc.catalog.stamps()) {
    if (auto stamp = hlc::parse_stamp(text); stamp && (!highest || *stamp > *highest)) highest = stamp;
  }
  ASSERT_TRUE(highest.has_value());
  ASSERT_TRUE(read->hlc_high.has_value());
  EXPECT_EQ(hlc::parse_stamp(*read->hlc_high), highest);

  const std::string before = slurp(store_json());
  // The second request must be answered without writing: no new revision and no changed byte.
  EXPECT_EQ(handle->migrate({source, "import", {}}), MigrateOutcome(AlreadyMigrated{}));
  EXPECT_EQ(slurp(store_json()), before);
}

// ---- Crash safety ---------------------------------------------------------

// A running store_crash_child with its standard output on a pipe.
class CrashChild {
 public:
  CrashChild(const fs::path& engine_dir, const fs::path& log) {
    int out[2];
    // Both ends are marked to close on exec. The copy that dup2 makes on standard output does not
    // carry the mark, so it is the child's only way into the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Standard error is appended, so the log collects the messages of all rounds that use the same
    // path.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string program = VANTORY_STORE_CRASH_CHILD;
    const std::string dir = engine_dir.string();
    const std::string id(kEngine);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(id.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end has been closed by now. If it were still open, reading would not
    // reach end of file after the child died.
    fd_ = out[0];
    // After a failed spawn the pid has no defined value. Setting it to -1 makes started() false
    // and tells the destructor there is nothing to reap.
    if (rc != 0) pid_ = -1;
  }
  ~CrashChild() {
    // This guard matters: kill with a pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0; }

  // Reads until a whole line beginning with "ready" arrived; false at EOF or the deadline.
  bool wait_ready(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop, where the remaining time is worked
      // out again, so interruptions do not extend the deadline.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_some()) return false;
    }
    return buffer_.starts_with("ready ");
  }

  // Kills the child, reads what it said to the end and reaps it. Gives the
  // highest revision it reported saved (none: it reported none) and whether it
  // was still running when killed.
  std::pair<std::optional<std::uint64_t>, bool> kill_and_collect() {
    ::kill(pid_, SIGKILL);
    // Bytes already in the pipe outlive the writer. Reading to the end after the kill picks up
    // reports that were sent but not yet read.
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its pid may be reused, so the destructor must not signal it
    // again.
    pid_ = -1;
    // A child that exited by itself before the signal shows a normal exit or another signal here
    // and gives false.
    const bool was_running = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::optional<std::uint64_t> highest;
    // Skips the ready line, so wait_ready must have succeeded first. The last non-empty line wins:
    // after the ready line, "5" and "6" give 6, and no further lines give no value.
    std::istringstream lines(buffer_.substr(buffer_.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) highest = std::stoull(line);
    }
    return {highest, was_running};
  }

 private:
  // Adds the bytes of one successful read to the buffer. An interrupted read is repeated; end of
  // file and any other error both give false.
  bool read_some() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

TEST_F(StoreHandleTest, KilledWriterNeverLeavesATornOrOlderStore) {
  constexpr int kKills = 220;
  const fs::path log = dir_.path() / "child.log";
  // Recorded and shown in each failure's trace, so the same series of delays can be used again.
  // The moment a kill hits still varies with scheduling.
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // Delays spread evenly on a log scale from 5 microseconds to 50 milliseconds
  // (a save with its fsyncs takes a few milliseconds).
  std::uniform_real_distribution<double> log_delay(std::log(5.0), std::log(50000.0));

  std::uint64_t committed = 0;  // revision known to be on disk
  int mid_write = 0;            // kills that left a temporary file behind
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(fmt::format("round {} (seed {})", round, seed));
    // Each round continues on the directory the last kill left behind, so the revision keeps
    // growing across rounds.
    CrashChild child(engine(), log);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_ready(std::chrono::seconds(20))) << slurp(log);
    // The midpoint of the log range is about 500 microseconds, the square root of 5 times 50000,
    // so about half of the kills come sooner than that and many delays are very short.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(std::exp(log_delay(random)))));
    const auto [reported, was_running] = child.kill_and_collect();
    // If the child had already stopped by itself, the kill would have interrupted nothing and the
    // round would prove nothing.
    ASSERT_TRUE(was_running) << slurp(log);
    // No report means the kill came before the child announced a save in this round, and the lower
    // bound stays as it was.
    if (reported) {
      ASSERT_GE(*reported, committed);
      committed = *reported;
    }

    // Must be counted before the store is opened, because loading removes these files.
    if (!names_in(engine() / "store", ".store.json.tmp-").empty()) ++mid_write;
    auto snap = open()->snapshot();
    ASSERT_TRUE(snap.has_value());
    const std::uint64_t revision = snap->revision;
    // The child may have renamed one more batch into place before it could say so.
    ASSERT_TRUE(revision == committed || revision == committed + 1) << revision << " vs " << committed;
    // Revision 0 has no batch to check. For later ones the revision must appear both in a settings
    // field and in one thread's record, so a batch that landed only in part would show. Revision
    // 130, for example, is looked up in thread t2, since 130 modulo 64 is 2.
    if (revision > 0) {
      const auto& store = snap->store.as_object();
      EXPECT_EQ(store.at("catalog").at("settings").at("fields").at("rev").at("value"), json::Value(revision));
      const std::string thread = fmt::format("t{}", revision % 64);
      EXPECT_EQ(store.at("threads").at(thread).at("record").at("rev"), json::Value(revision));
    }
    ASSERT_TRUE(names_in(engine() / "store", ".store.json.tmp-").empty());
    ASSERT_TRUE(names_in(engine(), "store.corrupt-").empty()) << "a torn store.json was found";
    // What was found on disk becomes the lower bound for the next round, including a save the
    // child did not get to report.
    committed = revision;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("%d kills, %d in the middle of a write, last revision %llu, %lld ms\n", kKills, mid_write,
              static_cast<unsigned long long>(committed),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Fails a run in which every kill came before the first save, where the checks above would have
  // passed on an empty store.
  EXPECT_GT(committed, 0u);
}

}  // namespace
}  // namespace store
