// Claude transcript hydration: one byte window (at most 4 MiB) of a session's
// transcript, ending at the file's end or at a byte the application names,
// turned into the records of the `hydrated` reply and the counts of what the
// reply leaves out. Paging backwards re-uses checkpoints of the line-feed
// count, kept per transcript in one process-wide cache.
//
// The page is given as records; the caller (the server's hydrate task)
// builds the `hydrated` message and encodes it with its frame cap. Every
// function here blocks and is meant for the blocking pool; the only state
// shared between calls is the checkpoint cache, whose mutex is never held
// across file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/server_msg.hpp"
#include "kit/io_error.hpp"

namespace hydrate {

// Bytes of transcript one reply covers at most.
inline constexpr std::uint64_t kWindowBudget = 4'194'304;
// A checkpoint is kept at each multiple of this offset passed while counting.
inline constexpr std::uint64_t kCheckpointInterval = 1'048'576;
inline constexpr std::size_t kMaxCachedTranscripts = 32;
inline constexpr std::size_t kMaxCheckpoints = 128;
// Largest single read while counting line feeds before a window.
inline constexpr std::uint64_t kPrefixReadMax = 262'144;
// Deepest nesting of a record: a `hydrated` frame's envelope (envelope, msg,
// records array) takes 3 of the 127 levels the application reads, so a
// deeper record is skipped rather than making the whole page unreadable.
inline constexpr std::size_t kMaxRecordDepth = 124;

// One page of a transcript.
struct Window {
  std::vector<protocol::HydratedRecord> records{};  // each a protocol::RawRecord, in file order
  std::uint64_t skipped = 0;       // lines in the window neither blank nor a record
  std::uint64_t elided = 0;        // lines before window_start, plus one for a line cut by the window's end
  std::uint64_t window_start = 0;  // offset of the window's first line; the next page ends here
  std::chrono::nanoseconds read{};
  std::chrono::nanoseconds prefix{};
  std::chrono::nanoseconds parse{};
  // The transcript read (set by hydrate_claude; none when there was none):
  // its stem is the session id the reply names.
  std::optional<std::filesystem::path> transcript{};
};

// Why a hydrate job failed: no home directory, or the I/O error.
struct HydrateFailure {
  std::optional<kit::IoError> io{};  // none: no home directory

  // "noHome", or the I/O error's kind name ("NotFound", "PermissionDenied", ...).
  std::string_view reason() const;
};

// The job behind a Claude `hydrate` request. The home is `home`, else $HOME
// (neither: "noHome"). With a session id, that session's transcript, never
// another's; without one, nothing when `attributed_only`, else the newest
// transcript of the cwd. No transcript gives the empty window (a success).
std::expected<Window, HydrateFailure> hydrate_claude(const std::optional<std::filesystem::path>& home,
                                                     std::string_view cwd,
                                                     const std::optional<std::string>& session_id,
                                                     bool attributed_only, std::optional<std::uint64_t> before_byte);

// ---- The line-feed checkpoints -------------------------------------------

// The line feeds before `offset`, and whether the byte before it is one
// (true at offset 0).
struct Checkpoint {
  std::uint64_t offset = 0;
  std::uint64_t line_feeds = 0;
  bool after_line_feed = true;

  bool operator==(const Checkpoint&) const = default;
};

// What a checkpoint is valid for: the file as it was when counted.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Checkpoints of at most kMaxCachedTranscripts transcripts (least recently
// used evicted), at most kMaxCheckpoints each (thinned by halves). Safe to
// use from any thread; every member takes the one mutex briefly.
class CheckpointCache {
 public:
  CheckpointCache() = default;
  CheckpointCache(const CheckpointCache&) = delete;
  CheckpointCache& operator=(const CheckpointCache&) = delete;

  // The checkpoint with the largest offset not above `offset` for the file as
  // `identity` says it is; an entry for another identity is dropped.
  std::optional<Checkpoint> lookup(const std::filesystem::path& path, const FileIdentity& identity,
                                   std::uint64_t offset);
  // Merges checkpoints counted on the file as `identity` says it is; `keep`
  // is the offset whose checkpoint survives thinning (the window start).
  void store(const std::filesystem::path& path, const FileIdentity& identity, const std::vector<Checkpoint>& points,
             std::uint64_t keep);

  // What the cache holds for a path (empty when nothing), and how many paths.
  std::vector<Checkpoint> checkpoints(const std::filesystem::path& path) const;
  std::size_t size() const;

 private:
  struct Entry {
    FileIdentity identity{};
    std::vector<Checkpoint> points{};  // by offset, no two at one offset
    std::uint64_t used = 0;            // stamp of the last lookup or store
  };
  mutable std::mutex mutex_;               // guards everything below; never held across I/O
  std::map<std::string, Entry> entries_;  // by transcript path
  std::uint64_t clock_ = 0;               // stamps, one per lookup and store
};

// The engine's one cache, created empty on first use.
CheckpointCache& checkpoint_cache();

// ---- The window -----------------------------------------------------------

// The window of at most `budget` bytes ending at the file's size or at
// `before_byte` when that is smaller. Starts on a line: a window that would
// begin inside a line begins after it (elided counts it). Uses `cache` for
// the line-feed count before the window.
kit::IoResult<Window> read_window(const std::filesystem::path& path, std::uint64_t budget,
                                  std::optional<std::uint64_t> before_byte, CheckpointCache& cache);
kit::IoResult<Window> read_window(const std::filesystem::path& path, std::uint64_t budget,
                                  std::optional<std::uint64_t> before_byte);

// The lines of a window read into memory: records appended to `window`,
// skipped lines counted there; gives 1 when the last line was cut by the
// window's end (`at_eof` false and no line feed), else 0. `complete` is false
// when the file ended before the window did (nothing is then taken back).
std::uint64_t parse_window(std::string_view bytes, bool at_eof, bool complete, Window& window);

// ---- The record test ------------------------------------------------------

// A trimmed transcript line as a record: exactly one JSON object (nothing but
// white space after it), at most kMaxRecordDepth deep and readable by the
// application's frame reader (no escape of a lone surrogate, no number beyond
// binary64), kept byte for byte; re-encoded when some object in it repeats
// the key "__proto__" (protocol::has_duplicate_proto_key). None when the line
// is not such an object.
std::optional<protocol::RawRecord> record_from_line(std::string_view trimmed);

// `text` parsed (a repeated key keeps its last value) and written back
// compactly by the protocol's one re-encoder; none when it is not one JSON
// object.
std::optional<protocol::RawRecord> reencode_record(std::string_view text);

}  // namespace hydrate
