/*
 * Reads a window of bytes ending at a transcript's end, or at a given earlier byte, and turns its
 * lines into records. hydrate_claude picks the transcript, read_window derives the window's start
 * from the budget, count_prefix counts the line feeds ahead of it, and parse_window passes each
 * line to the record test. Checkpoints spare a repeated count; they are tied to a file identity,
 * so a changed file is counted from its beginning again. The cache guards its entries with a
 * mutex, and callers that pass no cache share one process-wide instance.
 */
#include "engine/hydrate/page.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <simdjson.h>

#include "engine/hydrate/text.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "engine/protocol/raw_record.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace hydrate {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- The record test --------------------------------------------------------

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The record test over many lines, with one simdjson parser reused.
class RecordTest {
 public:
  RecordTest() {
    // simdjson's depth limit counts only containers that hold something: at
    // kMaxRecordDepth + 1 it would take an empty one at level 125. At
    // kMaxRecordDepth everything it takes lies within the limit, and a record
    // near it is judged exactly by the application's rules below.
    if (parser_.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxRecordDepth) != simdjson::SUCCESS) {
      std::abort();
    }
  }

  // Blank lines are counted nowhere, Skipped ones raise the window's skipped count, and Record
  // means exactly one entry was appended to `out`.
  enum class Kind { Blank, Record, Skipped };

  // One line without its line feed; `padded` when simdjson::SIMDJSON_PADDING
  // readable bytes follow it in memory.
  Kind line(std::string_view bytes, bool padded, std::vector<protocol::HydratedRecord>& out) {
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
    std::string_view t = bytes;
    while (!t.empty() && ascii_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && ascii_space(t.back())) t.remove_suffix(1);
    if (t.empty()) return Kind::Blank;
    const auto front = static_cast<unsigned char>(t.front());
    const auto back = static_cast<unsigned char>(t.back());
    // With ASCII at both ends no other white space can be left there, so the line goes straight to
    // simdjson, which checks the UTF-8 itself; only its BadUtf8 verdict falls through to the lossy
    // path below.
    if (front < 0x80 && back < 0x80) {
      if (front != '{') return Kind::Skipped;
      const Outcome o = judge(t, padded, out);
      if (o != Outcome::BadUtf8) return o == Outcome::Record ? Kind::Record : Kind::Skipped;
    } else if (kit::valid_utf8(bytes)) {
      // An end that is not ASCII may be wider white space, so the untrimmed line is trimmed again
      // and may turn out blank after all.
      const std::string_view u = trim_white_space(bytes);
      if (u.empty()) return Kind::Blank;
      if (u.front() != '{') return Kind::Skipped;
      return judge(u, false, out) == Outcome::Record ? Kind::Record : Kind::Skipped;
    }
    // Not UTF-8: the text with replacement characters is what is tested and sent.
    const std::string text = kit::lossy_utf8(bytes);
    const std::string_view u = trim_white_space(text);
    if (u.empty()) return Kind::Blank;
    if (u.front() != '{') return Kind::Skipped;
    return judge(u, false, out) == Outcome::Record ? Kind::Record : Kind::Skipped;
  }

  std::optional<protocol::RawRecord> one(std::string_view trimmed) {
    std::vector<protocol::HydratedRecord> out;
    if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
    if (judge(trimmed, false, out) != Outcome::Record) return std::nullopt;
    return std::get<protocol::RawRecord>(std::move(out.front()));
  }

 private:
  // BadUtf8 is kept apart from NotRecord because only it earns a second try with replacement
  // characters.
  enum class Outcome { Record, NotRecord, BadUtf8 };

  Outcome judge(std::string_view t, bool padded, std::vector<protocol::HydratedRecord>& out) {
    simdjson::dom::element doc;
    // The last argument asks simdjson to copy the text into a buffer of its own unless padding
    // already follows it.
    const auto err = parser_.parse(t.data(), t.size(), !padded).get(doc);
    bool twice = false;
    if (err == simdjson::SUCCESS) {
      if (doc.type() != simdjson::dom::element_type::OBJECT) return Outcome::NotRecord;
      // A key spelled "__proto__" appears as such, or with an escape in it.
      if (protocol::may_name_proto(t)) twice = protocol::has_duplicate_proto_key(t);
    } else if (err == simdjson::UTF8_ERROR) {
      return Outcome::BadUtf8;
    } else {
      // What simdjson refuses (a record near the depth limit, a number it
      // will not read) is judged by the application's own reading rules: a
      // line the application cannot read would make it refuse the whole page.
      const protocol::JsonCheck check = protocol::check_json_text(t, static_cast<int>(kMaxRecordDepth));
      if (!check.valid || t.front() != '{') return Outcome::NotRecord;
      twice = check.proto_twice;
    }
    // Only a record with the key twice is written anew; any other goes out byte for byte as it was
    // read.
    if (twice) {
      auto again = reencode_record(t);
      if (!again) return Outcome::NotRecord;
      out.emplace_back(std::move(*again));
      return Outcome::Record;
    }
    out.emplace_back(protocol::RawRecord{std::string(t)});
    return Outcome::Record;
  }

  simdjson::dom::parser parser_;  // its buffers grow to the longest line tested
};

// ---- Reading ---------------------------------------------------------------

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{.inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .mtime_sec = st.st_mtim.tv_sec,
                      .mtime_nsec = st.st_mtim.tv_nsec};
}

// Asks the open descriptor, not the path, so a file renamed over the path meanwhile is not
// mistaken for the one being read.
kit::IoResult<FileIdentity> identity_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(kit::error_at(errno, "stat", path));
  return identity_of(st);
}

// pread until `len` bytes or the end of the file; the count read.
kit::IoResult<std::size_t> read_at(int fd, char* buf, std::size_t len, std::uint64_t offset, const fs::path& path) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The state just before the window; the defaults describe offset 0, which begins a line with
// nothing before it.
struct Prefix {
  std::uint64_t line_feeds = 0;
  bool after_line_feed = true;
  std::uint64_t reached = 0;  // below the window start only when the file became shorter
};

// The line feeds before `start`, resumed from the nearest cached checkpoint;
// records checkpoints at each interval boundary passed and at `start`.
kit::IoResult<Prefix> count_prefix(int fd, const fs::path& path, std::uint64_t start, CheckpointCache& cache) {
  const auto scan_identity = identity_of(fd, path);
  if (!scan_identity) return std::unexpected(scan_identity.error());
  const Checkpoint from = cache.lookup(path, *scan_identity, start).value_or(Checkpoint{});
  Prefix prefix{.line_feeds = from.line_feeds, .after_line_feed = from.after_line_feed, .reached = from.offset};
  std::vector<Checkpoint> points;
  const auto buf = std::make_unique_for_overwrite<char[]>(kPrefixReadMax);
  std::uint64_t pos = from.offset;
  bool short_file = false;
  while (pos < start) {
    // Reads end at interval boundaries, so checkpoints fall on exact multiples: at 10 bytes past
    // one boundary, at most the interval less 10 is read.
    const std::uint64_t to_boundary = kCheckpointInterval - pos % kCheckpointInterval;
    const auto want = static_cast<std::size_t>(std::min({kPrefixReadMax, start - pos, to_boundary}));
    ssize_t n = 0;
    do {
      n = ::pread(fd, buf.get(), want, static_cast<off_t>(pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(kit::error_at(errno, "read", path));
    if (n == 0) {
      short_file = true;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    prefix.line_feeds += static_cast<std::uint64_t>(std::count(buf.get(), buf.get() + got, '\n'));
    prefix.after_line_feed = buf[got - 1] == '\n';
    pos += got;
    // A boundary equal to `start` is left out here, since `start` gets its own checkpoint after
    // the loop.
    if (pos % kCheckpointInterval == 0 && pos < start) {
      points.push_back(Checkpoint{pos, prefix.line_feeds, prefix.after_line_feed});
    }
  }
  prefix.reached = pos;
  const auto end_identity = identity_of(fd, path);
  if (!end_identity) return std::unexpected(end_identity.error());
  // The counts are cached only if the file is the same after counting as before; a change in
  // between could have mixed old and new bytes. The prefix is returned either way.
  if (*end_identity == *scan_identity && !short_file) {
    points.push_back(Checkpoint{start, prefix.line_feeds, prefix.after_line_feed});
  } else {
    points.clear();
  }
  if (!points.empty()) cache.store(path, *scan_identity, points, start);
  return prefix;
}

}  // namespace

// ---- The checkpoint cache --------------------------------------------------

std::optional<Checkpoint> CheckpointCache::lookup(const fs::path& path, const FileIdentity& identity,
                                                  std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path.native());
  if (it == entries_.end()) return std::nullopt;
  // Counts tied to another identity are not reused, even if the file merely grew, so the whole
  // entry goes.
  if (it->second.identity != identity) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.used = ++clock_;
  const auto& points = it->second.points;
  // The first point beyond `offset` is found and the one before it returned: with points at 10, 20
  // and 30, offset 25 gives 20 and offset 5 none.
  auto after = std::upper_bound(points.begin(), points.end(), offset,
                                [](std::uint64_t o, const Checkpoint& c) { return o < c.offset; });
  if (after == points.begin()) return std::nullopt;
  return *std::prev(after);
}

void CheckpointCache::store(const fs::path& path, const FileIdentity& identity, const std::vector<Checkpoint>& points,
                            std::uint64_t keep) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = ++clock_;
  auto it = entries_.find(path.native());
  if (it == entries_.end()) {
    // `used` holds values of a counter raised at each lookup hit and store, so the smallest
    // belongs to the transcript unused for longest.
    if (entries_.size() >= kMaxCachedTranscripts) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(path.native(), Entry{.identity = identity}).first;
  }
  Entry& entry = it->second;
  // The lock is not held between a caller's lookup and its store, so another thread may have
  // entered a different identity by now; that entry stays and these points are dropped.
  if (entry.identity != identity) return;
  entry.used = stamp;
  for (const Checkpoint& p : points) {
    // Inserting in place keeps the points sorted and free of duplicates, as the binary search in
    // lookup needs.
    auto at = std::lower_bound(entry.points.begin(), entry.points.end(), p.offset,
                               [](const Checkpoint& c, std::uint64_t o) { return c.offset < o; });
    if (at != entry.points.end() && at->offset == p.offset) continue;
    entry.points.insert(at, p);
  }
  // Each round drops every second point except `keep`: offsets 1 to 5 with `keep` 4 leave 1, 3 and
  // 4. The spacing widens while the newest window start survives.
  while (entry.points.size() > kMaxCheckpoints) {
    std::vector<Checkpoint> kept;
    kept.reserve(entry.points.size() / 2 + 1);
    std::size_t other = 0;  // position among the checkpoints other than `keep`
    for (const Checkpoint& p : entry.points) {
      if (p.offset == keep) {
        kept.push_back(p);
      } else if (other++ % 2 == 0) {
        kept.push_back(p);
      }
    }
    entry.points = std::move(kept);
  }
}

std::vector<Checkpoint> CheckpointCache::checkpoints(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path.native());
  return it == entries_.end() ? std::vector<Checkpoint>{} : it->second.points;
}

std::size_t CheckpointCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

CheckpointCache& checkpoint_cache() {
  static CheckpointCache cache;
  return cache;
}

// ---- Records ----------------------------------------------------------------

std::optional<protocol::RawRecord> record_from_line(std::string_view trimmed) { return RecordTest().one(trimmed); }

std::optional<protocol::RawRecord> reencode_record(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  auto again = protocol::reencode_json(text, static_cast<int>(kMaxRecordDepth));
  if (!again) return std::nullopt;
  return protocol::RawRecord{std::move(*again)};
}

// ---- The window --------------------------------------------------------------

std::uint64_t parse_window(std::string_view bytes, bool at_eof, bool complete, Window& window) {
  const auto started = Clock::now();
  RecordTest test;
  // The outcome of the newest line is remembered so that it can be taken back after the loop if
  // that line proves unfinished.
  RecordTest::Kind last = RecordTest::Kind::Blank;
  bool last_has_lf = true;
  bool any = false;
  std::size_t start = 0;
  // Lines this far from the end are parsed in place: simdjson reads past a
  // document's end up to its padding.
  const std::size_t in_place_end =
      bytes.size() > simdjson::SIMDJSON_PADDING ? bytes.size() - simdjson::SIMDJSON_PADDING : 0;
  while (start < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    const std::size_t end = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data())
                                           : bytes.size();
    // With 1,000 bytes and a padding of 64, lines ending by offset 936 are parsed in place and
    // later ones are copied first.
    last = test.line(bytes.substr(start, end - start), end <= in_place_end, window.records);
    if (last == RecordTest::Kind::Skipped) ++window.skipped;
    last_has_lf = hit != nullptr;
    any = true;
    // Past a missing last line feed this lands beyond the end, and after a final line feed exactly
    // on it, so neither yields an extra blank line.
    start = end + 1;
  }
  std::uint64_t cut = 0;
  // `complete` is false when fewer bytes were read than asked for; the last line's state then says
  // nothing about the window's end.
  if (any && complete && !last_has_lf) {
    if (at_eof) {
      // An unfinished last line is still being written: not counted as skipped.
      if (last == RecordTest::Kind::Skipped) --window.skipped;
    } else {
      // The window ends inside this line, so even a part that parsed is withdrawn; the returned 1
      // lets the caller count the line as elided.
      if (last == RecordTest::Kind::Record) window.records.pop_back();
      if (last == RecordTest::Kind::Skipped) --window.skipped;
      cut = 1;
    }
  }
  window.parse += Clock::now() - started;
  return cut;
}

kit::IoResult<Window> read_window(const fs::path& path, std::uint64_t budget, std::optional<std::uint64_t> before_byte,
                                  CheckpointCache& cache) {
  const auto started = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", path));
  kit::Fd owned(fd);
  const auto identity = identity_of(fd, path);
  if (!identity) return std::unexpected(identity.error());
  const std::uint64_t size = identity->size;
  const std::uint64_t end = before_byte && *before_byte < size ? *before_byte : size;
  Window window;
  if (end == 0) return window;
  // With `end` 1,000 and a budget of 300 the window starts at 700; a shorter file is read from 0.
  std::uint64_t start = end > budget ? end - budget : 0;
  bool after_line_feed = true;
  auto read_time = Clock::now() - started;
  if (start > 0) {
    const auto prefix_started = Clock::now();
    const auto prefix = count_prefix(fd, path, start, cache);
    if (!prefix) return std::unexpected(prefix.error());
    window.prefix = Clock::now() - prefix_started;
    window.elided = prefix->line_feeds;
    after_line_feed = prefix->after_line_feed;
    start = prefix->reached;
  }
  const auto read_started = Clock::now();
  const auto len = static_cast<std::size_t>(end - start);
  // Padding after the bytes lets the last lines be parsed in place too.
  const auto buf = std::make_unique_for_overwrite<char[]>(len + simdjson::SIMDJSON_PADDING);
  const auto got = read_at(fd, buf.get(), len, start, path);
  if (!got) return std::unexpected(got.error());
  // The buffer starts uninitialised, and simdjson may read this far past the last line.
  std::memset(buf.get() + *got, 0, simdjson::SIMDJSON_PADDING);
  std::string_view bytes(buf.get(), *got);
  if (start > 0 && !after_line_feed) {
    // The window began inside a line: that line is not sent.
    const std::size_t lf = bytes.find('\n');
    // Without a line feed the whole window lies in one line and nothing is left to parse. For a
    // start of 700 and a line feed at offset 720, 21 bytes go and the window begins at 721.
    const std::size_t skip = lf == std::string_view::npos ? bytes.size() : lf + 1;
    bytes.remove_prefix(skip);
    start += skip;
    window.elided += 1;
  }
  read_time += Clock::now() - read_started;
  window.read = std::chrono::duration_cast<std::chrono::nanoseconds>(read_time);
  // The offset of the first line kept, so passing it back as `before_byte` ends the previous page
  // on a line boundary.
  window.window_start = start;
  // In-place parsing reads up to the padding past the window's bytes, which
  // the buffer holds; parse_window is told only about the window itself.
  window.elided += parse_window(bytes, end == size, start + bytes.size() == end, window);
  return window;
}

kit::IoResult<Window> read_window(const fs::path& path, std::uint64_t budget,
                                  std::optional<std::uint64_t> before_byte) {
  return read_window(path, budget, before_byte, checkpoint_cache());
}

std::string_view HydrateFailure::reason() const { return io ? kit::kind_name(io->kind) : "noHome"; }

std::expected<Window, HydrateFailure> hydrate_claude(const std::optional<fs::path>& home, std::string_view cwd,
                                                     const std::optional<std::string>& session_id,
                                                     bool attributed_only, std::optional<std::uint64_t> before_byte) {
  std::optional<fs::path> home_dir = home;
  if (!home_dir) {
    // getenv's result may change under a concurrent setenv, so the lock is held until the path has
    // copied it.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') home_dir = fs::path(h);
  }
  if (!home_dir) return std::unexpected(HydrateFailure{});
  std::optional<fs::path> transcript;
  // Without a session id the newest transcript for the cwd is only a guess, which
  // `attributed_only` rules out.
  if (session_id) {
    transcript = transcript_path(*home_dir, cwd, *session_id);
  } else if (!attributed_only) {
    transcript = latest_transcript_for_cwd(*home_dir, cwd);
  }
  // No transcript is a valid empty result, not a failure.
  if (!transcript) return Window{};
  auto window = read_window(*transcript, kWindowBudget, before_byte);
  if (!window) return std::unexpected(HydrateFailure{.io = std::move(window.error())});
  window->transcript = std::move(transcript);
  return std::move(*window);
}

}  // namespace hydrate
