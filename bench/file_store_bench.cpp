// One change to the user's workspace through the store on the file (write
// guard, refresh, update_task, durable save of agents.json and its backup),
// against a plain cycle over the same bytes: read agents.json, parse and
// serialize it with Boost.JSON, write it durably to both files.
//
// Rates are over real time (the syncs are most of a save). The files live under /var/tmp (a disk, not a RAM disk, so the syncs cost
// what they cost); a tmpfs there is reported on standard error.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <filesystem>
#include <linux/magic.h>
#include <memory>
#include <string>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "bench/workspace_gen.hpp"
#include "engine/store_core/file.hpp"
#include "kit/posix_file.hpp"

namespace {

namespace fs = std::filesystem;

struct FileStoreBenchEnv {
  fs::path root;
  store::AppState state;
  std::shared_ptr<store::SystemApp> app;
  fs::path primary;
  fs::path backup;
  std::size_t bytes = 0;

  FileStoreBenchEnv() {
    std::string pattern = "/var/tmp/vantory-file-store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    struct statfs sf {};
    if (::statfs(root.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC) {
      std::fprintf(stderr, "note: %s is on tmpfs; the syncs cost nothing there\n", root.c_str());
    }
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
    *state.workspace.lock() = bench_support::generated_workspace(10);
    auto guard = store::lock_for_write(state, *app);
    if (!guard || !store::save(*guard)) std::abort();
    primary = guard->is_file() ? root / ".config" / "vantory" / "apps" / "agents" / "agents.json" : fs::path();
    backup = root / ".vantory" / "workspace-backup.json";
    bytes = fs::file_size(primary);
  }
  ~FileStoreBenchEnv() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

FileStoreBenchEnv& file_store_env() {
  static FileStoreBenchEnv env;
  return env;
}

void BM_record_op_save(benchmark::State& bench) {
  auto& env = file_store_env();
  std::int64_t n = 0;
  for (auto _ : bench) {
    auto guard = store::lock_for_write(env.state, *env.app);
    if (!guard) {
      bench.SkipWithError("lock_for_write failed");
      break;
    }
    auto& tasks = (*guard)->projects[0].tasks;
    auto updated = workspace::update_task(tasks, "task-0-0", "Task title " + std::to_string(++n),
                                          "Some details about what needs doing.", {});
    if (!updated) {
      bench.SkipWithError("task not found");
      break;
    }
    if (auto saved = store::save(*guard); !saved) {
      bench.SkipWithError(("save failed: " + saved.error().text()).c_str());
      break;
    }
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(env.bytes));
  bench.counters["file_bytes"] = static_cast<double>(env.bytes);
}
BENCHMARK(BM_record_op_save)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_boost_cycle(benchmark::State& bench) {
  auto& env = file_store_env();
  const fs::path dir = env.root / "baseline";
  fs::create_directories(dir);
  const fs::path primary = dir / "agents.json";
  const fs::path backup = dir / "workspace-backup.json";
  fs::copy_file(env.primary, primary, fs::copy_options::overwrite_existing);
  std::size_t bytes = 0;
  for (auto _ : bench) {
    auto text = kit::read_regular_file(primary);
    if (!text) {
      bench.SkipWithError("read failed");
      break;
    }
    bytes = text->size();
    boost::json::value v = boost::json::parse(*text);
    const std::string out = boost::json::serialize(v);
    if (!store::rewrite_file(primary, out) || !store::rewrite_file(backup, out)) {
      bench.SkipWithError("write failed");
      break;
    }
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(bytes));
  bench.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_boost_cycle)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
