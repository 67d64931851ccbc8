// storeMigrate in cut-over mode against the real corrald over its WebSocket:
// the answers, the change notice, the files it leaves, its exact refusals,
// and its wait for the application's lock on the workspace file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cutover/cutover.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/store_core/codec.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e_store_migrate_test {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::WsClient;

// Two projects with both agents in p1: the tests below count on projects=2 and threads=2, and on
// p2 having no agents. Changing this text changes those numbers.
constexpr std::string_view kMigrateWorkspace = R"({
  "schemaVersion": 1,
  "projects": [
    {"id": "p1", "path": "/w/one", "agents": [{"id": "a1"}, {"id": "a2", "hostId": "h"}]},
    {"id": "p2", "path": "/w/two", "agents": []}
  ],
  "hosts": [{"id": "h"}]
})";

// Binary mode keeps the comparisons byte for byte. A file that can't be opened reads as an empty
// string, so a missing file shows up as a mismatch in the caller.
std::string migrate_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent directories and replaces any earlier content. The stream is a temporary, so
// it is flushed and closed before the function returns and the engine can read the whole file.
void migrate_write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns a copy, which outlives the parsed frame. Throws when the frame is not JSON or has no
// object under "msg".
bj::object migrate_msg_of(const std::string& frame) { return bj::parse(frame).as_object().at("msg").as_object(); }

// A missing or non-string type gives an empty string instead of throwing, so Window::next can test
// it against the type it wants.
std::string migrate_type_of(const std::string& frame) {
  const bj::object msg = migrate_msg_of(frame);
  const bj::value* type = msg.if_contains("type");
  return type && type->is_string() ? std::string(type->as_string()) : std::string();
}

// One application window: a connected, greeted WebSocket.
class Window {
 public:
  // Throws because gtest's ASSERT macros can't be used in a constructor; gtest reports the
  // exception as a failure of the test.
  explicit Window(Engine& engine) {
    auto ws = WsClient::connect(engine.endpoint(), engine.token());
    if (!ws) throw std::runtime_error("connect: " + ws.error());
    ws_ = std::make_unique<WsClient>(std::move(*ws));
    if (auto hello = ws_->hello(); !hello) throw std::runtime_error("hello: " + hello.error());
  }
  // A failed assertion leaves only this function; the calling test carries on.
  void send(const std::string& msg) { ASSERT_TRUE(ws_->send_envelope(msg)) << msg; }
  // The next message of `type`; empty (and a failure) at the deadline.
  std::string next(std::string_view type) {
    // Matches on the type alone, not on requestId, so callers with several requests must await
    // each answer before sending the next.
    auto got = ws_->read_until([&](std::string_view text) { return migrate_type_of(std::string(text)) == type; });
    if (!got) {
      ADD_FAILURE() << "no " << type << ": " << got.error();
      return {};
    }
    return *got;
  }
  // The store's document, read with a snapshot.
  bj::object snapshot(std::string_view id) {
    // The doubled braces are fmt's escape for literal ones. The id goes in unescaped, so it must
    // need no JSON escaping.
    send(fmt::format(R"({{"type":"storeSnapshot","requestId":"{}"}})", id));
    const std::string state = next("storeState");
    // After a time-out the object is empty, so a caller's at("engineId") throws, while the lock
    // test checks for emptiness.
    return state.empty() ? bj::object() : migrate_msg_of(state).at("store").as_object();
  }

 private:
  std::unique_ptr<WsClient> ws_;
};

// The source path is serialized as a JSON string, so special characters in it are escaped.
// identities is pasted in as raw JSON and must already be a valid object; mode is pasted between
// quotes.
std::string cutover_msg(std::string_view id, const fs::path& source, std::string_view mode = "cutover",
                        std::string_view identities = "{}") {
  return fmt::format(R"({{"type":"storeMigrate","requestId":"{}","mode":"{}","source":{},"gitIdentities":{}}})", id,
                     mode, bj::serialize(bj::value(source.string())), identities);
}

// Joins code and message as "code | message", so one comparison pins both.
std::string error_of(const std::string& frame) {
  const bj::object msg = migrate_msg_of(frame);
  return fmt::format("{} | {}", std::string(msg.at("code").as_string()), std::string(msg.at("message").as_string()));
}

struct Started {
  std::unique_ptr<Engine> engine;
  fs::path engine_dir;
};

// The engine directory lies under the caller's scratch directory so that tests can inspect its
// files. On a failed start the engine pointer stays null, which callers must check before using
// it.
Started start_engine(const fs::path& base) {
  Started s;
  s.engine_dir = base / "engines" / "channels";
  EngineConfig cfg;
  cfg.args = {"--engine-dir", s.engine_dir.string()};
  auto engine = Engine::start(cfg);
  if (!engine) ADD_FAILURE() << engine.error();
  if (engine) s.engine = std::move(*engine);
  return s;
}

TEST(StoreMigrateCutover, AppliesAnnouncesAndLeavesBackupStampAndSeal) {
  e2e::ScratchDir base;
  Started s = start_engine(base.path());
  ASSERT_TRUE(s.engine);
  const fs::path workspace = base.path() / "app" / "agents.json";
  migrate_write(workspace, kMigrateWorkspace);

  Window app(*s.engine);
  Window other(*s.engine);
  other.send(R"({"type":"storeSubscribe"})");
  // Waiting for this answer on the subscriber's own connection gives the subscription time to take
  // effect before the other window migrates; otherwise storeChanged could be missed.
  const std::string engine_id(other.snapshot("s0").at("engineId").as_string());  // after the subscription

  // Identities are keyed by project path: /w/one belongs to p1, so only p1 should end up with a
  // gitIdentity field.
  app.send(cutover_msg("m1", workspace, "cutover", R"({"/w/one":{"originUrl":"git@example.org:one.git"}})"));
  const std::string applied = app.next("storeApplied");
  ASSERT_FALSE(applied.empty());
  const bj::object reply = migrate_msg_of(applied);
  EXPECT_EQ(reply.at("requestId"), "m1");
  // The parser may hold a small number as signed; to_number converts either kind, where as_uint64
  // would throw.
  const std::uint64_t revision = reply.at("revision").to_number<std::uint64_t>();
  const std::string changed = other.next("storeChanged");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(migrate_msg_of(changed).at("revision").to_number<std::uint64_t>(), revision);

  // The backup is the original, byte for byte; the file names it in its stamp.
  const std::vector<std::string> backups = store::cutover::backup_names(s.engine_dir);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(migrate_read(s.engine_dir / "store-backups" / backups[0]), kMigrateWorkspace);
  const auto stamp = store::cutover::read_stamp(migrate_read(workspace));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->engine_id, engine_id);
  EXPECT_EQ(stamp->backup, backups[0]);
  // store.json is sealed, holds the migration, and records p1's identity.
  auto file = store::read_store_file(s.engine_dir / "store" / "store.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->doc.revision, revision);
  ASSERT_TRUE(file->doc.migrated_from.is_object());
  // After a finished cut-over the record has no "sealed" key, and its backup is the same file the
  // workspace stamp names.
  EXPECT_FALSE(file->doc.migrated_from.as_object().contains("sealed"));
  EXPECT_EQ(file->doc.migrated_from.as_object().at("backup"), bj::value(backups[0]));
  EXPECT_EQ(file->doc.threads.size(), 2u);
  EXPECT_TRUE(file->doc.catalog.projects.at("p1").fields.contains("gitIdentity"));
  EXPECT_FALSE(file->doc.catalog.projects.at("p2").fields.contains("gitIdentity"));
  EXPECT_TRUE(s.engine->wait_for_log("INFO corrald.store_migrate mode=cutover outcome=ok step=f reason=- projects=2 threads=2"));

  // The same file again, now stamped: the request is refused and must not add a second backup.
  app.send(cutover_msg("m2", workspace));
  EXPECT_EQ(error_of(app.next("error")), "alreadyMigrated | requestId=m2 reason=alreadyMigrated");
  EXPECT_EQ(store::cutover::backup_names(s.engine_dir).size(), 1u);
}

TEST(StoreMigrateCutover, RefusalsCarryTheirExactMessages) {
  e2e::ScratchDir base;
  Started s = start_engine(base.path());
  ASSERT_TRUE(s.engine);
  Window app(*s.engine);
  const std::string engine_id(app.snapshot("s0").at("engineId").as_string());
  const fs::path workspace = base.path() / "app" / "agents.json";
  const fs::path backups = s.engine_dir / "store-backups";

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string mode;
    std::string source;
    std::string want;
  };
  const std::string ws = workspace.string();
  // The cases share one engine and one workspace file, so their order matters. "missing file" must
  // run before any case writes the file, and "store holds data" comes last because its setting
  // stays in the store.
  const std::vector<Case> cases = {
      {"capitalised mode", [] {}, "Cutover", ws, "migrateRefused | requestId=r reason=badMode"},
      {"empty mode", [] {}, "", ws, "migrateRefused | requestId=r reason=badMode"},
      {"relative source", [] {}, "cutover", "agents.json", "migrateRefused | requestId=r reason=badSource"},
      {"empty source", [] {}, "cutover", "", "migrateRefused | requestId=r reason=badSource"},
      {"missing file", [&] { fs::create_directories(workspace.parent_path()); }, "cutover", ws,
       "migrateRefused | requestId=r reason=noWorkspaceFile step=a"},
      {"stamped by another engine",
       [&] {
         // The named backup does exist here, which leaves the foreign engine id as the only reason
         // to refuse.
         migrate_write(backups / "premigration-1.json", kMigrateWorkspace);
         migrate_write(workspace, *store::cutover::stamp(kMigrateWorkspace, "99999999-0000-4000-8000-000000000000", 1,
                                                         "premigration-1.json"));
       },
       "cutover", ws, "migrateRefused | requestId=r reason=engineMismatch step=a"},
      {"stamped here, backup gone",
       [&] {
         // The engine id is the right one this time and premigration-404.json is never written, so
         // only the missing backup can cause the refusal.
         migrate_write(workspace, *store::cutover::stamp(kMigrateWorkspace, engine_id, 1, "premigration-404.json"));
       },
       "cutover", ws, "migrateRefused | requestId=r reason=backupMissing step=a"},
      {"store holds data",
       [&] {
         // An unstamped file gets past step a, so the request reaches the check of the store at
         // step c.
         migrate_write(workspace, kMigrateWorkspace);
         app.send(R"({"type":"storeApply","requestId":"x","ops":[)"
                  R"({"op":"catalogSet","kind":"settings","id":"","field":"theme","value":"dark"}]})");
         // The setting must be in the store before the migration is sent, hence the wait for its
         // answer.
         ASSERT_FALSE(app.next("storeApplied").empty());
       },
       "cutover", ws, "migrateRefused | requestId=r reason=storeNotEmpty step=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    app.send(fmt::format(R"({{"type":"storeMigrate","requestId":"r","mode":{},"source":{},"gitIdentities":{{}}}})",
                         bj::serialize(bj::value(c.mode)), bj::serialize(bj::value(c.source))));
    EXPECT_EQ(error_of(app.next("error")), c.want);
  }
}

// The application holds <file>.lock: the cut-over waits for it, without
// holding up the engine's other store requests, and goes on once it is free.
TEST(StoreMigrateCutover, WaitsForTheApplicationsLock) {
  e2e::ScratchDir base;
  Started s = start_engine(base.path());
  ASSERT_TRUE(s.engine);
  const fs::path workspace = base.path() / "app" / "agents.json";
  migrate_write(workspace, kMigrateWorkspace);
  const std::string lock_path = workspace.string() + ".lock";

  // A second process takes the lock and keeps it until its pipe closes.
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child must drop its own copy of release[1], or its read would never see the end of the
  // pipe. It leaves through _exit so that it never runs the rest of the test or the parent's
  // cleanup.
  if (holder == 0) {
    ::close(held[0]);
    ::close(release[1]);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    // Exiting here closes the last write end of "held" once the parent has closed its copy, so the
    // parent's read returns 0 and the test fails instead of hanging.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)::write(held[1], "h", 1);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    // The process's end closes the descriptor and with it releases the lock.
    _exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char byte = 0;
  // From here on the lock is known to be taken, so the migration can't slip in ahead of it.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ::close(held[0]);

  Window app(*s.engine);
  Window other(*s.engine);
  app.send(cutover_msg("m1", workspace));
  // The engine's process shows up as a waiter on the lock.
  const std::string pid = fmt::format(" {} ", s.engine->process().pid());
  const auto engine_waits = [&] {
    std::istringstream locks(migrate_read("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      // The kernel marks a blocked request with "->". The pid is searched with a space on each
      // side, so 12 does not match 123.
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
          line.find(pid) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_support::eventually(engine_waits, std::chrono::seconds(15))) << migrate_read("/proc/locks");
  // Checked only after the engine was seen waiting: until it gets the lock, the workspace is
  // unchanged and no backup exists.
  EXPECT_EQ(migrate_read(workspace), kMigrateWorkspace);
  EXPECT_TRUE(store::cutover::backup_names(s.engine_dir).empty());
  // A second window gets its snapshot while the first one's migration is still unanswered.
  EXPECT_FALSE(other.snapshot("s1").empty());  // the store itself is not held

  ::close(release[1]);
  int status = 0;
  // Reaping the child proves the lock is free before the answer to m1 is awaited.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_FALSE(app.next("storeApplied").empty());
  // The stamp shows that the delayed cut-over also rewrote the workspace file, not just the store.
  EXPECT_TRUE(store::cutover::read_stamp(migrate_read(workspace)));
}

}  // namespace

}  // namespace e2e_store_migrate_test
