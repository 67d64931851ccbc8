#include "engine/store/handle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/protocol/store_op.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/codec.hpp"
#include "kit/posix_file.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreFile = "store.json";
constexpr std::string_view kLockFile = "lock";
// Every temporary file of the safe write starts so; any found at load is a leftover.
constexpr std::string_view kTempPrefix = ".store.json.tmp-";
constexpr std::size_t kTempMinLength = 16;
// A corrupt directory of the same millisecond already holds a file: step to the
// next millisecond rather than replace what it keeps. Bounded so that a
// directory that refuses every name fails instead of spinning.
constexpr int kMoveAsideAttempts = 64;

// Used when the source workspace file does not exist (an application that never saved one).
constexpr std::string_view kEmptyWorkspace = R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[]})";

constexpr Refusal kNewerSchema = "newerSchema";
constexpr Refusal kStoreNotEmpty = "storeNotEmpty";
constexpr Refusal kUnreadable = "unreadable";

void remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kTempMinLength && name.starts_with(kTempPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Best effort: a lost directory entry after a crash only means the file is
// found again (and set aside again) at the next start.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Renames `from` to `to` unless `to` exists (EEXIST then).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse to replace: check first (we hold the store's lock).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves an unreadable store file to <engine dir>/store.corrupt-<ms>/store.json
// and gives that directory. Never replaces a file kept there before.
kit::IoResult<fs::path> move_aside(const fs::path& engine_dir, const fs::path& file) {
  std::uint64_t ms = now_ms();
  for (int attempt = 0;; ++attempt) {
    fs::path dir = engine_dir / fmt::format("store.corrupt-{}", ms);
    if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
    const int err = rename_no_replace(file, dir / kStoreFile);
    if (err == 0) {
      sync_dir(dir);
      return dir;
    }
    if (err != EEXIST || attempt + 1 >= kMoveAsideAttempts || ms == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(kit::from_errno(err, "rename " + file.string() + " -> " + (dir / kStoreFile).string()));
    }
    ++ms;
  }
}

// Raises the clock to the highest stamp among `texts` that parses.
template <class Texts>
void observe_all(hlc::Clock& clock, const Texts& texts) {
  for (std::string_view text : texts) {
    if (auto stamp = hlc::parse_stamp(text)) hlc::observe(clock, *stamp);
  }
}

bool is_empty_store(const StoreDoc& doc) {
  const catalog::Catalog& c = doc.catalog;
  return doc.threads.empty() && c.projects.empty() && c.tasks.empty() && c.hosts.empty() &&
         c.browser_profiles.empty() && c.settings.fields.empty();
}

// ---- Saving large stores ----------------------------------------------------
//
// store.json ends with the threads map and then the document's other keys:
//   ..."threads":{"<id>":{...},"<id>":{...}}<other keys>}}
// A thread's member depends on nothing else in the document, so a save can
// reuse the members of the threads a batch did not touch and encode only the
// touched ones: copying and encoding a whole store of thousands of threads per
// batch would cost far more than writing it. Every piece is cut out of the
// codec's own output for a small document, and every cut is checked, so the
// bytes are exactly the codec's; a check that fails sends the caller back to
// encoding the whole document.

constexpr std::string_view kEmptyThreadsEnd = "\"threads\":{}}}";
constexpr std::string_view kStoreEnd = "}}";  // closes the document and the file object
const hlc::Clock kNoClock{};

// Removes `prefix` and `suffix` from `bytes`; false when they are not there.
bool cut(std::string& bytes, std::string_view prefix, std::string_view suffix) {
  if (bytes.size() < prefix.size() + suffix.size() || !bytes.starts_with(prefix) || !bytes.ends_with(suffix)) {
    return false;
  }
  bytes.resize(bytes.size() - suffix.size());
  bytes.erase(0, prefix.size());
  return true;
}

class Pieces {
 public:
  // The bytes of a document with nothing in it, up to its first thread member.
  Pieces() : prefix_(encode_store_bytes(scratch_, kNoClock)) {
    ok_ = prefix_.ends_with(kEmptyThreadsEnd);
    if (ok_) prefix_.resize(prefix_.size() - 3);
  }
  bool ok() const { return ok_; }

  // "<id>":{...}, the thread's member of the threads map.
  std::optional<std::string> member(const std::string& id, const ThreadEntry& entry) {
    scratch_.threads.emplace(id, entry);
    std::string bytes = encode_store_bytes(scratch_, kNoClock);
    scratch_.threads.clear();
    if (!cut(bytes, prefix_, "}}}")) return std::nullopt;
    return bytes;
  }

  // What follows the threads map's closing brace: the other keys, then the end.
  std::optional<std::string> tail(const Extra& extra) {
    scratch_.extra = extra;
    std::string bytes = encode_store_bytes(scratch_, kNoClock);
    scratch_.extra.clear();
    if (!cut(bytes, prefix_ + "}", kStoreEnd)) return std::nullopt;
    return bytes + std::string(kStoreEnd);
  }

  // Everything `doc` writes before its first thread member, "threads":{ included.
  static std::optional<std::string> head(StoreDoc& doc, const hlc::Clock& clock) {
    Map<ThreadEntry> threads = std::exchange(doc.threads, {});
    Extra extra = std::exchange(doc.extra, {});
    std::string bytes = encode_store_bytes(doc, clock);
    doc.threads = std::move(threads);
    doc.extra = std::move(extra);
    if (!bytes.ends_with(kEmptyThreadsEnd)) return std::nullopt;
    bytes.resize(bytes.size() - 3);
    return bytes;
  }

 private:
  StoreDoc scratch_;    // holds at most the one thread or the other keys being encoded
  std::string prefix_;  // scratch_'s bytes up to and including "threads":{
  bool ok_ = false;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The ids of the threads that `ops` may create, change or remove. Operations
// after one that does not read are left out: the batch is refused there.
std::set<std::string, std::less<>> touched_threads(std::span<const json::Value> ops) {
  using namespace protocol::store_op;
  std::set<std::string, std::less<>> ids;
  for (const json::Value& value : ops) {
    auto op = protocol::StoreOp::from_wire(value);
    if (!op) break;
    std::visit(Overloaded{
                   [&](const ThreadUpsert& u) {
                     const json::Object* record = u.record.if_object();
                     const json::Value* id = record ? record->if_contains("id") : nullptr;
                     if (id && id->is_string()) ids.emplace(id->get_string().data(), id->get_string().size());
                   },
                   [&](const ThreadPatch& p) { ids.insert(p.id); },
                   [&](const ThreadDelete& d) { ids.insert(d.id); },
                   [&](const OwnerSet& o) { ids.insert(o.id); },
                   [](const auto&) {},
               },
               static_cast<const protocol::StoreOp::variant&>(*op));
  }
  return ids;
}

// Lends everything of `held` but its threads to `doc()` for as long as it
// lives, so that the document can be copied without its threads and without
// being copied twice. `held` holds only its threads meanwhile.
class LentDoc {
 public:
  explicit LentDoc(StoreDoc& held) : held_(held) {
    std::swap(doc_, held_);
    std::swap(doc_.threads, held_.threads);
  }
  ~LentDoc() {
    doc_.threads.clear();
    std::swap(doc_.threads, held_.threads);
    std::swap(doc_, held_);
  }
  LentDoc(const LentDoc&) = delete;
  LentDoc& operator=(const LentDoc&) = delete;
  StoreDoc& doc() { return doc_; }

 private:
  StoreDoc& held_;
  StoreDoc doc_;
};

}  // namespace

// The locks of one job, released in the reverse order of taking them.
struct Handle::JobLock {
  std::unique_lock<std::mutex> guard;  // the handle's mutex
  FileLock file;                       // the advisory lock on <store dir>/lock
};

Handle::Handle(std::filesystem::path engine_dir, std::string engine_id)
    : engine_dir_(std::move(engine_dir)), engine_id_(std::move(engine_id)) {}

std::shared_ptr<Handle> open_handle(std::filesystem::path engine_dir, std::string engine_id) {
  return std::make_shared<Handle>(std::move(engine_dir), std::move(engine_id));
}

std::filesystem::path Handle::store_dir() const { return engine_dir_ / "store"; }

std::optional<std::uint64_t> Handle::current_revision() {
  std::lock_guard guard(mutex_);
  if (!loaded_) return std::nullopt;
  return loaded_->doc.revision;
}

runtime::BroadcastReceiver<std::uint64_t> Handle::subscribe_changes() const { return changes_.subscribe(); }

void Handle::announce(std::uint64_t revision) {
  std::lock_guard lock(announce_mutex_);
  changes_.send(revision);
}

void Handle::announce_applied(std::uint64_t revision) {
  std::lock_guard lock(announce_mutex_);
  if (held_revision_.load() == revision) changes_.send(revision);
}

bool Handle::add_subscriber(std::uint64_t connection) {
  std::lock_guard guard(subscribers_mutex_);
  const bool added = subscribers_.insert(connection).second;
  subscriber_count_.set(subscribers_.size());
  return added;
}

void Handle::remove_subscriber(std::uint64_t connection) {
  std::lock_guard guard(subscribers_mutex_);
  subscribers_.erase(connection);
  subscriber_count_.set(subscribers_.size());
}

std::expected<Handle::JobLock, kit::IoKind> Handle::begin_job() {
  JobLock job{std::unique_lock(mutex_), FileLock()};
  const fs::path dir = store_dir();
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error().kind);
  auto lock = lock_file(dir / kLockFile, LockMode::exclusive, 0600);
  if (!lock) return std::unexpected(lock.error().kind);
  job.file = std::move(*lock);
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error().kind);
  return job;
}

kit::IoResult<> Handle::load() {
  const fs::path dir = store_dir();
  const fs::path file = dir / kStoreFile;
  std::optional<FileStamp> stamp = file_stamp(file);
  if (stamp && loaded_ && loaded_->stamp == stamp) return {};

  remove_leftovers(dir);

  if (!stamp) {
    // Only a missing file makes way for a new store: one that exists but
    // cannot be examined is left alone rather than replaced.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return std::unexpected(kit::from_errno(err, "stat " + file.string()));
    }
    stamp = file_stamp(file);
    if (!stamp) return create_fresh();
  }

  auto read = read_store_file(file);
  if (!read) {
    auto kept = move_aside(engine_dir_, file);
    if (!kept) {
      enginelog::warn("store_move_aside", fmt::format("outcome=failed err={}", kit::kind_name(kept.error().kind)));
    }
    enginelog::error("store_load", fmt::format("outcome=failed reason={} kept={}", read.error(),
                                               kept ? kept->string() : std::string("-")));
    // Without a place to keep it, the unreadable file stays where it is and
    // the job fails: a fresh store must never be written over it.
    if (!kept) return std::unexpected(kept.error());
    return create_fresh();
  }

  LoadedStore next{.clock = hlc::Clock{.last = std::nullopt, .node = hlc::node_of(engine_id_)},
                   .doc = std::move(read->doc),
                   .stamp = stamp};
  observe_all(next.clock, next.doc.catalog.stamps());
  if (read->hlc_high) observe_all(next.clock, std::array<std::string_view, 1>{*read->hlc_high});

  if (next.doc.engine_id != engine_id_) {
    enginelog::warn("store_engine_mismatch", fmt::format("store_engine={} engine={}", hlc::node_of(next.doc.engine_id),
                                                         hlc::node_of(engine_id_)));
  }
  enginelog::info("store_load",
                  fmt::format("outcome=loaded revision={} threads={} projects={} bytes={}", next.doc.revision,
                              next.doc.threads.size(), next.doc.catalog.projects.size(), read->bytes));
  hold_loaded(std::move(next));
  return {};
}

kit::IoResult<> Handle::create_fresh() {
  const fs::path dir = store_dir();
  const fs::path file = dir / kStoreFile;
  LoadedStore fresh{.clock = hlc::Clock{.last = std::nullopt, .node = hlc::node_of(engine_id_)},
                    .doc = StoreDoc::empty(engine_id_),
                    .stamp = std::nullopt};
  if (auto written = encode_store_file(dir, file, fresh.doc, fresh.clock); !written) {
    return std::unexpected(written.error());
  }
  enginelog::info("store_load",
                  fmt::format("outcome=created revision=0 threads=0 projects=0 dir={}", dir.string()));
  fresh.stamp = file_stamp(file);
  hold_loaded(std::move(fresh));
  return {};
}

void Handle::hold_loaded(LoadedStore next) {
  const bool had = loaded_.has_value();
  const std::uint64_t before = had ? loaded_->doc.revision : 0;
  const std::uint64_t revision = next.doc.revision;
  replace_loaded(std::move(next));
  // Subscribers hold the old revision: tell them, also when the file was
  // replaced by a fresh store (removed or set aside from outside).
  if (had && before != revision) {
    enginelog::info("store_external_change", fmt::format("revision={}", revision));
    announce(revision);
  }
}

ApplyOutcome Handle::apply(std::optional<std::uint64_t> expect_revision, std::span<const json::Value> ops,
                           bool announce_now) {
  auto job = begin_job();
  if (!job) return Io{job.error()};
  if (!loaded_) return Io{kit::IoKind::Other};
  if (expect_revision && *expect_revision != loaded_->doc.revision) return Conflict{loaded_->doc.revision};
  announce_now_ = announce_now;
  ApplyOutcome outcome = apply_and_save(ops);
  announce_now_ = true;
  return outcome;
}

void Handle::replace_loaded(LoadedStore next) {
  held_revision_.store(next.doc.revision);
  loaded_ = std::move(next);
  encoded_threads_.clear();
  encoded_ready_ = false;
}

ApplyOutcome Handle::apply_and_save(std::span<const json::Value> ops) {
  if (auto done = apply_and_save_touched(ops)) return *done;
  const fs::path dir = store_dir();
  const fs::path file = dir / kStoreFile;
  auto copy = apply_to_copy(loaded_->doc, loaded_->clock, ops, now_ms());
  if (!copy) return Refused{copy.error().first, copy.error().second};
  if (auto written = encode_store_file(dir, file, copy->doc, copy->clock); !written) {
    return Io{written.error().kind};
  }
  const std::uint64_t revision = copy->doc.revision;
  replace_loaded(LoadedStore{.clock = std::move(copy->clock), .doc = std::move(copy->doc), .stamp = file_stamp(file)});
  if (announce_now_) announce(revision);
  return Applied{revision};
}

std::optional<ApplyOutcome> Handle::apply_and_save_touched(std::span<const json::Value> ops) {
  Pieces pieces;
  if (!pieces.ok()) return std::nullopt;
  StoreDoc& held = loaded_->doc;
  if (!encoded_ready_) {
    Map<std::string> built;
    for (const auto& [id, entry] : held.threads) {
      auto member = pieces.member(id, entry);
      if (!member) return std::nullopt;
      built.emplace_hint(built.end(), id, std::move(*member));
    }
    encoded_threads_ = std::move(built);
    encoded_ready_ = true;
  }

  // The thread operations find threads by id only: a document holding just the
  // touched threads gives the same result as the whole one.
  const std::set<std::string, std::less<>> touched = touched_threads(ops);
  std::expected<AppliedCopy, BatchRefusal> applied;
  {
    LentDoc partial(held);
    for (const std::string& id : touched) {
      if (auto it = held.threads.find(id); it != held.threads.end()) partial.doc().threads.emplace(*it);
    }
    applied = apply_to_copy(partial.doc(), loaded_->clock, ops, now_ms());
  }
  if (!applied) return Refused{applied.error().first, applied.error().second};
  StoreDoc& next = applied->doc;

  auto head = Pieces::head(next, applied->clock);
  auto tail = pieces.tail(next.extra);
  if (!head || !tail) return std::nullopt;
  Map<std::string> fresh;  // members of the touched threads that remain
  std::size_t size = head->size() + 1 + tail->size() + encoded_threads_.size() + next.threads.size();
  for (const auto& [id, entry] : next.threads) {
    auto member = pieces.member(id, entry);
    if (!member) return std::nullopt;
    size += member->size();
    fresh.emplace_hint(fresh.end(), id, std::move(*member));
  }
  for (const auto& [id, member] : encoded_threads_) size += member.size();

  // Reused from save to save: a fresh buffer of the file's size costs a page
  // fault per page on every save.
  std::string& bytes = save_buffer_;
  bytes.clear();
  bytes.reserve(size);
  bytes += *head;
  bool first = true;
  auto emit = [&](const std::string& member) {
    if (!first) bytes += ',';
    bytes += member;
    first = false;
  };
  // Both maps are in key order: merge them as the codec would write the threads.
  auto old = encoded_threads_.begin();
  auto renewed = fresh.begin();
  while (old != encoded_threads_.end() || renewed != fresh.end()) {
    if (renewed != fresh.end() && (old == encoded_threads_.end() || renewed->first <= old->first)) {
      if (old != encoded_threads_.end() && old->first == renewed->first) ++old;
      emit(renewed->second);
      ++renewed;
    } else {
      if (!touched.contains(old->first)) emit(old->second);  // else removed by the batch
      ++old;
    }
  }
  bytes += '}';
  bytes += *tail;

  const fs::path dir = store_dir();
  const fs::path file = dir / kStoreFile;
  if (auto written = write_atomic(dir, file, bytes); !written) return Io{written.error().kind};

  Map<ThreadEntry> threads = std::move(held.threads);
  for (auto& [id, entry] : next.threads) {
    threads.insert_or_assign(id, std::move(entry));
    encoded_threads_.insert_or_assign(id, std::move(fresh.find(id)->second));
  }
  for (const std::string& id : touched) {
    if (!next.threads.contains(id)) {
      threads.erase(id);
      encoded_threads_.erase(id);
    }
  }
  next.threads = std::move(threads);
  const std::uint64_t revision = next.revision;
  held_revision_.store(revision);
  loaded_ = LoadedStore{.clock = std::move(applied->clock), .doc = std::move(next), .stamp = file_stamp(file)};
  if (announce_now_) announce(revision);
  return Applied{revision};
}

std::expected<Snapshot, kit::IoKind> Handle::snapshot() {
  auto job = begin_job();
  if (!job) return std::unexpected(job.error());
  if (!loaded_) return std::unexpected(kit::IoKind::Other);
  return Snapshot{.revision = loaded_->doc.revision, .store = doc_to_value(loaded_->doc)};
}

MigrateOutcome Handle::migrate(const MigrateRequest& request) {
  auto job = begin_job();
  if (!job) return Io{job.error()};
  if (!loaded_) return Io{kit::IoKind::Other};
  const StoreDoc& held = loaded_->doc;
  if (!held.migrated_from.is_null()) return AlreadyMigrated{};
  if (held.schema_version >= 2) return MigrateRefused{kNewerSchema};
  if (!is_empty_store(held)) return MigrateRefused{kStoreNotEmpty};
  if (request.mode != "import") return MigrateRefused{kCutoverUnavailable};

  std::string source;
  if (auto text = kit::read_regular_file(request.source)) {
    source = std::move(*text);
  } else if (text.error() == ENOENT) {
    source = kEmptyWorkspace;
  } else {
    return MigrateRefused{kUnreadable};
  }

  // The conversion looks each project's identity up by its exact path.
  auto converted = migrate::migrate_v1_logged(source, request.git_identities, engine_id_, now_ms(), true, "import");
  if (!converted) return MigrateRefused{migrate::reason_word(converted.error())};

  StoreDoc next = std::move(*converted);
  next.engine_id = held.engine_id;
  next.revision = held.revision + 1;
  for (const auto& member : held.extra) {
    if (!next.extra.contains(member.key())) next.extra.emplace(member.key(), member.value());
  }
  hlc::Clock clock = loaded_->clock;
  observe_all(clock, next.catalog.stamps());

  const fs::path dir = store_dir();
  const fs::path file = dir / kStoreFile;
  if (auto written = encode_store_file(dir, file, next, clock); !written) return Io{written.error().kind};

  const std::uint64_t revision = next.revision;
  const migrate::MigrateCounts counts = migrate::MigrateCounts::of(next).value_or(migrate::MigrateCounts{});
  replace_loaded(LoadedStore{.clock = std::move(clock), .doc = std::move(next), .stamp = file_stamp(file)});
  announce(revision);
  return Migrated{.revision = revision, .counts = counts};
}

std::expected<void, kit::IoKind> Handle::edit_locked(const LockedEdit& edit) {
  auto job = begin_job();
  if (!job) return std::unexpected(job.error());
  if (!loaded_) return std::unexpected(kit::IoKind::Other);
  if (std::optional<LoadedStore> next = edit(*loaded_)) replace_loaded(std::move(*next));
  return {};
}

void Handle::refresh_check() {
  {
    std::lock_guard guard(mutex_);
    if (!loaded_) return;
    const std::optional<FileStamp> stamp = file_stamp(store_dir() / kStoreFile);
    if (!stamp || loaded_->stamp == stamp) return;
  }
  // The job's load reads the changed file and announces a new revision; a
  // failure has been logged by the load and has nobody to answer.
  (void)begin_job();
}

}  // namespace store
