// Cost of one saved store edit: a 100-operation batch applied through the
// engine's store handle and written to store.json, against the bare cost of
// writing the same number of bytes safely (write, fsync, rename, fsync dir).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "json/value.hpp"

namespace {

namespace fs = std::filesystem;

// Builds a synthetic store of 10,000 threads in a temporary folder and times edits to it.
// store_bytes encodes the starting document, which one benchmark loads through a store handle and
// then edits with prepared batches, and which the other writes out as plain bytes. Records and
// operations are computed from a thread index and a generation number, without randomness, so runs
// do the same work. This id both owns the threads and opens the handle.
constexpr std::string_view kEngine = "0f8a1c2e-1111-4222-8333-444455556666";
constexpr int kProjects = 20;
constexpr std::size_t kBatch = 100;

// The benchmark's engine log: lines are dropped (a load logs one).
class Quiet : public enginelog::LineSink {
 public:
  bool write_line(std::string_view) override { return true; }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantory-store-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Thread 23 belongs to proj-03, since 23 % 20 = 3; a thread keeps its project in every generation.
std::string project_of(int thread) { return fmt::format("proj-{:02}", thread % kProjects); }

// A thread record as the application keeps it: a few hundred bytes.
json::Object thread_record(int i, int generation) {
  // Only the title and lastActiveAt depend on the generation, so upserting a later generation
  // rewrites a record at nearly the same length.
  json::Object r;
  r["id"] = fmt::format("thread-{:05}", i);
  r["title"] = fmt::format("Refactor the session reader, step {} of the plan (gen {})", i % 17, generation);
  r["provider"] = i % 3 == 0 ? "codex" : "claude";
  r["model"] = i % 2 == 0 ? "large-2025-01" : "small-2025-03";
  r["cwd"] = fmt::format("/home/dev/src/{}/worktrees/wt-{}", project_of(i), i % 40);
  r["createdAt"] = std::uint64_t{1735689600000} + static_cast<std::uint64_t>(i) * 977;
  r["lastActiveAt"] = std::uint64_t{1736689600000} + static_cast<std::uint64_t>(i) * 131 + generation;
  r["status"] = i % 5 == 0 ? "archived" : "idle";
  // The unsigned product wraps at 32 bits, so it fills at most eight of the twelve hex digits and
  // the rest are zeros.
  r["sessionId"] = fmt::format("5e0c{:04x}-9a7d-4d2e-b1f3-{:012x}", i % 65536, static_cast<unsigned>(i) * 2654435761u);
  r["tags"] = json::Array{"engine", i % 2 == 0 ? "store" : "wire"};
  r["unread"] = i % 7;
  return r;
}

// A store of `threads` threads over kProjects projects, as store.json bytes.
std::string store_bytes(int threads) {
  store::StoreDoc doc = store::StoreDoc::empty(kEngine);
  doc.revision = 1;
  std::uint64_t ms = 1736000000000;
  for (int p = 0; p < kProjects; ++p) {
    store::ProjectEntry entry;
    for (const char* field : {"name", "path", "color"}) {
      // ms++ gives each field its own stamp. With 20 projects of three fields the last stamp is
      // 1736000000059, and the clock encoded below starts at 1736000000060, later than all of
      // them.
      entry.fields[field] = store::Stamped{.value = json::Value(fmt::format("{}-{}", field, p)),
                                           .hlc = store::hlc::stamp_text({ms++, 0}, "0f8a1c2e"),
                                           .extra = {}};
    }
    doc.catalog.projects[project_of(p)] = std::move(entry);
    // Zero padding makes the text order of the keys match the numeric order: a02 sorts before a10,
    // where a2 would not.
    doc.catalog.order.projects[project_of(p)] = fmt::format("a{:02}", p);
  }
  for (int i = 0; i < threads; ++i) {
    store::ThreadEntry t;
    t.project_id = project_of(i);
    t.owner = store::threads::Owner::owned(kEngine);
    t.record = thread_record(i, 0);
    t.updated_at = 1736000000000 + static_cast<std::uint64_t>(i);
    const std::string id = fmt::format("thread-{:05}", i);
    doc.catalog.order.threads[id] = fmt::format("k{:05}", i);
    doc.threads.emplace(id, std::move(t));
  }
  store::hlc::Clock clock{.last = store::hlc::Stamp{ms, 0}, .node = "0f8a1c2e"};
  return store::encode_store_bytes(doc, clock);
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// 100 operations that keep the store's size steady: patches of activity,
// whole-record upserts of existing threads, catalog settings and order moves.
std::vector<json::Value> batch(int threads, int generation) {
  std::vector<json::Value> ops;
  ops.reserve(kBatch);
  for (std::size_t k = 0; k < kBatch; ++k) {
    // Spreads a batch over the store. For 10,000 threads, generation 1 and k = 2 give (7919 +
    // 209458) % 10000 = 7377. The step shares no factor with 10,000, so the 100 operations pick
    // 100 different threads, all of them existing ones. threads must not be zero.
    const int i = static_cast<int>((static_cast<std::size_t>(generation) * 7919 + k * 104729) %
                                   static_cast<std::size_t>(threads));
    const std::string id = fmt::format("thread-{:05}", i);
    json::Object op;
    // Over k = 0 to 99 this yields 50 patches, 25 upserts, 13 catalog settings and 12 order moves.
    switch (k % 4) {
      case 0:
      case 1:
        op["op"] = "threadPatch";
        op["id"] = id;
        op["fields"] = json::Object{{"lastActiveAt", std::uint64_t{1737000000000} + k + generation},
                                    {"status", "running"}};
        break;
      case 2:
        op["op"] = "threadUpsert";
        op["record"] = thread_record(i, generation);
        op["projectId"] = project_of(i);
        break;
      default:
        if (k % 8 == 3) {
          op["op"] = "catalogSet";
          op["kind"] = "projects";
          op["id"] = project_of(i);
          op["field"] = "lastOpened";
          op["value"] = generation;
        } else {
          op["op"] = "orderSet";
          op["list"] = "threads";
          op["id"] = id;
          op["key"] = fmt::format("m{:08}", generation);
        }
    }
    ops.emplace_back(std::move(op));
  }
  return ops;
}

void BM_apply_save(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // Installed before the handle is opened, because loading already logs; the previous sink is put
  // back at the end.
  auto previous = enginelog::install(std::make_shared<Quiet>());
  TempDir dir;
  const fs::path engine = dir.path() / "engine";
  fs::create_directories(engine / "store");
  const std::string bytes = store_bytes(threads);
  write_file(engine / "store" / "store.json", bytes);
  auto handle = store::open_handle(engine, std::string(kEngine));
  // An error set before the loop makes it run zero times, so there is no early return and the
  // previous log sink is still restored.
  if (!handle->snapshot()) state.SkipWithError("load failed");

  // Built ahead so that making the operations is not timed. After 64 iterations the batches repeat
  // from generation 1.
  std::vector<std::vector<json::Value>> batches;
  for (int g = 1; g <= 64; ++g) batches.push_back(batch(threads, g));
  // The first save after a load encodes every thread once; the loop measures
  // the saves that follow.
  if (!std::holds_alternative<store::Applied>(handle->apply(std::nullopt, batch(threads, 0)))) {
    state.SkipWithError("warm-up batch not applied");
  }
  std::size_t n = 0;
  for (auto _ : state) {
    const store::ApplyOutcome outcome = handle->apply(std::nullopt, batches[n++ % batches.size()]);
    if (!std::holds_alternative<store::Applied>(outcome)) {
      state.SkipWithError("batch not applied");
      // SkipWithError does not leave a range-for loop by itself; break, unlike return, still
      // reaches the sink's restoration.
      break;
    }
  }
  // Counts the starting file's full size per iteration, not the size of the operations, so the
  // rate compares with the plain write below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  enginelog::install(previous);
}
// The argument is the thread count. Wall time is used because waiting for the disk costs no CPU
// time.
BENCHMARK(BM_apply_save)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_fsync_rename(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TempDir dir;
  const std::string bytes = store_bytes(threads);
  const fs::path tmp = dir.path() / ".store.json.tmp-bench";
  const fs::path target = dir.path() / "store.json";
  for (auto _ : state) {
    // O_EXCL succeeds in every iteration because the rename below takes the temporary name away
    // again.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::string_view rest(bytes);
    // write may take fewer bytes than asked, so the remainder is offered again until none is left.
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    ::fsync(fd);
    ::close(fd);
    // Comes after the file's fsync, so the final name never points to data not yet flushed. Both
    // names are in one folder, as rename can't cross file systems.
    if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
    // The rename itself is a change to the folder, so the folder needs its own fsync to make the
    // new name durable.
    const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_write_fsync_rename)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
