/*
 * Resolves the installed executable, answers from the cache file when its fingerprint matches, and
 * otherwise builds the rows in two steps. The child's listing decides which keys exist and what
 * values they take; a scan of the executable's bytes then fills in details for those same keys and
 * adds none of its own. `current` drives all of it: one look-up without the lock, a second under
 * the probe mutex, then run, fill, log and write. A missing executable or a failed run comes back
 * as an empty optional, while a failed scan or cache write still leaves the rows to be returned.
 */
#include "agents-plugin/providers/claude/claude_config_schema/schema_probe.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_config_schema/schema_rows.hpp"
#include "agents-plugin/providers/claude/claude_config_schema/schema_scan.hpp"
#include "kit/capture.hpp"
#include "kit/dirs.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace claude_config_schema {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to the child as one argument holding the JSON itself, not the path of a settings file.
constexpr std::string_view kProbeSettings = R"({"disableAllHooks":true})";

// Serialises the probes of the whole process; held from the second cache
// look-up until the cache is written, across the child's run. Never destroyed:
// a probe on an unjoined thread may outlive the statics.
std::mutex& probe_mutex() {
  static auto& m = *new std::mutex;
  return m;
}

// Copies the value while the lock is held, because the pointer from getenv may dangle once another
// thread changes the environment. Unset gives none; set but empty gives an empty string.
std::optional<std::string> unprefixed_env(const char* name) {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  // With a null buffer realpath allocates the result, so it has to be released with free, not
  // delete.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The rows of the listing, or none when the run failed or listed too few.
std::optional<std::vector<SchemaKey>> run_probe(const fs::path& claude, const fs::path& probe_dir) {
  spawn_gate::Command command = spawn_gate::command(claude.string());
  command.args({"-p", "/config", "--no-session-persistence", "--settings", kProbeSettings})
      .current_dir(probe_dir.string());
  subprocess::CaptureBudget budget;
  budget.timeout = kProbeDeadline;
  budget.stdout_cap = kProbeOutputCap;
  budget.stderr_cap = kProbeOutputCap;
  auto captured = subprocess::capture_until(command, std::nullopt, budget);
  // Only a missing capture fails here. The exit status and stderr are not consulted, so a child
  // that prints five keys and exits with 3 still counts as a success.
  if (!captured) return std::nullopt;
  std::vector<SchemaKey> rows = parse_probe_output(kit::lossy_utf8(captured->stdout_bytes));
  // Four rows fail and five pass. Rows are counted as parsed, so a key printed twice counts twice.
  if (rows.size() < kMinProbeKeys) return std::nullopt;
  return rows;
}

// Labels, storage paths and defaults from the executable's settings table;
// rows keep theirs absent when it cannot be opened.
void fill_from_executable(const fs::path& claude, std::vector<SchemaKey>& rows) {
  const std::optional<fs::path> canonical = canonical_path(claude);
  if (!canonical) return;
  const kit::Fd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const SchemaKey& row : rows) keys.push_back(row.key);
  // One pass over the file serves all keys, which is why they are gathered first.
  const Rows found = collect_rows(fd.get(), keys);
  for (SchemaKey& row : rows) {
    const auto it = found.find(row.key);
    // A listed key without a table entry keeps its options and stays without label, storage path
    // and default.
    if (it == found.end()) continue;
    row.label = it->second.label;
    row.storage = it->second.storage;
    row.default_value = it->second.default_value;
  }
}

// Writes the cache beside itself and renames it into place; failures leave
// the old file (or none) and are not reported: the rows are still answered.
void write_cache_file(const fs::path& path, const SchemaCache& cache) {
  if (!kit::make_dirs(path.parent_path(), kit::kNewDirMode)) return;
  // The temporary file sits in the target's directory so that the rename stays on one file system
  // and replaces the old cache in a single step. Its name is fixed: callers must hold the probe
  // mutex, or two writers in this process would truncate each other's file.
  const fs::path temp = fs::path(path.string() + ".tmp");
  const std::string text = write_cache(cache);
  bool written = false;
  {
    // O_TRUNC lets a temporary file left by an interrupted run be reused. The enclosing block
    // closes the descriptor before the rename.
    const kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return;
    // The bytes are synced before the rename; otherwise a crash could leave the final name on a
    // file whose contents never reached the disk.
    written = kit::write_all(fd.get(), text, temp) && kit::sync_fd(fd.get(), temp);
  }
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // Syncing the directory makes the rename itself durable.
  kit::sync_dir(path.parent_path());
}

}  // namespace

std::optional<fs::path> find_claude() {
  const std::optional<std::string> home = unprefixed_env("HOME");
  // HOME is required even when a PATH entry would have matched.
  if (!home || home->empty()) return std::nullopt;
  const std::string path = unprefixed_env("PATH").value_or("");
  // Stepping past the end is what stops the loop: "a::b" has size 4 and yields "a" at 0, an empty
  // entry at 2 and "b" at 3, then start becomes 5. An empty PATH yields one empty entry and falls
  // through to the home directory.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(entry) / "claude";
    // Execute permission is not checked, so a plain file with mode 0644 is chosen as well and the
    // probe then fails to start it.
    if (!regular_file(candidate)) continue;
    // the probe runs in its own directory: a relative entry must not move with it
    std::error_code ec;
    const fs::path absolute = fs::absolute(candidate, ec);
    return ec ? candidate : absolute;
  }
  const fs::path local = fs::path(*home) / ".local/bin/claude";
  if (regular_file(local)) return local;
  return std::nullopt;
}

std::string fingerprint(const fs::path& canonical, std::uint64_t size, std::int64_t mtime_seconds) {
  // A path "/opt/claude" of 1200 bytes with time -5 gives "v3|/opt/claude|1200|0".
  return fmt::format("v3|{}|{}|{}", canonical.string(), size, mtime_seconds < 0 ? 0 : mtime_seconds);
}

std::optional<std::vector<SchemaKey>> load_cache(const fs::path& path, std::string_view fingerprint) {
  const auto text = kit::read_regular_file(path);
  if (!text) return std::nullopt;
  auto cache = read_cache(*text);
  if (!cache || cache->fingerprint != fingerprint) return std::nullopt;
  return std::move(cache->keys);
}

std::optional<std::vector<SchemaKey>> current(const fs::path& config_dir, const fs::path& probe_dir) {
  const std::optional<fs::path> claude = find_claude();
  if (!claude) return std::nullopt;
  const std::optional<fs::path> canonical = canonical_path(*claude);
  struct stat st {};
  if (!canonical || ::stat(canonical->c_str(), &st) != 0) return std::nullopt;
  // Taken before the child runs: if the executable is replaced meanwhile, the rows are stored
  // under the old fingerprint and the next call sees a mismatch and probes again.
  const std::string print = fingerprint(*canonical, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
  const fs::path cache_path = config_dir / kCacheFile;
  // Looked up without the mutex so that a cache hit does not wait for a running probe. The
  // writer's rename means this reads either the old file or the new one, not a half-written one.
  if (auto cached = load_cache(cache_path, print)) return cached;

  const std::lock_guard lock(probe_mutex());
  if (auto cached = load_cache(cache_path, print)) return cached;  // another caller probed meanwhile
  (void)kit::make_dirs(probe_dir, kit::kNewDirMode);
  // Started after the lock is taken, so the logged duration leaves out time spent waiting for
  // another caller.
  const Clock::time_point started = Clock::now();
  std::optional<std::vector<SchemaKey>> rows = run_probe(*claude, probe_dir);
  if (!rows) {
    applog::warn("claude_config_schema.probe", fmt::format("outcome=failed duration_ms={}", elapsed_ms(started)));
    return std::nullopt;
  }
  fill_from_executable(*claude, *rows);
  std::size_t labels = 0;
  std::size_t storage = 0;
  std::size_t defaults = 0;
  for (const SchemaKey& row : *rows) {
    labels += row.label ? 1 : 0;
    storage += row.storage ? 1 : 0;
    defaults += row.default_value ? 1 : 0;
  }
  applog::info("claude_config_schema.rows",
               fmt::format("labels={} storage={} defaults={} of={}", labels, storage, defaults, rows->size()));
  applog::info("claude_config_schema.probe",
               fmt::format("outcome=ok keys={} duration_ms={}", rows->size(), elapsed_ms(started)));
  // Written while the mutex is still held, so callers waiting on it find this cache in their
  // second look-up.
  write_cache_file(cache_path, SchemaCache{print, *rows});
  return rows;
}

}  // namespace claude_config_schema
