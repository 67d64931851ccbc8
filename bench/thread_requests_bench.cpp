// A scan of 1,000 thread requests that name no project (each claimed by
// rename, read, parsed, its failure logged and the file moved into failed/),
// against the same renames, reads, Boost.JSON parses, links and unlinks done
// directly. The scan should keep at least half that rate. Requests live
// under /var/tmp; log lines go to a sink that drops them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "agents-plugin/agents/creation/thread_requests/scan.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;

// Valid JSON, so a request gets past parsing and fails only for want of a project.
constexpr std::string_view kRequest = R"({"title":"Fix the build","prompt":"The CI fails on main; find out why."})";

struct Dropped final : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// An open that does happen returns an error, so no request can end as an opened thread.
class NoProject final : public thread_requests::Opener {
 public:
  std::expected<std::string, std::string> open(std::string_view, const thread_requests::ThreadRequest&) override {
    return std::unexpected(std::string("unexpected open"));
  }
};

struct Requests {
  fs::path dir;
  explicit Requests(int count) {
    // mkdtemp writes the chosen name over the X's in place, which is why it gets the string's own
    // buffer.
    std::string pattern = "/var/tmp/vantory-tr-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    for (int i = 0; i < count; ++i) {
      const fs::path file = dir / ("request-" + std::to_string(i) + ".json");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // A short write would leave cut-off JSON and so time a different failure; the run stops
      // instead.
      if (fd < 0 || ::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) std::abort();
      ::close(fd);
    }
  }
  ~Requests() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::size_t failed_count() const {
    // If failed/ does not exist, the iterator starts at its end and the count is 0.
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "failed", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

void BM_scan_failed(benchmark::State& state) {
  const auto previous = enginelog::install(std::make_shared<Dropped>());
  const int count = static_cast<int>(state.range(0));
  NoProject opener;
  for (auto _ : state) {
    state.PauseTiming();
    // A scan moves the files away, so each round needs a new directory. The pointer lets reset()
    // delete it while timing is paused; a plain local would be deleted after timing resumes.
    auto requests = std::make_unique<Requests>(count);
    state.ResumeTiming();
    thread_requests::scan(requests->dir, opener);
    state.PauseTiming();
    if (requests->failed_count() != static_cast<std::size_t>(count)) {
      state.SkipWithError("failed/ does not hold every request");
      // Leaves by break, not return, so that the previous log sink is put back below.
      break;
    }
    requests.reset();
    state.ResumeTiming();
  }
  enginelog::install(previous);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_rename_read_link(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto requests = std::make_unique<Requests>(count);
    state.ResumeTiming();
    std::vector<fs::path> files;
    // The listing is finished before any rename and before failed/ is made, so neither claimed
    // names nor that directory end up in the list.
    for (const auto& e : fs::directory_iterator(requests->dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    fs::create_directory(requests->dir / "failed");
    for (const fs::path& file : files) {
      // request-7.json becomes .request-7.json.claimed-1-x in the same directory, so the rename
      // stays on one filesystem.
      const fs::path claimed = requests->dir / ("." + file.filename().string() + ".claimed-1-x");
      if (::rename(file.c_str(), claimed.c_str()) != 0) std::abort();
      std::string text(4096, '\0');
      const int fd = ::open(claimed.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::read(fd, text.data(), text.size());
      ::close(fd);
      // Cut to the bytes read, since the parser would reject the zero padding. One read is enough:
      // the request is far shorter than 4096 bytes.
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      benchmark::DoNotOptimize(boost::json::parse(text));
      const fs::path failed = requests->dir / "failed" / file.filename();
      // link fails if the target name exists, where rename would replace it. Linking before
      // unlinking means the file has a name at every moment.
      if (::link(claimed.c_str(), failed.c_str()) != 0 || ::unlink(claimed.c_str()) != 0) std::abort();
    }
    state.PauseTiming();
    if (requests->failed_count() != static_cast<std::size_t>(count)) {
      state.SkipWithError("failed/ does not hold every request");
      break;
    }
    requests.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The argument is the number of files per round, so the reported items are requests, not scans.
BENCHMARK(BM_scan_failed)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rename_read_link)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
