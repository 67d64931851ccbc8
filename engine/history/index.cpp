/*
 * Turns the history map into index.json text and back, and holds the in-memory index that queries
 * and the indexer thread share. HistoryIndex::open loads and parses the file once; from then on
 * the map in memory leads, and save encodes it whole and hands the text to the store. Writing and
 * parsing mirror each other: the put_ templates emit short keys, and the to_ functions pick them
 * up by position in the field tables. index_pass changes the map and calls save, while other
 * threads read settings, progress and entries under short locks.
 */
#include "engine/history/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "engine/enginelog/enginelog.hpp"
#include "engine/store_core/file.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"

namespace history {

namespace {

using json::Field;
using json::Fields;
using json::Presence;

// ---- encoding -----------------------------------------------------------------

template <class W>
void put_file_stamp(W& w, const FileStamp& s) {
  w.begin_object();
  w.key("i");
  w.u64(s.inode);
  w.key("z");
  w.u64(s.size);
  w.key("n");
  w.i64(s.mtime_ns);
  w.end_object();
}

template <class W>
void put_opt_string(W& w, std::string_view key, const std::optional<std::string>& v) {
  // A string that is present but empty is still written, so a reload keeps the difference between
  // no value and an empty one.
  if (!v) return;
  w.key(key);
  w.string(*v);
}

template <class W>
void put_entry(W& w, const FileEntry& e) {
  // Keys follow the order of kEntryFields. A key added here needs a row there and a read in
  // to_entry, or its value is ignored on the next load.
  w.begin_object();
  w.key("s");
  w.string(e.session_id);
  w.key("i");
  w.u64(e.inode);
  w.key("o");
  w.u64(e.offset);
  w.key("m");
  w.i64(e.mtime_ms);
  put_opt_string(w, "c", e.cwd);
  put_opt_string(w, "b", e.branch);
  put_opt_string(w, "a", e.ai_title);
  put_opt_string(w, "r", e.custom_title);
  put_opt_string(w, "t", e.title_file);
  if (e.first_at) {
    w.key("f");
    w.i64(*e.first_at);
  }
  if (e.last_at) {
    w.key("l");
    w.i64(*e.last_at);
  }
  if (!e.prompts.empty()) {
    w.key("p");
    w.begin_array();
    for (const std::string& p : e.prompts) w.string(p);
    w.end_array();
  }
  if (e.stamp) {
    w.key("z");
    w.begin_object();
    w.key("f");
    put_file_stamp(w, e.stamp->file);
    if (e.stamp->title) {
      w.key("t");
      put_file_stamp(w, *e.stamp->title);
    }
    w.end_object();
  }
  w.end_object();
}

// ---- parsing --------------------------------------------------------------------

constexpr std::array<Field, 3> kFileStampFields{{
    {"i", Presence::required},
    {"z", Presence::required},
    {"n", Presence::required},
}};
constexpr std::array<Field, 2> kStampFields{{
    {"f", Presence::required},
    {"t", Presence::optional},
}};
// The numbers that to_entry passes to required, optional and defaulted are positions in this
// table, so a row put in the middle shifts the later ones: "p" is 11 and "z" is 12.
constexpr std::array<Field, 13> kEntryFields{{
    {"s", Presence::required},
    {"i", Presence::required},
    {"o", Presence::required},
    {"m", Presence::required},
    {"c", Presence::optional},
    {"b", Presence::optional},
    {"a", Presence::optional},
    {"r", Presence::optional},
    {"t", Presence::optional},
    {"f", Presence::optional},
    {"l", Presence::optional},
    {"p", Presence::defaulted},
    {"z", Presence::optional},
}};
constexpr std::array<Field, 2> kIndexFileFields{{
    {"v", Presence::required},
    {"files", Presence::required},
}};

json::Result<FileStamp> to_file_stamp(const json::Buffered& v) {
  json::Result<Fields> f = Fields::match(v, "struct FileStamp", kFileStampFields);
  if (!f) return std::unexpected(std::move(f).error());
  FileStamp out;
  VANTORY_TRY(out.inode, f->required(0, json::to_u64));
  VANTORY_TRY(out.size, f->required(1, json::to_u64));
  VANTORY_TRY(out.mtime_ns, f->required(2, json::to_i64));
  return out;
}

json::Result<Stamp> to_stamp(const json::Buffered& v) {
  json::Result<Fields> f = Fields::match(v, "struct Stamp", kStampFields);
  if (!f) return std::unexpected(std::move(f).error());
  Stamp out;
  VANTORY_TRY(out.file, f->required(0, to_file_stamp));
  VANTORY_TRY(out.title, f->optional(1, to_file_stamp));
  return out;
}

json::Result<FileEntry> to_entry(const json::Buffered& v) {
  json::Result<Fields> f = Fields::match(v, "struct FileEntry", kEntryFields);
  if (!f) return std::unexpected(std::move(f).error());
  FileEntry e;
  VANTORY_TRY(e.session_id, f->required(0, json::to_string));
  VANTORY_TRY(e.inode, f->required(1, json::to_u64));
  VANTORY_TRY(e.offset, f->required(2, json::to_u64));
  VANTORY_TRY(e.mtime_ms, f->required(3, json::to_i64));
  VANTORY_TRY(e.cwd, f->optional(4, json::to_string));
  VANTORY_TRY(e.branch, f->optional(5, json::to_string));
  VANTORY_TRY(e.ai_title, f->optional(6, json::to_string));
  VANTORY_TRY(e.custom_title, f->optional(7, json::to_string));
  VANTORY_TRY(e.title_file, f->optional(8, json::to_string));
  VANTORY_TRY(e.first_at, f->optional(9, json::to_i64));
  VANTORY_TRY(e.last_at, f->optional(10, json::to_i64));
  // put_entry leaves "p" out for an empty list, which includes evicted entries, so a missing key
  // has to read as an empty list.
  VANTORY_TRY(e.prompts, f->defaulted(11, json::to_string_list, std::vector<std::string>{}));
  VANTORY_TRY(e.stamp, f->optional(12, to_stamp));
  return e;
}

// One bad entry fails the whole map instead of being skipped; open then starts with an empty index
// and the next pass reads the transcripts again.
json::Result<FileMap> to_file_map(const json::Buffered& v) {
  if (v.kind() != json::Kind::object) return std::unexpected(json::wrong_type(v, "a map"));
  FileMap out;
  for (const json::Member& m : v.members()) {
    json::Result<FileEntry> e = to_entry(m.value);
    if (!e) return std::unexpected(std::move(e).error());
    // emplace keeps the first entry when the key is already there, so its result is what reveals a
    // repeated key.
    if (!out.emplace(std::string(m.key), std::move(*e)).second) {
      return json::fail(fmt::format("duplicate key {}", json::quoted(m.key)));
    }
  }
  return out;
}

// Age of an entry for eviction: its last activity, else its modification time.
std::int64_t age_of(const FileEntry& e) { return e.last_at.value_or(e.mtime_ms); }

}  // namespace

// ---- encode / parse ------------------------------------------------------------------

std::string encode_index(const FileMap& files) {
  std::string out;
  {
    // A size guess, not a limit. One entry with a 50-byte key, a 36-byte session id and prompts of
    // 10 and 20 bytes gives 32 + 50 + 36 + 200 + 13 + 23 = 354.
    std::size_t expected = 32;
    for (const auto& [key, e] : files) {
      expected += key.size() + e.session_id.size() + 200;
      for (const std::string& p : e.prompts) expected += p.size() + 3;
    }
    json::StringBufferSink sink(out, expected);
    json::Writer w(sink);
    w.begin_object();
    w.key("v");
    // Must stay equal to the version that open accepts; changing only one of the two makes each
    // start discard the saved index.
    w.u64(1);
    w.key("files");
    w.begin_object();
    for (const auto& [key, e] : files) {
      w.key(key);
      put_entry(w, e);
    }
    w.end_object();
    w.end_object();
  }
  return out;
}

json::Result<IndexFile> parse_index(std::string_view bytes) {
  // Declared before the document so that it is destroyed after it. The IndexFile returned owns its
  // strings and needs neither the arena nor the input.
  json::Arena arena;
  json::Result<json::Buffered> doc = json::read_document(bytes, arena);
  if (!doc) return std::unexpected(std::move(doc).error());
  json::Result<Fields> f = Fields::match(*doc, "struct IndexFile", kIndexFileFields);
  if (!f) return std::unexpected(std::move(f).error());
  IndexFile out;
  VANTORY_TRY(out.version, f->required(0, json::to_u64));
  VANTORY_TRY(out.files, f->required(1, to_file_map));
  return out;
}

// ---- FileIndexStore -------------------------------------------------------------------

kit::IoResult<std::string> FileIndexStore::load() {
  const std::filesystem::path path = dir_ / "index.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", path));
  kit::Fd owned(fd);
  std::string out;
  struct stat st{};
  // The size only saves reallocations. The loop below reads until end of file, so a failed fstat
  // or a file that changes length does no harm here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65'536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

kit::IoResult<> FileIndexStore::save(std::string_view bytes) {
  // The index holds the user's prompts: keep it to the user, as the CLI keeps its transcripts.
  if (auto made = kit::make_dirs(dir_, 0700); !made) return made;
  // Written the durable way (a new 0600 file beside it, fsync, rename, fsync
  // of the directory): a crash never leaves an empty or torn index behind.
  return store::write_atomic(dir_, dir_ / "index.json", bytes);
}

bool FileIndexStore::exists() {
  struct stat st{};
  // Any stat failure counts as absent, which makes index_pass save again.
  return ::stat((dir_ / "index.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- RefreshSignal ----------------------------------------------------------------------

void RefreshSignal::request() {
  {
    // indexer_loop holds this mutex from its check of the flag until it waits, so setting the flag
    // under it means a request cannot fall between the two and be missed. The notification comes
    // after the unlock, so the woken thread need not block on the mutex.
    std::lock_guard lock(mutex);
    pending = true;
  }
  wake.notify_one();
}

// ---- HistoryIndex -----------------------------------------------------------------------

HistoryIndex::HistoryIndex(Private, std::unique_ptr<IndexStore> store, std::filesystem::path scratch_dir,
                           IndexConfig config, FileMap files)
    : store_(std::move(store)),
      scratch_dir_(std::move(scratch_dir)),
      refresh_(std::make_shared<RefreshSignal>()),
      config_(std::move(config)),
      files_(std::move(files)) {}

std::shared_ptr<HistoryIndex> HistoryIndex::open(std::unique_ptr<IndexStore> store, std::filesystem::path scratch_dir,
                                                 IndexConfig config) {
  FileMap files;
  // Load and parse errors end here. The map then stays empty, and index_pass finds no old entries
  // and reads each transcript from its start.
  if (kit::IoResult<std::string> bytes = store->load()) {
    json::Result<IndexFile> doc = parse_index(*bytes);
    if (doc && doc->version == 1) files = std::move(doc->files);
  }
  // clean_ starts out false, so the first pass that gets to its end writes the file even if
  // nothing changed since it was loaded.
  return std::make_shared<HistoryIndex>(Private{}, std::move(store), std::move(scratch_dir), std::move(config),
                                        std::move(files));
}

IndexConfig HistoryIndex::config() const {
  // Returns a copy. index_pass takes one at its start, so a set_config during a pass takes effect
  // with the next one.
  std::lock_guard lock(config_mutex_);
  return config_;
}

void HistoryIndex::set_config(IndexConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

HistoryProgress HistoryIndex::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

std::uint64_t HistoryIndex::passes_done() const {
  std::lock_guard lock(progress_mutex_);
  return passes_;
}

std::uint64_t HistoryIndex::wait_for_passes(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_mutex_);
  // The predicate is tested before waiting, so a count already reached returns at once. A timeout
  // also returns the current number, so callers must compare it with what they asked for.
  passes_changed_.wait_for(lock, timeout, [&] { return passes_ >= count; });
  return passes_;
}

kit::IoResult<> HistoryIndex::save(std::uint64_t byte_cap) {
  std::string bytes;
  {
    // Exclusive, because eviction empties prompt lists in place. The block ends before the store
    // is called, so readers of the map do not wait for the disk.
    std::unique_lock lock(files_mutex_);
    bytes = encode_index(files_);
    std::uint64_t size = bytes.size();
    if (size > byte_cap) {
      struct Candidate {
        std::int64_t age;
        const std::string* key;
        FileEntry* entry;
      };
      // The pointers stay valid because eviction changes only prompt lists and never adds or
      // removes map nodes while the lock is held.
      std::vector<Candidate> candidates;
      for (auto& [key, e] : files_) {
        if (!e.prompts.empty()) candidates.push_back({age_of(e), &key, &e});
      }
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Equal ages fall back to the key, which makes the eviction order repeatable.
        if (a.age != b.age) return a.age < b.age;
        return *a.key < *b.key;
      });
      // Encoding the whole map is costly, so it is repeated only when the estimates say enough has
      // gone. With 100 bytes of excess and lists estimated at 60 and 50, the first leaves 40 to go
      // without encoding; the second covers that, so the map is encoded and measured. If escaping
      // or other overhead made the estimate wrong, excess is set from the real size and the loop
      // goes on.
      std::uint64_t excess = size - byte_cap;
      std::uint64_t evicted = 0;
      bool dirty = false;  // prompts emptied since the last encoding
      for (Candidate& c : candidates) {
        std::uint64_t estimate = 0;
        for (const std::string& p : c.entry->prompts) estimate += p.size() + 3;
        // Swapping with an empty vector releases the memory too; clear() would keep the capacity.
        std::vector<std::string>().swap(c.entry->prompts);
        ++evicted;
        dirty = true;
        if (estimate < excess) {
          excess -= estimate;
          continue;
        }
        bytes = encode_index(files_);
        size = bytes.size();
        dirty = false;
        if (size <= byte_cap) break;
        excess = size - byte_cap;
      }
      // Reached with dirty set when the candidates ran out before the estimates covered the
      // excess. The bytes are then stale and must be encoded again. The result is saved even if it
      // is still above the cap.
      if (dirty) {
        bytes = encode_index(files_);
        size = bytes.size();
      }
      enginelog::info("history_evict", fmt::format("sessions={} bytes={} cap={}", evicted, size, byte_cap));
    }
  }
  // The map cannot change between the unlock and this point, since the pass that calls save is
  // also what modifies it. That is why clean_ may be set without the lock. After a failed save,
  // evicted prompts remain evicted in memory.
  if (auto saved = store_->save(bytes); !saved) return saved;
  clean_ = true;
  return {};
}

}  // namespace history
