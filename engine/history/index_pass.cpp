/*
 * Brings the history index up to date with the transcripts on disk, on a low-priority thread that
 * sleeps until a refresh is requested. A pass lists the transcripts, drops entries whose file is
 * gone, then compares each file's stamps with its entry and reads only what was appended where
 * that is possible. File reading happens outside the files lock, which is taken briefly to look up
 * an entry and again to store the new one. Changes to the map clear clean_, and a successful save
 * sets it, which decides whether the pass has to write the file.
 */
#include "engine/history/index_pass.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/history/scan.hpp"
#include "engine/history/throttle.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace history {

namespace {

constexpr std::size_t kReadSize = 65'536;
// In bytes, while the next limit counts characters.
constexpr std::uint64_t kTitleFileCap = 4'096;
constexpr std::size_t kTitleCharCap = 200;
// Measured from the last successful save and tested between files, so one long transcript can
// stretch the interval.
constexpr auto kCheckpointEvery = std::chrono::seconds(30);

struct PassCandidate {
  std::string key;             // "<project dir>/<file name>"
  std::filesystem::path path;  // the transcript
};

bool pass_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The entry's type from the listing, else from lstat (a link is never followed).
unsigned char pass_entry_type(const std::filesystem::path& dir, const dirent* ent) {
  // Some file systems do not report a type in the listing, hence the lstat below. A link comes out
  // as DT_LNK, which list_candidates accepts neither as a project nor as a transcript.
  if (ent->d_type != DT_UNKNOWN) return ent->d_type;
  struct stat st{};
  if (::lstat((dir / ent->d_name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Calls fn(name, type) for every entry but "." and ".."; false when the directory cannot be listed.
template <class Fn>
bool pass_list_dir(const std::filesystem::path& dir, Fn&& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* ent = ::readdir(d)) {
    // Points into the directory entry, which the next readdir may overwrite; a callback that keeps
    // the name must copy it.
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    fn(name, pass_entry_type(dir, ent));
  }
  ::closedir(d);
  return true;
}

// A directory that cannot be listed contributes no candidates, so index_pass removes the entries
// below it.
std::vector<PassCandidate> list_candidates(const std::filesystem::path& root) {
  std::vector<PassCandidate> out;
  std::vector<std::string> projects;
  pass_list_dir(root, [&](std::string_view name, unsigned char type) {
    // The name becomes part of a key in index.json, and JSON text has to be UTF-8.
    if (type == DT_DIR && kit::valid_utf8(name)) projects.emplace_back(name);
  });
  for (const std::string& project : projects) {
    const std::filesystem::path dir = root / project;
    pass_list_dir(dir, [&](std::string_view name, unsigned char type) {
      if (type == DT_REG && transcript_name(name)) {
        out.push_back({project + "/" + std::string(name), dir / std::string(name)});
      }
    });
  }
  // index_pass walks this list beside the map, so it must be in the map's own order, by whole key.
  // Sorting by project and then by file would differ: "a-b/x" comes before "a/x", because '-' is
  // less than '/'.
  std::sort(out.begin(), out.end(), [](const PassCandidate& a, const PassCandidate& b) { return a.key < b.key; });
  return out;
}

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0 || nsec < 0 || nsec >= 1'000'000'000) {
    // Dividing the limit avoids overflowing in the test itself. With nsec 0 the largest second
    // that still fits is 9,223,372,036; one more saturates.
    s.mtime_ns = 0;
  } else if (sec > (kMaxI64 - nsec) / 1'000'000'000) {
    s.mtime_ns = kMaxI64;
  } else {
    s.mtime_ns = sec * 1'000'000'000 + nsec;
  }
  return s;
}

std::int64_t mtime_ms_of(const struct stat& st) {
  const std::int64_t sec = st.st_mtim.tv_sec;
  const std::int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0 || nsec < 0 || nsec >= 1'000'000'000) return 0;
  // Rounds down: 5 s and 1,999,999 ns give 5,001 ms.
  const std::int64_t ms = nsec / 1'000'000;
  if (sec > (kMaxI64 - ms) / 1'000) return kMaxI64;
  return sec * 1'000 + ms;
}

std::size_t title_chars(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
  // counts once.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

constexpr std::array<json::Field, 1> kTitleFields{{{"customTitle", json::Presence::optional}}};

// The title of a session's custom-title.json, or none.
std::optional<std::string> read_title_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  kit::Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kTitleFileCap) {
    return std::nullopt;
  }
  std::string bytes;
  // One byte above the cap, so a single read can show that the file has outgrown it.
  char buf[kTitleFileCap + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kTitleFileCap) return std::nullopt;  // grew while being read
  }
  json::Arena arena;
  json::Result<json::Buffered> doc = json::read_document(bytes, arena);
  // Fields::match also takes a record written as an array of its fields; this check keeps such an
  // array from passing as a title file.
  if (!doc || doc->kind() != json::Kind::object) return std::nullopt;
  json::Result<json::Fields> f = json::Fields::match(*doc, "a JSON object", kTitleFields);
  if (!f) return std::nullopt;
  const json::Buffered* title = f->get(0);
  if (title == nullptr || title->kind() != json::Kind::string) return std::nullopt;
  std::string_view t = title->as_string();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  // Tested after trimming. A title of 200 characters is kept; one of 201 is refused whole, not
  // shortened.
  if (t.empty() || title_chars(t) > kTitleCharCap) return std::nullopt;
  return std::string(t);
}

std::uint64_t pass_elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Two absent stamps agree, while an absent and a present one differ, so a title file that appears
// or disappears counts as a change.
bool title_stamps_agree(const std::optional<FileStamp>& old, const std::optional<FileStamp>& now) { return old == now; }

}  // namespace

bool transcript_name(std::string_view name) {
  // 36 characters of id plus 6 of ".jsonl". The length test also keeps the indexing below in
  // range, and index_pass relies on 42 when it cuts the session id out of a key.
  if (name.size() != 42 || !name.ends_with(".jsonl")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !pass_hex_digit(name[i])) return false;
  }
  return true;
}

// Takes ownership of fd and reads from its current position. The view given to on_line points into
// a buffer that is reused, so it is valid only during the call. An unfinished last line is neither
// delivered nor counted as consumed.
kit::IoResult<LineScan> for_each_line(int fd, const std::function<void(std::uint64_t)>& on_bytes,
                                      const std::function<void(std::string_view)>& on_line) {
  kit::Fd owned(fd);
  LineScan scan;
  std::vector<char> chunk(kReadSize);
  std::string carry;       // the start of a line that began in an earlier read
  bool discarding = false;  // the current line is over the cap: drop it up to its line feed
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::from_errno(errno, "read transcript"));
    }
    if (got == 0) break;
    const std::size_t n = static_cast<std::size_t>(got);
    scan.read += n;
    std::size_t at = 0;
    while (at < n) {
      const char* start = chunk.data() + at;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', n - at));
      const std::size_t body = lf ? static_cast<std::size_t>(lf - start) : n - at;
      const std::size_t piece = lf ? body + 1 : body;
      if (!discarding) {
        // The line feed is not counted, so a line of exactly kMaxLine bytes is still delivered.
        if (carry.size() + body > kMaxLine) {
          discarding = true;
          std::string().swap(carry);
        } else if (lf && carry.empty()) {
          on_line(std::string_view(start, body));
        } else {
          carry.append(start, body);
          if (lf) {
            on_line(carry);
            carry.clear();
          }
        }
      }
      if (lf) {
        if (discarding) ++scan.dropped;
        discarding = false;
        // Bytes up to and including this line feed. For "ab\ncdef\nxy" read in one go (10 bytes),
        // the first gives 10 - (10 - 0 - 3) = 3 and the second 10 - (10 - 3 - 5) = 8; "xy" stays
        // unconsumed. A dropped line is consumed as well, so it is not read again.
        scan.consumed = scan.read - (n - at - piece);
      }
      on_bytes(piece);
      at += piece;
    }
    // Keep the carry's memory bounded by what one long line needs, not more.
    if (carry.empty() && carry.capacity() > kReadSize) std::string().swap(carry);
  }
  return scan;
}

void index_pass(HistoryIndex& index) {
  std::lock_guard pass_lock(index.pass_mutex_);
  const IndexConfig config = index.config();
  const auto started = std::chrono::steady_clock::now();
  const char* outcome = "ok";
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  std::uint32_t skipped = 0;

  const std::vector<PassCandidate> candidates = list_candidates(config.projects_root);
  {
    std::lock_guard lock(index.progress_mutex_);
    index.progress_.building = true;
    index.progress_.indexed_files = 0;
    index.progress_.total_files =
        static_cast<std::uint32_t>(std::min<std::size_t>(candidates.size(), std::numeric_limits<std::uint32_t>::max()));
  }
  {
    std::unique_lock lock(index.files_mutex_);
    auto c = candidates.begin();
    // Both sequences are sorted by key, so one walk over the two finds the entries without a file.
    // With entries a, b, d and candidates b, d, only a is erased.
    for (auto it = index.files_.begin(); it != index.files_.end();) {
      while (c != candidates.end() && c->key < it->first) ++c;
      if (c != candidates.end() && c->key == it->first) {
        ++it;
      } else {
        it = index.files_.erase(it);
        index.clean_ = false;
      }
    }
  }

  // One throttle counts the transcript bytes of the whole pass, across files.
  ReadThrottle throttle(config.read_rate);
  const std::function<void(std::uint64_t)> on_bytes = [&throttle](std::uint64_t n) { throttle.add(n); };
  auto checkpoint = std::chrono::steady_clock::now();

  // Takes the files lock itself and must not be called while it is held, since std::shared_mutex
  // is not recursive.
  auto remove_entry = [&](const std::string& key) {
    std::unique_lock lock(index.files_mutex_);
    if (index.files_.erase(key) != 0) index.clean_ = false;
  };

  for (const PassCandidate& cand : candidates) {
    // A lambda called on the spot: its returns end the work on this file only, and the counting
    // and checkpoint below still run.
    [&] {
      if (config.before_file && *config.before_file) (*config.before_file)();
      struct stat st{};
      if (::stat(cand.path.c_str(), &st) != 0) return remove_entry(cand.key);
      // Taken before reading, so later growth shows up in the next pass. If a file stamped at 100
      // bytes reaches 150 while being read, the offset becomes 150 but the stamp stays at 100; the
      // next pass sees a difference, resumes and finds nothing left to read.
      const FileStamp file_stamp = stamp_of(st);
      const std::int64_t mtime_ms = mtime_ms_of(st);
      std::filesystem::path sidecar = cand.path;
      sidecar.replace_extension();
      const std::filesystem::path title_path = sidecar / "custom-title.json";
      std::optional<FileStamp> title_stamp;
      struct stat tst{};
      if (::stat(title_path.c_str(), &tst) == 0) title_stamp = stamp_of(tst);

      FileEntry entry;
      bool keep_title = false;
      {
        std::shared_lock lock(index.files_mutex_);
        const auto it = index.files_.find(cand.key);
        const FileEntry* old = it == index.files_.end() ? nullptr : &it->second;
        if (old && old->stamp && old->stamp->file == file_stamp && title_stamps_agree(old->stamp->title, title_stamp)) {
          return;  // unchanged
        }
        bool resume = false;
        // Resuming needs the same inode and a file no shorter than what was consumed. With offset
        // 900 and a stamped size of 1,000, a size of 1,200 resumes at 900. A size of 1,000 with a
        // new modification time counts as rewritten and starts from 0, as does 950.
        if (old && old->inode == file_stamp.inode && file_stamp.size >= old->offset) {
          if (old->stamp) {
            const FileStamp& f = old->stamp->file;
            resume = file_stamp.size > f.size || (file_stamp.size == f.size && file_stamp.mtime_ns == f.mtime_ns);
          } else {
            // Without a stamp, only a file that ends exactly at the offset and has another
            // modification time is taken as rewritten.
            resume = file_stamp.size != old->offset || old->mtime_ms == mtime_ms;
          }
        }
        if (resume) {
          entry = *old;
        } else {
          entry.session_id = cand.key.substr(cand.key.size() - 42, 36);
        }
        // Decided apart from resume: a rewritten transcript can keep its title without the title
        // file being opened.
        keep_title = old && old->stamp && title_stamps_agree(old->stamp->title, title_stamp);
        if (keep_title) entry.title_file = old->title_file;
      }
      // Also clears a title copied from the old entry when the title file is gone.
      if (!keep_title) entry.title_file = title_stamp ? read_title_file(title_path) : std::nullopt;
      entry.inode = file_stamp.inode;
      entry.mtime_ms = mtime_ms;
      entry.stamp = Stamp{file_stamp, title_stamp};

      if (file_stamp.size > entry.offset) {
        const int fd = ::open(cand.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return remove_entry(cand.key);
        if (::lseek(fd, static_cast<off_t>(entry.offset), SEEK_SET) < 0) {
          ::close(fd);
          return remove_entry(cand.key);
        }
        // for_each_line closes fd from here on, which is why only the failed lseek above closes it
        // by hand.
        kit::IoResult<LineScan> scan =
            for_each_line(fd, on_bytes, [&entry](std::string_view line) { scan_line(entry, line); });
        // Dropping the entry makes the next pass start this transcript afresh, as it finds nothing
        // to resume from.
        if (!scan) return remove_entry(cand.key);
        // Advances by what was consumed, not read, so an unfinished last line is read again once
        // the file has changed.
        entry.offset += scan->consumed;
        bytes += scan->read;
        skipped += scan->dropped;
      }
      std::unique_lock lock(index.files_mutex_);
      index.files_.insert_or_assign(cand.key, std::move(entry));
      index.clean_ = false;
    }();
    ++files;
    {
      std::lock_guard lock(index.progress_mutex_);
      ++index.progress_.indexed_files;
    }
    // A failed checkpoint ends the pass early. The entries updated so far stay in memory with
    // clean_ false, so a later pass that gets to its end saves them.
    if (std::chrono::steady_clock::now() - checkpoint >= kCheckpointEvery && !index.clean_) {
      if (index.save(config.byte_cap)) {
        checkpoint = std::chrono::steady_clock::now();
      } else {
        outcome = "ioError";
        break;
      }
    }
  }

  // The exists() test writes index.json again if it was removed while the index ran, even when no
  // entry changed.
  if (std::string_view(outcome) == "ok" && (!index.clean_ || !index.store().exists())) {
    if (!index.save(config.byte_cap)) outcome = "ioError";
  }
  std::uint64_t sessions = 0;
  {
    std::shared_lock lock(index.files_mutex_);
    // The views refer to strings in the map, so the set must not outlive the lock. An id found
    // under two projects counts once.
    std::set<std::string_view> ids;
    for (const auto& [key, e] : index.files_) ids.insert(e.session_id);
    sessions = std::min<std::uint64_t>(ids.size(), std::numeric_limits<std::uint32_t>::max());
  }
  const std::uint64_t duration_ms = pass_elapsed_ms(started);
  {
    std::lock_guard lock(index.progress_mutex_);
    index.progress_.building = false;
  }
  enginelog::info("history_index_pass", fmt::format("files={} bytes={} sessions={} skipped={} duration_ms={} outcome={}",
                                                    files, bytes, sessions, skipped, duration_ms, outcome));
  {
    std::lock_guard lock(index.progress_mutex_);
    // Raised last, after the save and the clearing of building, so whoever sees the new count
    // knows this pass is over.
    ++index.passes_;
  }
  index.passes_changed_.notify_all();
}

// Holds the index weakly and the signal strongly, so it can wait on the signal without keeping the
// index alive.
void indexer_loop(std::shared_ptr<RefreshSignal> signal, std::weak_ptr<HistoryIndex> weak) {
  // On Linux the nice value belongs to the thread, so giving the thread id slows this thread and
  // not the whole process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, 10) != 0) enginelog::warn("history_priority", "outcome=failed");
  std::unique_lock lock(signal->mutex);
  for (;;) {
    if (signal->pending) {
      // Cleared before the pass and not after it, so a request made while the pass runs sets it
      // again and leads to another pass.
      signal->pending = false;
      lock.unlock();
      {
        // The strong reference lives only in this block; held during the wait, it would keep the
        // index from ever being freed.
        std::shared_ptr<HistoryIndex> index = weak.lock();
        if (!index) return;
        index_pass(*index);
      }
      lock.lock();
      continue;
    }
    // Dropping the last holder does not signal this thread, so it looks every 30 seconds whether
    // the index still exists and ends if not.
    if (signal->wake.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout && !signal->pending &&
        weak.expired()) {
      return;
    }
  }
}

}  // namespace history
