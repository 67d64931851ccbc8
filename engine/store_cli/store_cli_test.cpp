// The `store` command in-process: the pickers and option lookup, the edit
// verbs on real store files, rollback with its stamped copy and hold, the
// window probe against a small /ready server, and recover after a cut-over
// that stopped after its stamp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/cutover/cutover.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/migrate/export.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_cli/store_cli_test_support.hpp"
#include "json/writer.hpp"

namespace {

using namespace store_cli_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Copies whatever range a picker gives into owned strings, so that the results can be compared
// with plain vectors and outlive the parsed JSON.
std::vector<std::string> strings(auto&& range) {
  std::vector<std::string> out;
  for (std::string_view s : range) out.emplace_back(s);
  return out;
}

// Trimming covers Unicode white space, not just ASCII blanks: in one case a no-break space, an
// ideographic space and a line separator surround x and y. Order and repeats are kept, so b,a,b
// stays three pieces; dropping duplicates is left to the callers.
TEST(StoreCliPickers, SplitListTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,b", {"a", "b"}},
      {" a , ,b ", {"a", "b"}},
      {", ,", {}},
      {"b,a,b", {"b", "a", "b"}},
      {"\u00a0x\u3000,\ty\u2028", {"x", "y"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(strings(store_cli::split_list(c.text)), c.want) << c.text;
}

// A plain prefix comparison would accept /wx under /w, hence whole components. A . or .. component
// on either side gives false without being resolved, even where the resolved path would match, as
// in /home/x under /w/../home. Doubled and trailing slashes make no difference.
TEST(StoreCliPickers, PathUnderComparesWholeComponentsAndRefusesDotComponents) {
  struct Case {
    std::string_view path, dir;
    bool want;
  };
  const Case cases[] = {
      {"/w", "/w", true},          {"/w/x", "/w", true},         {"/w/x/y", "/w/", true},
      {"/w//x", "/w", true},       {"/wx", "/w", false},         {"/", "/w", false},
      {"w/x", "/w", false},        {"/w/../home/x", "/w", false}, {"/w/./x", "/w", false},
      {"/w/x/..", "/w", false},    {"/w/x", "/w/..", false},      {"/home/x", "/w/../home", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store_cli::path_under(c.path, c.dir), c.want) << c.path << " under " << c.dir;
}

// Entries of the wrong shape are skipped without an error, because both pickers read JSON that
// other programs may have written.
TEST(StoreCliPickers, ReadyRunIdsAndSelectProjectsSkipWhatIsNotThere) {
  const json::Value clients = parse(R"([{"runId8":"a"},3,{"runId8":null},{"other":1},{"runId8":"b"}])");
  EXPECT_THAT(strings(store_cli::ready_run_ids(clients.get_array())), ElementsAre("a", "b"));

  const json::Value projects = parse(R"([
    {"id":"app-1","path":"/elsewhere"},
    {"id":"x","path":"/w/x"},
    {"id":"evil","path":"/w/../home/x"},
    {"path":"/w/no-id"},
    {"id":7,"path":"/w/numeric"},
    "not an object",
    {"id":"wx","path":"/wx"}])");
  const json::Array& list = projects.get_array();
  EXPECT_THAT(strings(store_cli::select_projects(list, std::string("app-"), std::nullopt)), ElementsAre("app-1"));
  EXPECT_THAT(strings(store_cli::select_projects(list, std::nullopt, std::string("/w"))), ElementsAre("x"));
  // An empty prefix selects nothing. If it matched every id, an empty --id-prefix value would
  // remove all projects.
  EXPECT_THAT(strings(store_cli::select_projects(list, std::string(""), std::nullopt)), IsEmpty());
  // Both selectors together give the union: app-1 comes in by its prefix although it lies
  // elsewhere, x by its path. A project without a string id is not selected even when its path
  // matches.
  EXPECT_THAT(strings(store_cli::select_projects(list, std::string("app-"), std::string("/w"))),
              ElementsAre("app-1", "x"));
}

// The first occurrence decides even when its value is empty: an empty --engine-dir followed by
// --engine-dir x gives nothing and not x. The word after the option is taken as its value even
// when it starts with dashes.
TEST(StoreCliOptions, LookupTakesTheFirstOccurrence) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"dump", "--engine-dir", "d"}, "d"},
      {{"dump", "--engine-dir=d"}, "d"},
      {{"dump", "--engine-dir"}, std::nullopt},
      {{"dump", "--engine-dir="}, std::nullopt},
      {{"--engine-dir", "", "--engine-dir", "x"}, std::nullopt},
      {{"--engine-dir=", "--engine-dir", "x"}, std::nullopt},
      {{"--engine-dir", "--x"}, "--x"},
      {{"--engine-dirx", "y"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(store_command::option_value(c.args, "--engine-dir"), c.want);
  // A flag has to match as a whole word; --dry-run=1 does not switch it on.
  EXPECT_FALSE(store_command::has_flag(V{"--dry-run=1"}, "--dry-run"));
  EXPECT_TRUE(store_command::has_flag(V{"migrate", "--dry-run"}, "--dry-run"));
  // The repeated form collects every value in order from both spellings, and a last option without
  // a value adds nothing.
  EXPECT_EQ(store_command::option_values(V{"--engine-port", "1", "--engine-port=2", "--engine-port"}, "--engine-port"),
            (V{"1", "2"}));
}

// Each case starts from a fresh directory, so an engine.json of the case before cannot answer for
// it. An upper-case digit, one character too many, a number, another JSON shape and a missing file
// all give no identity.
TEST(StoreCliOptions, EngineIdentityNeedsALowercaseUuid) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  const std::string id(kEngineId);
  std::string upper = id;
  upper[0] = 'F';
  const Case cases[] = {
      {fmt::format(R"({{"engineId":"{}"}})", id), id},
      {fmt::format(R"({{"engineId":"{}"}})", upper), std::nullopt},
      {fmt::format(R"({{"engineId":"{}0"}})", id), std::nullopt},
      {R"({"engineId":7})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / "e";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.file) write_file(dir / "engine.json", *c.file);
    EXPECT_EQ(store_command::engine_id_in(dir), c.want) << c.file.value_or("(none)");
  }
}

// ---- edit verbs ----------------------------------------------------------

// The workspace of the removal tests: p0..p2 under /w and one project whose
// path only looks as if it were under /w.
std::string removal_workspace() {
  std::string text = workspace_text(3, 2);
  const std::string evil = R"({"id":"evil","path":"/w/../home/x","agents":[{"id":"evil-a0","order":1}],"tasks":[]})";
  // Inserted right before the end of the projects array, which makes evil the last project. The
  // search text includes the keys after the array, because a bracket alone would also match the
  // ends of nested lists.
  text.insert(text.find("],\"tasks\":[],\"hosts\""), "," + evil);
  return text;
}

// Runs the verb on a real store file and then reads the file back, so the selection, the
// operations and the save are tested together. Each selector gets a new store, because the case
// before has removed projects from its own.
TEST(StoreCliEdit, RemoveProjectsTakesThreadsAndTasksAlongAndNeverFollowsDotDot) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> selector;
    std::string out;
    std::vector<std::string> left;  // projects still live afterwards
  };
  const Case cases[] = {
      {{"--ids", "p1,p0,p1"}, "removed 2 project(s)\n", {"evil", "p2"}},
      {{"--ids", "zz,nope"}, "removed 0 project(s)\n", {"evil", "p0", "p1", "p2"}},
      {{"--under", "/w"}, "removed 3 project(s)\n", {"evil"}},
      {{"--under", "/w/p1/"}, "removed 1 project(s)\n", {"evil", "p0", "p2"}},
      {{"--ids", "p2", "--id-prefix", "p"}, "removed 3 project(s)\n", {"evil"}},
  };
  for (const Case& c : cases) {
    const fs::path engine = make_engine_dir(tmp.path());
    write_migrated_store(engine, removal_workspace());
    const std::string before = read_file(engine / "store" / "store.json");
    std::vector<std::string> args{"remove-projects", "--engine-dir", engine.string()};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    const CliRun run = run_cli(tmp.path(), args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);

    auto read = store::read_store_file(engine / "store" / "store.json");
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> live;
    for (const auto& [id, p] : read->doc.catalog.projects)
      if (!p.deleted) live.push_back(id);
    // The expected lists are written in the order in which the catalog iterates, evil before p0,
    // because the vectors are compared element by element.
    EXPECT_EQ(live, c.left) << c.selector.back();
    // Removed threads are gone from the document, so each one left must belong to a project that
    // is left.
    for (const auto& [id, t] : read->doc.threads) {
      EXPECT_NE(std::find(c.left.begin(), c.left.end(), t.project_id), c.left.end()) << "thread " << id;
    }
    for (const auto& [id, task] : read->doc.catalog.tasks) {
      // The first two characters of a task id name its project here, p1 for example. The evil
      // project has no tasks, so its longer id does not matter.
      const bool of_removed = std::find(c.left.begin(), c.left.end(), id.substr(0, 2)) == c.left.end();
      // Unlike threads, removed tasks stay in the catalog with a tombstone, so both directions are
      // checked: marked for a removed project, unmarked for a kept one.
      EXPECT_EQ(task.deleted.has_value(), of_removed) << "task " << id;
    }
    if (c.out.starts_with("removed 0")) {
      // The bytes are compared, not just the revision, to show that an empty plan does not rewrite
      // the file at all.
      EXPECT_EQ(read_file(engine / "store" / "store.json"), before);  // nothing written
    } else {
      // All operations of a run go in as one batch, so the revision rises by one whether one
      // project goes or three.
      EXPECT_EQ(read->doc.revision, 1u);
    }
    fs::remove_all(engine);
  }
}

// Covers the ways a task can name its project: t1 by its field and t2 by v1Project belong to a, t3
// belongs to b. t4 carries both, and its field b wins over v1Project a, so it must not appear
// among the operations.
TEST(StoreCliEdit, RemovalOpsFindTasksByTheirVersionOneProject) {
  store::StoreDoc doc = store::StoreDoc::empty(kEngineId);
  doc.catalog.projects["a"];
  doc.catalog.projects["gone"].deleted = store::Tombstone{"1700000000000-0000-3f2b8c1e", {}};
  store::Entry by_field, by_extra, other, field_wins;
  by_field.fields["projectId"].value = "a";
  by_extra.extra["v1Project"] = "a";
  other.fields["projectId"].value = "b";
  field_wins.fields["projectId"].value = "b";
  field_wins.extra["v1Project"] = "a";
  doc.catalog.tasks = {{"t1", by_field}, {"t2", by_extra}, {"t3", other}, {"t4", field_wins}};
  doc.threads["th"].project_id = "a";

  // Of the four ids only the first produces anything: gone has a tombstone, missing is not in the
  // catalog, and the second a is a repeat. Hence a count of 1.
  auto [ops, count] = store::project_removal_ops(doc, std::vector<std::string>{"a", "gone", "missing", "a"});
  EXPECT_EQ(count, 1u);
  std::vector<std::string> written;
  for (const json::Value& op : ops) written.push_back(json::compact(op));
  // The order is part of the expectation: the thread, the tasks, and the project last.
  EXPECT_THAT(written, ElementsAre(R"({"op":"threadDelete","id":"th"})", R"({"op":"catalogDelete","kind":"tasks","id":"t1"})",
                                   R"({"op":"catalogDelete","kind":"tasks","id":"t2"})",
                                   R"({"op":"catalogDelete","kind":"projects","id":"a"})"));
}

// The source holds two projects with ids starting with q, so nothing in it collides with the p
// projects of the store and each merged entry is new.
TEST(StoreCliEdit, ImportMergesOnlyIntoAFinishedCutover) {
  TempDir tmp;
  const fs::path source = tmp.path() / "more.json";
  write_file(source, workspace_text(2, 3, 16, "q"));
  struct Case {
    std::string name;
    std::function<void(store::StoreDoc&)> edit;
    bool imported;
  };
  const Case cases[] = {
      {"never migrated", [](store::StoreDoc& d) { d.migrated_from = nullptr; }, false},
      // An interrupted cut-over: resuming it would rewrite the store from its
      // backup and drop what was merged.
      {"unsealed", [](store::StoreDoc& d) { d.migrated_from.as_object()["sealed"] = false; }, false},
      {"finished", {}, true},
  };
  for (const Case& c : cases) {
    const fs::path engine = make_engine_dir(tmp.path());
    write_migrated_store(engine, workspace_text(2, 2), false, c.edit);
    const std::string before = read_file(engine / "store" / "store.json");
    const std::vector<std::string> args{"import", "--merge", "--source", source.string(), "--engine-dir", engine.string()};
    const CliRun run = run_cli(tmp.path(), args);
    // A skipped import still exits with 0; only the output and the unchanged file show that
    // nothing was merged.
    EXPECT_EQ(run.code, 0) << c.name << ": " << run.err;
    if (!c.imported) {
      EXPECT_EQ(run.out, "not imported\n") << c.name;
      EXPECT_EQ(read_file(engine / "store" / "store.json"), before) << c.name;
    } else {
      EXPECT_EQ(run.out, "imported 2 project(s)\n");
      auto read = store::read_store_file(engine / "store" / "store.json");
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->doc.revision, 1u);
      EXPECT_TRUE(read->doc.catalog.projects.contains("q1"));
      // Two projects of two threads were there and two of three came in: 4 + 6 = 10.
      EXPECT_EQ(read->doc.threads.size(), 2u * 2 + 2 * 3);
      // The same file again: everything is known, nothing is written.
      const std::string merged = read_file(engine / "store" / "store.json");
      // Repeating the import with the same arguments must produce no operations, since even a save
      // of equal content could change the revision and so the bytes.
      const CliRun again = run_cli(tmp.path(), args);
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(read_file(engine / "store" / "store.json"), merged);
    }
    fs::remove_all(engine);
  }
}

// All cases share one store, which is compared once at the end: if any of them had written to it,
// the last check would fail. The three sources fail at different points: two in the migration, for
// their syntax or for a repeated id, and the missing one already at reading.
TEST(StoreCliEdit, ImportRefusesBeforeTouchingTheStore) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  write_migrated_store(engine, workspace_text(1, 1));
  const std::string before = read_file(engine / "store" / "store.json");
  write_file(tmp.path() / "bad.json", "{not json");
  write_file(tmp.path() / "dup.json", R"({"projects":[{"id":"a","agents":[]},{"id":"a","agents":[]}]})");
  struct Case {
    std::string source;
    std::string out;
  };
  const Case cases[] = {
      {"bad.json", "import refused reason=unparseable\n"},
      {"dup.json", "import refused reason=duplicateId\n"},
      {"missing.json", "import refused reason=unreadable\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = run_cli(tmp.path(), {"import", "--merge", "--source", (tmp.path() / c.source).string(),
                                            "--engine-dir", engine.string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(read_file(engine / "store" / "store.json"), before);
}

// ---- rollback ------------------------------------------------------------

TEST(StoreCliRollback, WritesTheExportBackKeepsAStampedCopyHoldsAndMovesTheStoreAside) {
  // The file on disk carries the cut-over's stamp while the store holds the unstamped original, so
  // the test can tell the kept copy from the text written back.
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  const std::string original = workspace_text(3, 4);
  write_migrated_store(engine, original);
  const fs::path ws = tmp.path() / "ws.json";
  auto stamped = store::cutover::stamp(original, kEngineId, 1700000000000, "premigration-1700000000000.json");
  ASSERT_TRUE(stamped.has_value());
  write_file(ws, *stamped);
  ::chmod(ws.c_str(), 0640);
  // Leftovers of a killed run: a hold temporary and a stamped copy never published.
  write_file(engine / ".store.json.tmp-999-1", "{");
  write_file(tmp.path() / ".ws.json.publish-tmp-999-1", "{\"sch");
  // The first free name is taken.
  write_file(tmp.path() / "ws.json.stamped-1234", "someone's");

  auto report = store::rollback(engine, ws, 1234);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->moved_to, "store.rolled-back-1234");
  // ws.json.stamped-1234 already exists, so the copy goes to the second name tried, the one ending
  // in -1, and the other file must keep its content.
  EXPECT_EQ(report->stamped_copy, "ws.json.stamped-1234-1");
  EXPECT_EQ(report->projects, 3u);
  // Three projects with four threads each, counted from the export.
  EXPECT_EQ(report->threads, 12u);

  EXPECT_EQ(read_file(tmp.path() / "ws.json.stamped-1234-1"), *stamped);
  EXPECT_EQ(read_file(tmp.path() / "ws.json.stamped-1234"), "someone's");
  // Compared by meaning and not by bytes, because the export is printed anew and its layout need
  // not match the original.
  EXPECT_TRUE(store::migrate::workspaces_equivalent(parse(read_file(ws)), parse(original)));
  EXPECT_FALSE(store::cutover::read_stamp(read_file(ws)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(ws.c_str(), &st), 0);
  // Rewriting must keep the permission bits of the file it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(engine / "store-hold.json"), R"({"since":1234,"reason":"rollback"})");
  EXPECT_FALSE(fs::exists(engine / "store"));
  EXPECT_TRUE(fs::exists(engine / "store.rolled-back-1234" / "store.json"));
  // Both leftovers written above have to be gone, and the rollback must leave no temporaries of
  // its own in either directory.
  EXPECT_THAT(hidden_files(engine), IsEmpty());
  EXPECT_THAT(hidden_files(tmp.path()), IsEmpty());

  // The hold goes once.
  const CliRun released = run_cli(tmp.path(), {"rollback", "--release", "--engine-dir", engine.string()});
  EXPECT_EQ(released.code, 0);
  EXPECT_EQ(released.out, "hold released\n");
  const CliRun again = run_cli(tmp.path(), {"rollback", "--release", "--engine-dir", engine.string()});
  // A second release finds nothing and still succeeds.
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "no hold\n");
}

// A missing workspace file does not refuse the rollback: the export is written as a new file, and
// without old content there is nothing to copy.
TEST(StoreCliRollback, WithoutAWorkspaceFileItWritesOneAndKeepsNoCopy) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  write_migrated_store(engine, workspace_text(1, 2));
  const CliRun run = run_cli(tmp.path(), {"rollback", "--engine-dir", engine.string(), "--workspace",
                                          (tmp.path() / "ws.json").string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "rolled back threads=2 projects=1 hold=on\n");
  EXPECT_THAT(run.err, HasSubstr("INFO corrald.store_rollback outcome=ok threads=2 projects=1"));
  EXPECT_THAT(names_with(tmp.path(), "ws.json.stamped-"), IsEmpty());
  EXPECT_TRUE(fs::exists(tmp.path() / "ws.json"));
  // Started through the command, the rollback takes its time from the clock, so only the prefix of
  // the moved directory is known here.
  EXPECT_EQ(names_with(engine, "store.rolled-back-").size(), 1u);
}

// All these refusals fall before the hold is written, so each case can demand an unchanged
// workspace file, no hold and no stamped copy.
TEST(StoreCliRollback, RefusesAStoreWithoutAFinishedCutoverAndWritesNothing) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string err;
  };
  const auto migrated = [](bool imported, std::function<void(store::StoreDoc&)> edit) {
    // The lambda is returned and runs later, so it captures by value; references to `imported` and
    // `edit` would dangle by then.
    return [=](const fs::path& engine) { write_migrated_store(engine, workspace_text(1, 1), imported, edit); };
  };
  const Case cases[] = {
      {"never migrated", migrated(false, [](store::StoreDoc& d) { d.migrated_from = nullptr; }),
       "refused: the store holds no finished cutover\n"},
      {"import", migrated(true, {}), "refused: the store holds no finished cutover\n"},
      {"unsealed", migrated(false, [](store::StoreDoc& d) { d.migrated_from.as_object()["sealed"] = false; }),
       "refused: the store holds no finished cutover\n"},
      {"no store", [](const fs::path&) {}, "refused: no store to roll back\n"},
      {"unreadable store",
       [](const fs::path& engine) {
         fs::create_directories(engine / "store");
         // The rollback opens an existing lock file and does not create one. Without this file the
         // case would end at the lock and not reach the broken document.
         write_file(engine / "store" / "lock", "");
         write_file(engine / "store" / "store.json", "{\"format\":1");
       },
       "refused: the store cannot be read (unparsable)\n"},
      {"lost binding",
       migrated(false, [](store::StoreDoc& d) { d.catalog.projects.begin()->second.bindings.clear(); }),
       "refused: 2 store entries cannot be written to the file\n"},
  };
  for (const Case& c : cases) {
    const fs::path engine = make_engine_dir(tmp.path());
    c.setup(engine);
    const fs::path ws = tmp.path() / "ws.json";
    write_file(ws, "old bytes");
    const CliRun run = run_cli(tmp.path(), {"rollback", "--engine-dir", engine.string(), "--workspace", ws.string()});
    EXPECT_EQ(run.code, 1) << c.name;
    // Searched for and not compared as a whole, because standard error can also carry the log line
    // of the refused rollback.
    EXPECT_THAT(run.err, HasSubstr(c.err)) << c.name;
    EXPECT_EQ(read_file(ws), "old bytes") << c.name;
    EXPECT_FALSE(fs::exists(engine / "store-hold.json")) << c.name;
    EXPECT_THAT(names_with(tmp.path(), "ws.json.stamped-"), IsEmpty()) << c.name;
    fs::remove_all(engine);
  }
}

// Answers each connection with `reply` (read the request, write, close).
class ReadyServer {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then tells which. The socket
  // listens before the thread starts, so a client can connect as soon as the constructor returns.
  explicit ReadyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[512];
        // Reads up to the blank line that ends the request. Closing with unread bytes could reset
        // the connection and cost the client its answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // Stored before the reply is sent, so a client that has its answer finds its request in
        // the list.
        requests_.push_back(request);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // shutdown wakes the thread out of accept, which then fails and ends the loop; without it join
  // could wait forever.
  ~ReadyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> requests_;  // read after the server has answered
  std::thread thread_;
};

// Sends no Content-Length, so the body ends where the server closes the connection, and the probe
// has to read to the end.
std::string ready_reply(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", body);
}

// A loopback port on which nothing listens (bound, then closed).
std::uint16_t closed_port() {
  // Binding first lets the system name a port that was free. After the close a connect to it is
  // refused, which the probe must take as no engine.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The successful cases cover the counting: one run id on two connections gives 1, two ids beside a
// null give 2, a missing clients list still gives 1, and no connections give 0 whatever the list
// says.
TEST(StoreCliProbe, CountsDistinctWindowsFromReadyAnswers) {
  struct Case {
    std::string body;
    std::expected<std::uint64_t, std::string> want;
  };
  const Case cases[] = {
      {R"({"connections":2,"clients":[{"runId8":"run-0001"},{"runId8":"run-0001"}]})", 1},
      {R"({"connections":3,"clients":[{"runId8":"a"},{"runId8":"b"},{"runId8":null}]})", 2},
      {R"({"connections":1})", 1},
      {R"({"connections":0,"clients":[{"runId8":"a"}]})", 0},
      {"not json", std::unexpected("did not say who is connected")},
      {R"({"clients":[]})", std::unexpected("did not say who is connected")},
      {R"({"connections":-1})", std::unexpected("did not say who is connected")},
  };
  for (const Case& c : cases) {
    ReadyServer server(ready_reply(c.body));
    const std::uint16_t ports[] = {server.port()};
    auto got = store_command::probe_app_windows(ports);
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      // The table holds just the end of the message, because the port is known only once the
      // server runs.
      EXPECT_EQ(got.error(), fmt::format("the engine on port {} {}", server.port(), c.want.error()));
    }
  }
  ReadyServer one(ready_reply(R"({"connections":1,"clients":[{"runId8":"a"}]})"));
  ReadyServer other(ready_reply(R"({"connections":1,"clients":[{"runId8":"a"}]})"));
  const std::uint16_t both[] = {one.port(), closed_port(), other.port()};
  // Two engines report the same run id a and give 2, so ids are distinct per engine only. The
  // closed port between them is skipped and does not end the probe.
  EXPECT_EQ(store_command::probe_app_windows(both), 2u);
  EXPECT_EQ(one.requests(), std::vector<std::string>{"GET /ready HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"});
}

// The cases share one store and their order matters: the ones that refuse must leave it in place,
// and the last one succeeds and moves it aside.
TEST(StoreCliProbe, RollbackVerbChecksPortsBeforeAnyLock) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  write_migrated_store(engine, workspace_text(1, 1));
  const std::string ws = (tmp.path() / "ws.json").string();
  ReadyServer busy(ready_reply(R"({"connections":1,"clients":[{"runId8":"a"}]})"));
  ReadyServer idle(ready_reply(R"({"connections":0})"));
  struct Case {
    std::vector<std::string> ports;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"0"}, 2, "usage: store dump"},
      {{"65536"}, 2, "usage: store dump"},
      {{"-1"}, 2, "usage: store dump"},
      {{"http"}, 2, "usage: store dump"},
      {{std::to_string(busy.port()), "+" + std::to_string(busy.port())}, 1,
       "refused: 2 app window(s) connected \u2014 quit them first\n"},
      {{"+" + std::to_string(idle.port()), std::to_string(closed_port())}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"rollback", "--engine-dir", engine.string(), "--workspace", ws};
    for (const std::string& p : c.ports) args.insert(args.end(), {"--engine-port", p});
    const CliRun run = run_cli(tmp.path(), args);
    // Exit code 2 is the usage error of a port that does not parse, 1 the refusal because of open
    // windows. The busy server is named twice, once with a plus sign, and one window counted twice
    // gives the 2 in the message.
    EXPECT_EQ(run.code, c.code) << c.ports[0] << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    if (c.code == 1) {
      EXPECT_THAT(run.err, HasSubstr("WARN corrald.store_rollback outcome=refused reason=appsConnected threads=- projects=-"));
      EXPECT_TRUE(fs::exists(engine / "store" / "store.json"));
    }
  }
  EXPECT_FALSE(fs::exists(engine / "store"));  // the last case rolled back
}

// ---- recover -------------------------------------------------------------

// A cut-over of `ws` that stopped right after the workspace file was stamped.
void cutover_stopped_after_stamp(const fs::path& engine, const fs::path& ws) {
  auto handle = store::open_handle(engine, std::string(kEngineId));
  // The callback is asked at each step and stops the run at step 3. What remains is a stamped
  // workspace file and a cut-over that is not finished, which is the state recover is made for.
  auto stopped = store::cutover::run(*handle, ws, {}, 1700000000000, [](unsigned step) { return step == 3; });
  ASSERT_FALSE(stopped.has_value());
  ASSERT_TRUE(std::holds_alternative<store::cutover::Crashed>(stopped.error().detail));
  ASSERT_TRUE(store::cutover::read_stamp(read_file(ws)).has_value());
}

// The first run finishes the cut-over from its backup and the second is refused, so a repeated
// recover cannot overwrite a store that is already in use.
TEST(StoreCliRecover, FinishesACutoverStoppedAfterItsStampOnce) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  const fs::path ws = tmp.path() / "ws.json";
  const std::string original = workspace_text(2, 3);
  write_file(ws, original);
  cutover_stopped_after_stamp(engine, ws);
  const std::vector<std::string> args{"recover", "--engine-dir", engine.string(), "--workspace", ws.string()};

  const CliRun run = run_cli(tmp.path(), args);
  EXPECT_EQ(run.code, 0) << run.err;
  // Two projects with three threads each give 6.
  EXPECT_EQ(run.out, "recovered from backup threads=6 lost-after-cutover=unknown\n");
  auto read = store::read_store_file(engine / "store" / "store.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(store::cutover::is_unsealed(read->doc.migrated_from));
  // Resuming must use the backup that is already there. A second one would be taken from the
  // stamped file, and the remaining one must still hold the original bytes.
  EXPECT_EQ(store::cutover::backup_names(engine).size(), 1u);
  EXPECT_EQ(read_file(engine / "store-backups" / store::cutover::backup_names(engine)[0]), original);

  const CliRun again = run_cli(tmp.path(), args);
  EXPECT_EQ(again.code, 1);
  // Log lines may come first on standard error, so the comparison starts at the refusal.
  EXPECT_EQ(again.err.substr(again.err.find("refused")), "refused: the store already holds the cutover\n");
}

// Each case breaks one condition and leaves the others intact, so the message shows which check
// refused.
TEST(StoreCliRecover, RefusesWhatItCannotResume) {
  TempDir tmp;
  const fs::path engine = make_engine_dir(tmp.path());
  fs::create_directories(engine / "store-backups" / "sub");
  // This file really exists below store-backups, so the case that names it with its directory is
  // refused for the separator and not because the file is missing.
  write_file(engine / "store-backups" / "sub" / "premigration-1.json", workspace_text(1, 1));
  write_file(engine / "store-backups" / "premigration-2.json", workspace_text(1, 1));
  const auto stamped = [](std::string_view engine_id, std::string_view backup) {
    return store::cutover::stamp(workspace_text(1, 1), engine_id, 1, backup).value();
  };
  struct Case {
    std::optional<std::string> ws;
    bool identity;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, true, "refused: the workspace file is unreadable\n"},
      {workspace_text(1, 1), true, "refused: the workspace file is not stamped\n"},
      {stamped("00000000-0000-4000-8000-000000000001", "premigration-2.json"), true,
       "refused: the stamp names another engine\n"},
      {stamped(kEngineId, "sub/premigration-1.json"), true, "refused: backup missing\n"},
      {stamped(kEngineId, ""), true, "refused: backup missing\n"},
      {stamped(kEngineId, "premigration-9.json"), true, "refused: backup missing\n"},
      {stamped(kEngineId, "premigration-2.json"), false, "refused: no engine identity in the engine dir\n"},
  };
  for (const Case& c : cases) {
    const fs::path ws = tmp.path() / "ws.json";
    // The workspace file of the case before has to go, or the case without one would read it.
    fs::remove(ws);
    if (c.ws) write_file(ws, *c.ws);
    if (c.identity) {
      // Puts engine.json in place for the cases that need an identity; the other branch removes
      // it, so the check does not depend on what ran before.
      make_engine_dir(tmp.path());
    } else {
      fs::remove(engine / "engine.json");
    }
    const CliRun run = run_cli(tmp.path(), {"recover", "--engine-dir", engine.string(), "--workspace", ws.string()});
    EXPECT_EQ(run.code, 1) << c.err;
    // Compared as a whole: these refusals come before the cut-over code runs, so nothing else may
    // appear on standard error.
    EXPECT_EQ(run.err, c.err);
    // No refusal may leave a store directory behind, as it would be the first trace of a store on
    // this engine.
    EXPECT_FALSE(fs::exists(engine / "store"));
  }
}

}  // namespace
