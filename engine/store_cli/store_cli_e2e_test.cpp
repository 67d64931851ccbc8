// `corrald store` as a shell runs it: the real corrald of the build tree,
// every verb's messages, streams and exit codes, and a rollback refused while
// an application window is connected to a running engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "engine/cutover/cutover.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_cli/store_cli_test_support.hpp"
#include "engine/store_core/codec.hpp"
#include "json/writer.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace {

using namespace store_cli_testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The table below compares a usage failure's whole stderr with this text, so a change to any
// verb's synopsis in the command has to be made here too, down to the final newline. Each such row
// also expects exit code 2 and an empty stdout, which sets it apart from a refusal with code 1.
constexpr std::string_view kUsage =
    "usage: store dump --engine-dir <dir> [--token-file <path>]\n"
    "       store reset --engine-dir <dir>\n"
    "       store migrate --dry-run --source <workspace file>\n"
    "       store import --merge --source <workspace file> --engine-dir <dir> [--token-file <path>]\n"
    "       store remove-projects [--ids <a,b>] [--under <dir>] [--id-prefix <p>] --engine-dir <dir> "
    "[--token-file <path>]\n"
    "       store rollback --engine-dir <dir> --workspace <file> [--engine-port <p>]... [--token-file <path>]\n"
    "       store rollback --release --engine-dir <dir>\n"
    "       store recover --engine-dir <dir> --workspace <file> [--token-file <path>]\n"
    "       store cutover --source <file> --engine-dir <dev-\u2026 dir>\n";

// One run of `corrald store <args>` in `dir`, with a HOME of its own.
CliRun corrald_store(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VANTORY_CORRALD, "store"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir / ".out", err = dir / ".err";
  // One test calls this several times with the same `dir`; without the removal, a run that wrote
  // nothing could be credited with the output of the one before. Removing a file that does not
  // exist is no error.
  fs::remove(out);
  fs::remove(err);
  // This also creates `dir` itself when it is missing, as it is for the table's run-<i>
  // directories, so it has to come before the spawn that puts the stream files there.
  fs::create_directories(dir / "home");
  auto process = e2e::Process::spawn(VANTORY_CORRALD, argv, {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin"},
                                     dir, out, err);
  CliRun run;
  if (!process) {
    run.err = process.error();
    return run;
  }
  auto status = process->wait_for(std::chrono::seconds(60));
  if (!status) {
    // A run past its 60 seconds is killed and reaped here, so that it cannot outlive the test and
    // go on touching the engine directory.
    process->kill_and_reap();
    run.err = "corrald store did not end";
    return run;
  }
  // A death by signal is folded into the code as shells do it: signal 11 gives 139, which cannot
  // be mistaken for the 0, 1 or 2 the tests expect.
  run.code = status->exited ? status->code : 128 + status->signal;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// A stderr expectation: the exact text, or (for texts with log lines or
// changing names) a substring.
struct Err {
  std::string text;
  bool exact = true;
};
Err exactly(std::string_view t) { return {std::string(t), true}; }
// An empty text is a substring of everything, so `containing("")` leaves stderr unchecked, while
// `exactly("")` demands that it is empty.
Err containing(std::string_view t) { return {std::string(t), false}; }

// Builds the engine directories and input files first, runs the whole table against them in
// parallel, and checks the collected results afterwards. Rows that share `engine` may run at the
// same moment, so a new row that changes a store needs a directory of its own, and a chain if
// another row depends on its result.
TEST(CorraldStore, EveryVerbAnswersOnItsStreamWithItsExitCode) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const fs::path engine = make_engine_dir(root);           // dev-4310, a finished cut-over
  // The two numbers are projects and threads per project: the dry run of the same text expects
  // projects=2 threads=6.
  write_migrated_store(engine, workspace_text(2, 3));
  const fs::path bare = make_engine_dir(root, "dev-4311");  // an identity, no store
  const fs::path stable = make_engine_dir(root, "stable");
  // With a store in place, the reset row here is refused for the directory and not answered with
  // "no store", and the rollback row gets past the store check to its unreadable token file.
  write_migrated_store(stable, workspace_text(1, 1));
  // The rows that write have engine directories of their own.
  const fs::path importing = make_engine_dir(root, "dev-4320");
  write_migrated_store(importing, workspace_text(2, 3));
  const fs::path resetting = make_engine_dir(root, "dev-4321");
  write_migrated_store(resetting, workspace_text(2, 3));
  const fs::path broken = make_engine_dir(root, "dev-4312");
  fs::create_directories(broken / "store");
  // This parses as JSON but is not a complete store, so the dump row reaches the "invalid" answer
  // and not the one for a directory without a store.
  write_file(broken / "store" / "store.json", "{\"format\":1}");
  write_file(root / "token", "s3cret\n");
  // Only whitespace: the table expects the same refusal as for a token file that does not exist.
  write_file(root / "empty-token", " \n");
  write_file(root / "ws.json", workspace_text(2, 3));
  // The "q" gives this project an id that the store being merged into does not have, so the import
  // adds exactly one project, and the later `--id-prefix q` row removes that one and leaves the p
  // projects alone.
  write_file(root / "more.json", workspace_text(1, 2, 16, "q"));
  write_file(root / "bad.json", "{not json");
  const std::string E = engine.string(), B = bare.string(), ws = (root / "ws.json").string();
  const std::string I = importing.string(), R = resetting.string();

  // Taken before any run, so that the comparison at the end of the test can show the shared store
  // is byte for byte the same.
  const std::string store_bytes = read_file(engine / "store" / "store.json");
  auto read = store::read_store_file(engine / "store" / "store.json");
  ASSERT_TRUE(read.has_value());
  // The expected dump is built from the store file with the engine's own codec, so it follows
  // changes in the schema without a literal to maintain.
  const std::string dumped = json::pretty(store::doc_to_value(read->doc)) + "\n";

  struct Row {
    std::vector<std::string> args;
    int code;
    // A regular expression has to match the whole output, not a part of it. The patterns end in
    // `(.|\n)*` because `.` alone does not match a newline.
    std::string out;  // exact; "re:" + a regular expression
    Err err;
    // Rows of one chain (not 0) run one after another in the table's order,
    // each finding what the one before it left; every other row runs alone.
    int chain = 0;
  };
  const Row rows[] = {
      // The frame: usage for a missing verb, an unknown one, a missing --engine-dir.
      {{}, 2, "", exactly(kUsage)},
      {{"frobnicate", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"Dump", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"dump"}, 2, "", exactly(kUsage)},
      {{"dump", "--engine-dir"}, 2, "", exactly(kUsage)},
      {{"--port", "1"}, 2, "", exactly(kUsage)},
      {{"migrate", "--source", ws}, 2, "", exactly(kUsage)},
      {{"migrate", "--dry-run=1", "--source", ws}, 2, "", exactly(kUsage)},
      // dump
      {{"dump", "--engine-dir=" + E}, 0, dumped, exactly("")},
      {{"dump", "--engine-dir", E, "--token-file", (root / "token").string()}, 0, dumped, exactly("")},
      {{"dump", "--engine-dir", E, "--token-file", (root / "missing").string()}, 1, "",
       exactly("refused: token file unreadable\n")},
      {{"dump", "--engine-dir", E, "--token-file", (root / "empty-token").string()}, 1, "",
       exactly("refused: token file unreadable\n")},
      {{"dump", "--engine-dir", (root / "nowhere").string()}, 0, "re:\\{\n  \"schemaVersion\": 1,\n  \"engineId\": \"\",\n(.|\n)*",
       exactly("")},
      {{"dump", "--engine-dir", broken.string()}, 1, "", exactly("store dump: the store cannot be read (invalid)\n")},
      // reset
      {{"reset", "--engine-dir", stable.string()}, 1, "", exactly("refused: reset is dev-only\n")},
      {{"reset", "--engine-dir", B}, 0, "reset: no store\n", exactly("")},
      // migrate --dry-run
      {{"migrate", "--dry-run", "--source", ws}, 0,
       "dry-run ok projects=2 threads=6 local=6 remote=0 tasks=2 hosts=0 profiles=0 roundtrip=equal\n",
       containing("corrald.store_migrate mode=dryRun")},
      {{"migrate", "--dry-run", "--source", (root / "bad.json").string()}, 1, "dry-run refused reason=unparseable\n",
       containing("")},
      {{"migrate", "--dry-run", "--source", (root / "missing.json").string()}, 1, "dry-run refused reason=unreadable\n",
       exactly("")},
      // cutover
      {{"cutover", "--engine-dir", E, "--source", ws}, 1, "",
       exactly("refused: cutover from the CLI is debug-build-only\n")},
      {{"cutover", "--engine-dir", E}, 2, "", exactly(kUsage)},
      // import --merge
      {{"import", "--engine-dir", E, "--source", ws}, 2, "", exactly(kUsage)},
      {{"import", "--merge", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"import", "--merge", "--engine-dir", B, "--source", ws}, 0, "no store\n", exactly("")},
      {{"import", "--merge", "--engine-dir", E, "--source", (root / "bad.json").string()}, 1,
       "import refused reason=unparseable\n", containing("")},
      {{"import", "--merge", "--engine-dir", E, "--source", (root / "missing.json").string()}, 1,
       "import refused reason=unreadable\n", exactly("")},
      {{"import", "--merge", "--engine-dir", E, "--source", (root / "more.json").string(), "--token-file",
        (root / "missing").string()},
       1, "", exactly("refused: token file unreadable\n")},
      {{"import", "--merge", "--engine-dir", I, "--source", (root / "more.json").string()}, 0, "imported 1 project(s)\n",
       containing("corrald.store_migrate mode=merge"), 1},
      // remove-projects
      {{"remove-projects", "--engine-dir", E, "--ids", ", ,"}, 2, "", exactly(kUsage)},
      {{"remove-projects", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"remove-projects", "--engine-dir", B, "--ids", "p0"}, 0, "no store\n", exactly("")},
      {{"remove-projects", "--engine-dir", E, "--ids", "zz"}, 0, "removed 0 project(s)\n", exactly("")},
      {{"remove-projects", "--engine-dir", I, "--id-prefix", "q"}, 0, "removed 1 project(s)\n", exactly(""), 1},
      // rollback and recover, the parts that need no finished run
      {{"rollback", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"rollback", "--engine-dir", E, "--workspace", ws, "--engine-port", "0"}, 2, "", exactly(kUsage)},
      {{"rollback", "--release", "--engine-dir", B}, 0, "no hold\n", exactly("")},
      {{"rollback", "--engine-dir", B, "--workspace", ws}, 1, "", exactly("refused: no store to roll back\n")},
      {{"rollback", "--engine-dir", stable.string(), "--workspace", ws, "--token-file", (root / "missing").string()}, 1,
       "", exactly("refused: token file unreadable\n")},
      {{"recover", "--engine-dir", E}, 2, "", exactly(kUsage)},
      {{"recover", "--engine-dir", E, "--workspace", ws}, 1, "", exactly("refused: the workspace file is not stamped\n")},
      {{"recover", "--engine-dir", (root / "nowhere").string(), "--workspace", ws}, 1, "",
       exactly("refused: no engine identity in the engine dir\n")},
      // reset moves the store aside (a trailing "/" is no component); a dump then finds none
      {{"reset", "--engine-dir", R + "/"}, 0, "re:reset: moved the store aside to store\\.reset-[0-9]{13}\n", exactly(""), 2},
      {{"dump", "--engine-dir", R}, 0, "re:\\{\n  \"schemaVersion\": 1,\n  \"engineId\": \"" + std::string(kEngineId) + "\",\n(.|\n)*",
       exactly(""), 2},
  };
  // The chains and the rows outside them run side by side, as many at once
  // as there are cores (each run a whole sanitized corrald), each in a
  // scratch directory of its own; then each row is judged in the table's order.
  std::vector<std::vector<std::size_t>> lanes;
  // Maps a chain's number to the index of its lane. A lane is a list of row indices that one
  // thread works through in order.
  std::map<int, std::size_t> lane_of_chain;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // `contains` is asked first because `operator[]` would insert a missing chain with lane 0 and
    // so attach its rows to an unrelated lane.
    if (rows[i].chain != 0 && lane_of_chain.contains(rows[i].chain)) {
      lanes[lane_of_chain[rows[i].chain]].push_back(i);
      continue;
    }
    // The size before the push is the index the new lane is about to get, so this line has to stay
    // ahead of the `push_back`. The import row of chain 1 opens a lane this way, and the
    // `--id-prefix q` row is later appended to it.
    if (rows[i].chain != 0) lane_of_chain[rows[i].chain] = lanes.size();
    lanes.push_back({i});
  }
  // Sized up front: each thread writes only the elements of its own rows and the vector never
  // reallocates, so no lock is needed.
  std::vector<CliRun> runs(std::size(rows));
  {
    // Declared before `threads` so that it is destroyed after them. The `jthread` destructors join
    // at the end of this block, and only then is `runs` complete and fit to be read.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    // `hardware_concurrency` may return 0 when the count is unknown; the lower bound still gives
    // two workers.
    const unsigned width = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < width; ++t) {
      threads.emplace_back([&] {
        // The atomic increment hands each lane to exactly one thread. With 3 lanes the values 0, 1
        // and 2 are worked on, and a thread that draws 3 or more stops.
        for (std::size_t lane = next++; lane < lanes.size(); lane = next++) {
          // The scratch directory is named after the row, not the lane, so even the rows of one
          // chain keep separate stream files; what they share is the engine directory in their
          // arguments.
          for (std::size_t i : lanes[lane]) runs[i] = corrald_store(root / fmt::format("run-{}", i), rows[i].args);
        }
      });
    }
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    std::string name = "store";
    for (const std::string& a : row.args) name += " " + a;
    const CliRun& run = runs[i];
    EXPECT_EQ(run.code, row.code) << name << "\n" << run.err;
    if (row.out.starts_with("re:")) {
      EXPECT_TRUE(std::regex_match(run.out, std::regex(row.out.substr(3)))) << name << "\n" << run.out;
    } else {
      EXPECT_EQ(run.out, row.out) << name;
    }
    if (row.err.exact) {
      EXPECT_EQ(run.err, row.err.text) << name;
    } else {
      EXPECT_THAT(run.err, HasSubstr(row.err.text)) << name;
    }
  }
  // The store was moved aside once, and the dump that followed in the same chain left no second
  // copy.
  EXPECT_EQ(names_with(resetting, "store.reset-").size(), 1u);
  // The rows that only read or refuse left the shared store as it was.
  EXPECT_EQ(read_file(engine / "store" / "store.json"), store_bytes);
}

// Runs the same rollback command twice, first with a client connected and then with none, and
// checks that the refusal changes nothing while the second run restores the workspace, moves the
// store aside and sets a hold.
TEST(CorraldStore, RollbackWaitsForTheAppWindowsToLeave) {
  TempDir tmp;
  const fs::path engine_dir = make_engine_dir(tmp.path());
  const std::string original = workspace_text(2, 2);
  write_migrated_store(engine_dir, original);
  const fs::path ws = tmp.path() / "ws.json";
  // Rollback is given a stamped workspace here. The stamped text is kept because it is compared
  // twice: with the untouched file after the refusal, and with the copy set aside after the
  // success.
  const std::string stamped = store::cutover::stamp(original, kEngineId, 1700000000000, "premigration-1.json").value();
  write_file(ws, stamped);

  // This engine is started without being told of `engine_dir`; the `--engine-port` argument is
  // what points the rollback at it.
  auto engine = e2e::Engine::start({});
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const std::string port = std::to_string((*engine)->endpoint().port);
  const std::vector<std::string> args{"rollback", "--engine-dir", engine_dir.string(), "--workspace", ws.string(),
                                      "--engine-port", port};
  {
    auto client = e2e::WsClient::connect((*engine)->endpoint(), (*engine)->token());
    ASSERT_TRUE(client.has_value()) << client.error();
    // The hello is completed before the command starts, so the engine already knows this client
    // when the rollback asks; the refusal below counts it as 1 window.
    auto welcome = client->hello(R"(,"clientRunId":"run-0123456789")");
    ASSERT_TRUE(welcome.has_value()) << welcome.error();

    const CliRun refused = corrald_store(tmp.path(), args);
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("WARN corrald.store_rollback outcome=refused reason=appsConnected"));
    // Only the end is matched because a log line precedes the message on stderr.
    EXPECT_THAT(refused.err, testing::EndsWith("refused: 1 app window(s) connected \u2014 quit them first\n"));
    EXPECT_EQ(read_file(ws), stamped);
    EXPECT_TRUE(fs::exists(engine_dir / "store" / "store.json"));
    EXPECT_FALSE(fs::exists(engine_dir / "store-hold.json"));
    client->close();
  }
  // The engine notices the window has gone.
  ASSERT_TRUE(testing_support::eventually([&] {
    // The close takes effect in the engine at some later moment, so the test polls until no
    // connection is reported. Running the rollback straight away could still meet the old window
    // and be refused. A failed request counts as "not yet".
    auto ready = e2e::http_get((*engine)->endpoint(), "/ready");
    return ready && ready->body.find("\"connections\":0") != std::string::npos;
  }, std::chrono::seconds(15)));

  const CliRun done = corrald_store(tmp.path(), args);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "rolled back threads=4 projects=2 hold=on\n");
  EXPECT_TRUE(store::cutover::read_hold(engine_dir));
  const auto copies = names_with(tmp.path(), "ws.json.stamped-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(tmp.path() / copies[0]), stamped);
  // Compared as parsed workspaces and not as bytes, so a difference in formatting alone does not
  // fail the test.
  EXPECT_TRUE(store::migrate::workspaces_equivalent(parse(read_file(ws)), parse(original)));
  const auto moved = names_with(engine_dir, "store.rolled-back-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_THAT(moved[0], MatchesRegex("store\\.rolled-back-[0-9]+"));
  // Both names have to end in the same number, which lets the set-aside workspace and store be
  // paired. `rfind` is needed because "rolled-back" has a hyphen of its own:
  // "store.rolled-back-12" yields "12".
  EXPECT_EQ(moved[0].substr(moved[0].rfind('-') + 1), copies[0].substr(copies[0].rfind('-') + 1));
  EXPECT_FALSE(fs::exists(engine_dir / "store"));

  // The hold goes once.
  const CliRun released = corrald_store(tmp.path(), {"rollback", "--release", "--engine-dir", engine_dir.string()});
  EXPECT_EQ(released.code, 0);
  EXPECT_EQ(released.out, "hold released\n");
  // Releasing a hold that is already gone is a success with a different message, so the command
  // can be repeated.
  const CliRun again = corrald_store(tmp.path(), {"rollback", "--release", "--engine-dir", engine_dir.string()});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "no hold\n");
}

// Stops a cutover partway inside the test process, lets the real command finish it from the
// backup, and then checks that a second recovery is refused.
TEST(CorraldStore, RecoverFinishesACutoverStoppedAfterItsStamp) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  const fs::path ws = tmp.path() / "ws.json";
  const std::string original = workspace_text(2, 2);
  write_file(ws, original);
  {
    // The handle lives only in this block, so it is gone before the spawned command works on the
    // same engine directory.
    auto handle = store::open_handle(engine, std::string(kEngineId));
    // The callback is asked at the numbered steps, and answering true at step 3 makes `run` end
    // there with `Crashed`. By then the workspace is stamped and a backup exists, which is what
    // the recovery below relies on.
    auto stopped = store::cutover::run(*handle, ws, {}, 1700000000000, [](unsigned step) { return step == 3; });
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(std::holds_alternative<store::cutover::Crashed>(stopped.error().detail));
  }
  const std::vector<std::string> args{"recover", "--engine-dir", engine.string(), "--workspace", ws.string(),
                                      "--token-file", (tmp.path() / "token").string()};
  write_file(tmp.path() / "token", "s3cret");

  const CliRun run = corrald_store(tmp.path(), args);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "recovered from backup threads=4 lost-after-cutover=unknown\n");
  EXPECT_THAT(run.err, HasSubstr("corrald.store_migrate mode=cutover outcome=ok"));
  auto read = store::read_store_file(engine / "store" / "store.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(store::cutover::mode_of(read->doc.migrated_from), "cutover");
  // The interrupted cutover is now sealed, so the store counts as finished and not as one still in
  // progress.
  EXPECT_FALSE(store::cutover::is_unsealed(read->doc.migrated_from));
  // One backup shows that the recovery used the existing copy and did not add another. The
  // assertion also guards the `[0]` below.
  ASSERT_EQ(store::cutover::backup_names(engine).size(), 1u);
  // The backup holds the workspace as it was before the stamp, byte for byte.
  EXPECT_EQ(read_file(engine / "store-backups" / store::cutover::backup_names(engine)[0]), original);

  // The arguments are the same, but the store now holds the cutover, so the repeat is refused with
  // code 1 and does not recover over it.
  const CliRun again = corrald_store(tmp.path(), args);
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, testing::EndsWith("refused: the store already holds the cutover\n"));
}

}  // namespace
