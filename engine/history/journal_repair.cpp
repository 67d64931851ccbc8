// The one place the engine writes into a Muse journal: dropping a single
// tool_results_cleared entry that Muse cannot load.
//
// Another `muse serve` may still append to the journal. The repair holds an
// exclusive flock on it from the read to the rename, so appenders that lock
// wait for it; and it renames only when the journal is still the inode, size
// and mtime it read, so a line appended without the lock before that check
// fails the repair instead of being lost. What such an appender writes between
// the check and the rename lands in the old file after the rename: the repair
// copies it onto the end of the new journal (holding the new file's lock
// meanwhile). An appender that locks must check, once it holds the lock, that
// its descriptor is still the file at the journal's path. Only an appender
// that keeps its descriptor open and writes after the repair has ended still
// writes into the old file, as with any replacement by rename.
#include "engine/history/journal_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/history/journal_fields.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"

namespace muse_journal {

namespace {

// Journals are held whole in memory; refuse anything larger.
constexpr std::uint64_t kRepairLimit = 536'870'912;
constexpr std::string_view kTempName = "session.jsonl.vantory-repair.tmp";
constexpr std::string_view kChanged = "journal changed during repair";

kit::IoError other(std::string_view context) {
  return kit::IoError{.kind = kit::IoKind::Other, .os_error = 0, .context = std::string(context)};
}

// An exclusive flock on `fd`, polled until `wait` has passed; a holder that
// keeps it longer is "journal is locked".
kit::IoResult<> lock_within(int fd, std::chrono::milliseconds wait, const std::filesystem::path& path) {
  auto locked = kit::lock_exclusive_within(fd, path, wait);
  if (!locked && locked.error().kind == kit::IoKind::TimedOut) {
    return std::unexpected(kit::IoError{.kind = kit::IoKind::WouldBlock, .os_error = EWOULDBLOCK,
                                        .context = "journal is locked"});
  }
  return locked;
}

// Exactly `size` bytes from `offset`; fewer means it shrank.
kit::IoResult<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t size,
                                      const std::filesystem::path& path) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", path));
    }
    if (n == 0) return std::unexpected(other(kChanged));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Exactly `size` bytes from the start of the file; fewer means it shrank.
kit::IoResult<std::string> read_exactly(int fd, std::uint64_t size, const std::filesystem::path& path) {
  return read_range(fd, 0, size, path);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool entry_matches(const json::Value& entry, std::uint64_t sequence, std::string_view call_id) {
  const json::Object* object = entry.if_object();
  if (object == nullptr) return false;
  const json::Value* seq = object->if_contains("sequence");
  const json::Value* id = object->if_contains("call_id");
  if (seq == nullptr || id == nullptr || !id->is_string() || id->get_string() != call_id) return false;
  if (seq->is_uint64()) return seq->get_uint64() == sequence;
  return seq->is_int64() && seq->get_int64() >= 0 && static_cast<std::uint64_t>(seq->get_int64()) == sequence;
}

// The line with the matching entries gone, and how many there were; nothing
// (0 removed) when it is not a tool_results_cleared record naming them.
std::pair<std::string, std::size_t> drop_entries(std::string_view line, std::uint64_t sequence,
                                                 std::string_view call_id) {
  const bool ends_line = line.ends_with('\n');
  const std::string_view body = ends_line ? line.substr(0, line.size() - 1) : line;
  std::pair<std::string, std::size_t> unchanged{std::string(), 0};
  if (!fields::contains(body, "\"tool_results_cleared\"") || !fields::contains(body, call_id)) return unchanged;
  json::Arena arena;
  auto read = json::read_document(body, arena);
  if (!read || read->kind() != json::Kind::object) return unchanged;
  auto held = json::to_value(*read);
  if (!held) return unchanged;
  json::Value record = std::move(*held);
  json::Value* payload = record.get_object().if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return unchanged;
  json::Value* event = payload->get_object().if_contains("event");
  if (event == nullptr || !event->is_object()) return unchanged;
  const json::Value* kind = event->get_object().if_contains("kind");
  if (kind == nullptr || !kind->is_string() || kind->get_string() != "tool_results_cleared") return unchanged;
  json::Value* cleared = event->get_object().if_contains("cleared");
  if (cleared == nullptr || !cleared->is_array()) return unchanged;
  json::Array& entries = cleared->get_array();
  const std::size_t before = entries.size();
  json::Array kept;
  for (json::Value& entry : entries) {
    if (!entry_matches(entry, sequence, call_id)) kept.push_back(std::move(entry));
  }
  const std::size_t removed = before - kept.size();
  if (removed == 0) return unchanged;
  entries = std::move(kept);
  std::string text = json::compact(record);
  if (ends_line) text.push_back('\n');
  return {std::move(text), removed};
}

// Creates `path` afresh (an old file of that name removed first; a link there
// is never followed) with the journal's owner and mode, writes `bytes` and
// syncs it; the descriptor stays open for appending.
kit::IoResult<int> create_synced(const std::filesystem::path& path, std::string_view bytes, const struct stat& like) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(kit::error_at(errno, "unlink", path));
  const mode_t mode = like.st_mode & 07777;
  const int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return std::unexpected(kit::error_at(errno, "create", path));
  kit::Fd fd(raw);
  // Owner first (it may clear set-id bits), then the exact mode past the umask.
  // An owner we may not give (not root) stays ours.
  if (::fchown(fd.get(), like.st_uid, like.st_gid) != 0) {
  }
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(kit::error_at(errno, "chmod", path));
  if (auto written = kit::write_all(fd.get(), bytes, path); !written) return std::unexpected(written.error());
  if (auto synced = kit::sync_fd(fd.get(), path); !synced) return std::unexpected(synced.error());
  return fd.release();
}

kit::IoResult<> write_new_file(const std::filesystem::path& path, std::string_view bytes, const struct stat& like) {
  auto created = create_synced(path, bytes, like);
  if (!created) return std::unexpected(created.error());
  ::close(*created);
  return {};
}

// How often the put-back looks again for bytes that came while it copied.
constexpr int kPutBackRounds = 64;

// After the rename the old journal is reachable only through `old_fd`. An
// appender that takes no lock may have written to it after the last check:
// what it wrote past `from` goes on the end of the new journal (`new_fd`, in
// append mode), until the old file stops growing.
kit::IoResult<> put_back_appended(int old_fd, std::uint64_t from, int new_fd, const std::filesystem::path& journal) {
  bool copied = false;
  for (int round = 0; round < kPutBackRounds; ++round) {
    struct stat old_now {};
    if (::fstat(old_fd, &old_now) != 0) return std::unexpected(kit::error_at(errno, "stat", journal));
    const auto size = static_cast<std::uint64_t>(old_now.st_size);
    if (size <= from) break;
    if (size - from > kRepairLimit) return std::unexpected(other("journal too large to repair"));
    auto appended = read_range(old_fd, from, size - from, journal);
    if (!appended) return std::unexpected(appended.error());
    if (auto written = kit::write_all(new_fd, *appended, journal); !written) return written;
    from += appended->size();
    copied = true;
  }
  if (copied) return kit::sync_fd(new_fd, journal);
  return {};
}

}  // namespace

RepairResult repair_cleared_tool_result_with(const std::filesystem::path& journal, std::uint64_t sequence,
                                             std::string_view call_id, std::string_view tag,
                                             std::chrono::milliseconds lock_wait,
                                             const std::function<void()>& before_commit) {
  return repair_cleared_tool_result_with(journal, sequence, call_id, tag, lock_wait, before_commit, {});
}

RepairResult repair_cleared_tool_result_with(const std::filesystem::path& journal, std::uint64_t sequence,
                                             std::string_view call_id, std::string_view tag,
                                             std::chrono::milliseconds lock_wait,
                                             const std::function<void()>& before_commit,
                                             const std::function<void()>& before_rename) {
  if (tag.find('/') != std::string_view::npos) {
    return kit::IoError{.kind = kit::IoKind::InvalidInput, .os_error = 0, .context = "repair tag names a directory"};
  }
  const int raw = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return kit::error_at(errno, "open", journal);
  kit::Fd fd(raw);  // its flock ends with it
  if (auto locked = lock_within(fd.get(), lock_wait, journal); !locked) {
    return locked.error();
  }
  struct stat seen {};
  if (::fstat(fd.get(), &seen) != 0) return kit::error_at(errno, "stat", journal);
  // While the lock was awaited the path may have been given another file.
  struct stat at_path {};
  if (::stat(journal.c_str(), &at_path) != 0) return kit::error_at(errno, "stat", journal);
  if (at_path.st_dev != seen.st_dev || at_path.st_ino != seen.st_ino) return other(kChanged);
  if (static_cast<std::uint64_t>(seen.st_size) > kRepairLimit) return other("journal too large to repair");

  auto content = read_exactly(fd.get(), static_cast<std::uint64_t>(seen.st_size), journal);
  if (!content) return content.error();
  if (content->empty()) return RepairNoChange{};

  // Only changed lines are kept aside, so an unchanged journal is never copied.
  struct Change {
    std::size_t at = 0;    // offset of the line
    std::size_t size = 0;  // its length with its line feed
    std::string text;      // what replaces it
  };
  std::vector<Change> changes;
  std::size_t removed = 0;
  for (std::size_t at = 0; at < content->size();) {
    const std::size_t end = content->find('\n', at);
    const std::size_t take = end == std::string::npos ? content->size() - at : end + 1 - at;
    auto [text, dropped] = drop_entries(std::string_view(*content).substr(at, take), sequence, call_id);
    if (dropped > 0) {
      changes.push_back({at, take, std::move(text)});
      removed += dropped;
    }
    at += take;
  }
  if (removed != 1) return RepairNoChange{};
  std::string repaired = *content;
  repaired.replace(changes.front().at, changes.front().size, changes.front().text);

  const std::filesystem::path dir = journal.parent_path();
  const std::filesystem::path backup = dir / ("session.jsonl.vantory-repair-" + std::string(tag) + ".bak");
  if (auto written = write_new_file(backup, *content, seen); !written) return written.error();
  const std::filesystem::path temp = dir / kTempName;
  auto created = create_synced(temp, repaired, seen);
  if (!created) {
    ::unlink(temp.c_str());
    return created.error();
  }
  kit::Fd new_fd(*created);
  // Appenders that lock and open the journal once it is renamed wait until
  // the lines appended meanwhile without the lock are back in it, in order.
  while (::flock(new_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  if (before_commit) before_commit();

  struct stat now {};
  const bool unchanged = ::fstat(fd.get(), &now) == 0 && same_file_state(seen, now) &&
                         ::stat(journal.c_str(), &at_path) == 0 && at_path.st_dev == seen.st_dev &&
                         at_path.st_ino == seen.st_ino;
  if (!unchanged) {
    ::unlink(temp.c_str());
    return other(kChanged);
  }
  if (before_rename) before_rename();
  if (::rename(temp.c_str(), journal.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return kit::error_at(err, "rename", temp);
  }
  kit::sync_dir(dir);
  // An appender without the lock may have written between the check and the
  // rename: its bytes are in the old file only.
  if (auto put_back = put_back_appended(fd.get(), static_cast<std::uint64_t>(seen.st_size), new_fd.get(), journal);
      !put_back) {
    return put_back.error();
  }
  return RepairDropped{backup};
}

RepairResult repair_cleared_tool_result(const std::filesystem::path& journal, std::uint64_t sequence,
                                        std::string_view call_id, std::string_view tag) {
  return repair_cleared_tool_result_with(journal, sequence, call_id, tag,
                                         std::chrono::milliseconds(kRepairLockWaitMs), {});
}

}  // namespace muse_journal
