// The history index over Claude Code transcripts: one entry per transcript
// file (session, cwd, branch, titles, activity times, prompts, change stamps),
// kept in memory by history::HistoryIndex and persisted whole as index.json in
// the history directory through an IndexStore.
//
// Lock order inside a HistoryIndex: the pass lock before any other; under it
// the configuration, progress and files locks are taken one at a time, never
// two together. The refresh signal's mutex is never held during a pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/server_msg.hpp"
#include "json/failure.hpp"
#include "kit/io_error.hpp"

namespace history {

// Identity of one file version: inode, size and modification time.
struct FileStamp {
  std::uint64_t inode = 0;     // "i"
  std::uint64_t size = 0;      // "z"
  std::int64_t mtime_ns = 0;   // "n": nanoseconds since the epoch, saturating; 0 before it
  bool operator==(const FileStamp&) const = default;
};

// The stamps an entry was built from.
struct Stamp {
  FileStamp file;                  // "f": the transcript
  std::optional<FileStamp> title;  // "t": custom-title.json, when it could be examined
  bool operator==(const Stamp&) const = default;
};

// What the index keeps of one transcript, keys as written in index.json.
struct FileEntry {
  std::string session_id;                  // "s": file name without ".jsonl"
  std::uint64_t inode = 0;                 // "i"
  std::uint64_t offset = 0;                // "o": bytes consumed up to the last line feed
  std::int64_t mtime_ms = 0;               // "m"
  std::optional<std::string> cwd;          // "c": first non-empty "cwd"
  std::optional<std::string> branch;       // "b": last non-empty "gitBranch"
  std::optional<std::string> ai_title;     // "a"
  std::optional<std::string> custom_title; // "r"
  std::optional<std::string> title_file;   // "t": from custom-title.json
  std::optional<std::int64_t> first_at;    // "f": ms since the epoch
  std::optional<std::int64_t> last_at;     // "l"
  std::vector<std::string> prompts;        // "p": each at most 2,048 bytes; emptied by eviction
  std::optional<Stamp> stamp;              // "z"
  bool operator==(const FileEntry&) const = default;
};

// Transcript key ("<project dir>/<uuid>.jsonl") -> entry, in key byte order.
using FileMap = std::map<std::string, FileEntry>;

// The index.json document.
struct IndexFile {
  std::uint64_t version = 1;  // "v"
  FileMap files;              // "files"
};

// The compact JSON of {"v":1,"files":...}; keys in the order above, optional
// keys left out when they have no value.
std::string encode_index(const FileMap& files);
// Reads an index.json document by the record rules (unknown members ignored,
// a repeated key, a wrong type or trailing text refused, records also as
// arrays of their fields). The version is not checked here.
json::Result<IndexFile> parse_index(std::string_view bytes);

// Where index.json lives. Implementations serialise nothing: the index calls
// save from one thread only.
class IndexStore {
 public:
  virtual ~IndexStore() = default;
  // The whole file, or why it could not be read (a missing file is an error).
  virtual kit::IoResult<std::string> load() = 0;
  // Replaces the file with `bytes`.
  virtual kit::IoResult<> save(std::string_view bytes) = 0;
  // True when the file is (after following links) a regular file.
  virtual bool exists() = 0;
};

// index.json in a directory of its own (mode 0700), replaced through
// store::write_atomic: a new temporary file beside it (".store.json.tmp-
// <pid>-<n>", 0600, created exclusively, never through a link), fsync, rename,
// fsync of the directory. A failed save leaves the old index and no
// temporary file.
class FileIndexStore final : public IndexStore {
 public:
  explicit FileIndexStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  kit::IoResult<std::string> load() override;
  kit::IoResult<> save(std::string_view bytes) override;
  bool exists() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;  // the history directory
};

struct IndexConfig {
  std::filesystem::path projects_root;                  // <home>/.claude/projects unless the settings say otherwise
  std::uint64_t byte_cap = 268'435'456;                 // largest file saved without eviction
  std::shared_ptr<const std::function<void()>> before_file;  // called before each transcript; may be null
  std::uint64_t read_rate = 33'554'432;                 // bytes per second; 0: no limit
};

using HistoryProgress = protocol::HistoryProgress;

// The pending-pass flag shared by the index and its indexer thread.
struct RefreshSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;  // guarded by mutex
  // Sets the flag and wakes one waiter.
  void request();
};

class HistoryIndex;
void index_pass(HistoryIndex& index);

// The engine's one history index, shared by the indexer thread, queries and
// reopen; freed when its last holder drops it (the indexer holds it weakly).
class HistoryIndex {
  struct Private {};

 public:
  // Loads the file through `store`; a missing, unreadable, malformed or
  // other-version file gives an empty index. Never fails, logs nothing.
  static std::shared_ptr<HistoryIndex> open(std::unique_ptr<IndexStore> store, std::filesystem::path scratch_dir,
                                            IndexConfig config);
  HistoryIndex(Private, std::unique_ptr<IndexStore> store, std::filesystem::path scratch_dir, IndexConfig config,
               FileMap files);
  HistoryIndex(const HistoryIndex&) = delete;
  HistoryIndex& operator=(const HistoryIndex&) = delete;

  // Encodes the map under the files lock, evicting the prompt lists of the
  // oldest sessions while it is above `byte_cap`, then hands the bytes to the
  // store. Called by the index pass only (one save at a time).
  kit::IoResult<> save(std::uint64_t byte_cap);

  // Asks the indexer for one more pass; requests made while one is pending
  // or running collapse into one.
  void request_refresh() { refresh_->request(); }
  const std::shared_ptr<RefreshSignal>& refresh_signal() const { return refresh_; }

  // The `tmp` directory of the history directory (created by reopen when needed).
  const std::filesystem::path& scratch_dir() const { return scratch_dir_; }
  IndexConfig config() const;
  std::filesystem::path projects_root() const { return config().projects_root; }
  void set_config(IndexConfig config);
  HistoryProgress progress() const;
  IndexStore& store() { return *store_; }

  // Runs `fn(const FileMap&)` under the files lock, shared.
  template <class Fn>
  auto with_files(Fn&& fn) const {
    std::shared_lock lock(files_mutex_);
    return fn(static_cast<const FileMap&>(files_));
  }

  // Passes finished since the index was opened; waits (up to `timeout`) until
  // at least `count` have finished and gives the number reached.
  std::uint64_t passes_done() const;
  std::uint64_t wait_for_passes(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  friend void index_pass(HistoryIndex& index);

  const std::unique_ptr<IndexStore> store_;            // the file
  const std::filesystem::path scratch_dir_;            // fixed at open
  const std::shared_ptr<RefreshSignal> refresh_;       // shared with the indexer thread
  mutable std::mutex config_mutex_;                    // guards config_
  IndexConfig config_;
  mutable std::shared_mutex files_mutex_;              // guards files_
  FileMap files_;
  std::mutex pass_mutex_;                              // held for one whole pass
  mutable std::mutex progress_mutex_;                  // guards progress_ and passes_
  mutable std::condition_variable passes_changed_;     // signalled under progress_mutex_ after each pass
  HistoryProgress progress_{0, 0, true};
  std::uint64_t passes_ = 0;
  bool clean_ = false;                                 // indexer thread only: the file holds exactly files_
};

}  // namespace history
