/*
 * Makes a recorded session resumable from another working directory by placing a copy of its
 * transcript, with the paths rewritten, in the project directory of that target. prepare_reopen
 * picks the newest transcript, scans it for its cwd and branch, and hands over to
 * place_transcript, which builds the copy in a scratch file before anything appears at the
 * destination. Two records travel through the calls: ScratchContext lists temporary files, which
 * are removed whatever the outcome, and CreatedPaths lists what was made at the destination, which
 * is undone after an I/O failure. Existing files at the destination are not overwritten.
 */
#include "engine/history/reopen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "engine/hydrate/transcripts.hpp"
#include "engine/path_rewrite/rewrite_copy.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"

namespace history {

namespace fs = std::filesystem;

namespace {

// The sidecar directory itself is depth 0, so levels 0 to 8 are copied and anything deeper is left
// out without an error.
constexpr int kSidecarDepth = 8;
constexpr std::size_t kCompareBlock = 65'536;

// Keeps scratch names apart when two threads of this process ask within the same clock reading.
std::atomic<std::uint64_t> g_scratch_counter{0};

// One integer makes times comparable below the second: 2 s and 5 ns give 2'000'000'005.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every line of a file, the last one without a line feed included.
kit::IoResult<> scan_lines(const fs::path& path, ReopenSource& source) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", path));
  kit::Fd owned(fd);
  // Holds the start of a line that runs over the end of a block. If one block ends in `{"a` and
  // the next begins with `":1}` and a line feed, the two are joined here before the line is
  // scanned.
  std::string pending;
  auto buf = std::make_unique_for_overwrite<char[]>(kCompareBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kCompareBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", path));
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      // A line lying wholly inside the block is scanned in place, without a copy.
      if (pending.empty()) {
        reopen_line_scan(chunk.substr(0, lf), source);
      } else {
        pending.append(chunk.substr(0, lf));
        reopen_line_scan(pending, source);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty()) reopen_line_scan(pending, source);
  return {};
}

// O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a file that lstat
// saw as regular and that has since become a link is not read through.
kit::IoResult<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", path));
  kit::Fd owned(fd);
  std::string out;
  char buf[kCompareBlock];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes `bytes` into an existing empty scratch file and syncs it.
kit::IoResult<> fill_scratch(const fs::path& scratch, std::string_view bytes) {
  // Without O_CREAT a scratch file that has disappeared is an error here and is not quietly made
  // anew.
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "open", scratch));
  kit::Fd owned(fd);
  if (auto r = kit::write_all(fd, bytes, scratch); !r) return r;
  return kit::sync_fd(fd, scratch);
}


}  // namespace

// The first non-empty cwd wins, while the last non-empty branch does: lines with the branches
// "main", "" and "dev" leave "dev". Lines that are not JSON objects are passed over, so a
// half-written last line does not fail the scan.
void reopen_line_scan(std::string_view line, ReopenSource& source) {
  boost::json::parse_options opts;
  // The parser's default limit is 32 levels. A more deeply nested line would fail to parse, and
  // its cwd and branch would be missed.
  opts.max_depth = 1'024;
  std::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec, {}, opts);
  if (ec || !v.is_object()) return;
  const auto& obj = v.get_object();
  if (!source.cwd) {
    if (const auto* cwd = obj.if_contains("cwd"); cwd != nullptr && cwd->is_string() && !cwd->get_string().empty()) {
      source.cwd = std::string(cwd->get_string());
    }
  }
  if (const auto* b = obj.if_contains("gitBranch"); b != nullptr && b->is_string() && !b->get_string().empty()) {
    source.branch = std::string(b->get_string());
  }
}

kit::IoResult<bool> files_identical(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(kit::error_at(errno, "stat", a));
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(kit::error_at(errno, "stat", b));
  // Files of different length need no reading.
  if (sa.st_size != sb.st_size) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return std::unexpected(kit::error_at(errno, "open", a));
  kit::Fd owned_a(fa);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) return std::unexpected(kit::error_at(errno, "open", b));
  kit::Fd owned_b(fb);
  auto ba = std::make_unique_for_overwrite<char[]>(kCompareBlock);
  auto bb = std::make_unique_for_overwrite<char[]>(kCompareBlock);
  // Fills a block as far as the file allows.
  auto fill = [](int fd, char* buf, const fs::path& p) -> kit::IoResult<std::size_t> {
    // read() may return less than asked for. Filling each block to the end keeps both files at the
    // same offset, so unequal counts mean unequal files and not merely a short read.
    std::size_t got = 0;
    while (got < kCompareBlock) {
      const ssize_t n = ::read(fd, buf + got, kCompareBlock - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(kit::error_at(errno, "read", p));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  for (;;) {
    const auto na = fill(fa, ba.get(), a);
    if (!na) return std::unexpected(na.error());
    const auto nb = fill(fb, bb.get(), b);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb || std::memcmp(ba.get(), bb.get(), *na) != 0) return false;
    // Two empty blocks mean both files ended together. Files of 70'000 bytes take three rounds:
    // 65'536, 4'464 and 0.
    if (*na == 0) return true;
  }
}

// Gives the finished scratch file its final name without ever replacing a file there. link() fails
// with EEXIST if the name is taken, and otherwise the destination appears with its whole content
// at once. AlreadyExists is a normal result, left to the caller to judge, and then nothing is
// recorded.
kit::IoResult<Placed> place_new_file(const fs::path& scratch, const fs::path& destination, CreatedPaths& record) {
  if (::link(scratch.c_str(), destination.c_str()) == 0) {
    record.files.push_back(destination);
    return Placed::Placed;
  }
  if (errno == EEXIST) return Placed::AlreadyExists;
  // No hard link (another file system, say): an exclusive copy.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Placed::AlreadyExists;
    return std::unexpected(kit::error_at(errno, "create", destination));
  }
  kit::Fd owned(fd);
  // Recorded before the first byte is written, so that a copy failing halfway is removed by the
  // rollback.
  record.files.push_back(destination);
  const auto bytes = read_whole(scratch);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = kit::write_all(fd, *bytes, destination); !r) return std::unexpected(r.error());
  if (auto r = kit::sync_fd(fd, destination); !r) return std::unexpected(r.error());
  return Placed::Placed;
}

// Walks up from `dir` to the nearest existing ancestor, then creates downwards. With only /r
// present, /r/a/b is collected as /r/a/b, /r/a and made in the reverse order. `record` grows only
// when the whole chain succeeds.
kit::IoResult<> missing_ancestors(CreatedPaths& record, const fs::path& dir, unsigned mode) {
  std::vector<fs::path> missing;  // innermost first
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this check the walk would not end there.
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      made.push_back(*it);
    } else if (errno != EEXIST) {
      const auto error = kit::error_at(errno, "mkdir", *it);
      // Leave nothing behind of a half-made chain.
      for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
      return std::unexpected(error);
    }
  }
  record.dirs.insert(record.dirs.end(), made.begin(), made.end());
  return {};
}

// Files go first so that the directories can become empty, then inner directories before outer
// ones. rmdir refuses a directory that is not empty, so things others have put there survive.
// Failures are ignored.
void rollback_created(const CreatedPaths& record) {
  for (auto it = record.files.rbegin(); it != record.files.rend(); ++it) ::unlink(it->c_str());
  for (auto it = record.dirs.rbegin(); it != record.dirs.rend(); ++it) ::rmdir(it->c_str());
}

// Reserves the name by creating an empty file with O_EXCL, and lists it in `scratch.files` so that
// prepare_reopen removes it at the end.
kit::IoResult<fs::path> reopen_scratch_name(ScratchContext& scratch) {
  if (auto r = kit::make_dirs(scratch.dir, 0700); !r) return std::unexpected(r.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const fs::path path = scratch.dir / fmt::format("reopen-{}-{}-{}", ::getpid(), ns, g_scratch_counter.fetch_add(1));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "create", path));
  ::close(fd);
  scratch.files.push_back(path);
  return path;
}

// Copies one directory level and calls itself for subdirectories. Each regular file is rewritten
// in a scratch file of its own and then placed; other kinds, symbolic links among them, are
// skipped. AlreadyExists is not an error here, so a file already at `to` stays as it is.
kit::IoResult<> copy_sidecar_dir(const fs::path& source, const fs::path& destination, const path_rewrite::Rules& rules,
                                 ScratchContext& scratch, CreatedPaths& record, int depth) {
  if (depth > kSidecarDepth) return {};
  if (auto r = missing_ancestors(record, destination, 0700); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "list " + source.string()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(kit::from_errno(ec.value(), "list " + source.string()));
    const fs::path from = it->path();
    struct stat st {};
    // lstat reports a link as a link, so the copy neither leaves the sidecar tree nor runs in a
    // circle through one.
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(kit::error_at(errno, "stat", from));
    const fs::path to = destination / from.filename();
    if (S_ISREG(st.st_mode)) {
      auto content = read_whole(from);
      if (!content) return std::unexpected(content.error());
      const auto file = reopen_scratch_name(scratch);
      if (!file) return std::unexpected(file.error());
      if (auto r = fill_scratch(*file, path_rewrite::rewrite_file(rules, from, std::move(*content))); !r) return r;
      const auto placed = place_new_file(*file, to, record);
      if (!placed) return std::unexpected(placed.error());
    } else if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_sidecar_dir(from, to, rules, scratch, record, depth + 1); !r) return r;
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop. Without this
  // check a listing cut short would pass for a complete one.
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "list " + source.string()));
  return {};
}

namespace {

// The steps after the scratch file exists; the caller cleans up.
ReopenResult place_transcript(const fs::path& source, const fs::path& scratch_file, const fs::path& target_dir,
                              const fs::path& target_file, std::string_view session_id,
                              const path_rewrite::Rules& rules, const std::optional<std::string>& branch,
                              ScratchContext& scratch, CreatedPaths& record) {
  // The rewrite comes before the look at the target, because an existing target has to be compared
  // with the rewritten bytes, not with the source.
  if (!path_rewrite::rewrite_copy(source, scratch_file, rules)) return std::unexpected(kHistoryIo);
  // Decides what an existing target means: the same bytes are an earlier reopen and count as
  // success, different bytes give kHistoryTargetExists.
  auto compare = [&]() -> ReopenResult {
    const auto same = files_identical(target_file, scratch_file);
    if (!same) return std::unexpected(kHistoryIo);
    if (!*same) return std::unexpected(kHistoryTargetExists);
    return branch;
  };
  struct stat st {};
  if (::stat(target_file.c_str(), &st) == 0) return compare();
  if (!missing_ancestors(record, target_dir, 0700)) return std::unexpected(kHistoryIo);
  fs::path sidecar = source;
  // Drops ".jsonl", so <id>.jsonl leads to the directory <id> beside it.
  sidecar.replace_extension();
  struct stat side {};
  if (::lstat(sidecar.c_str(), &side) == 0 && S_ISDIR(side.st_mode)) {
    if (!copy_sidecar_dir(sidecar, target_dir / std::string(session_id), rules, scratch, record, 0)) {
      return std::unexpected(kHistoryIo);
    }
  }
  // The transcript is placed last, so by the time it can be found its sidecar files are already
  // there.
  const auto placed = place_new_file(scratch_file, target_file, record);
  if (!placed) return std::unexpected(kHistoryIo);
  // The target can appear between the stat above and this step. It is then judged just like one
  // that was there from the start.
  if (*placed == Placed::AlreadyExists) return compare();
  return branch;
}

}  // namespace

ReopenResult prepare_reopen(const ReopenPlaces& places, std::string_view session_id, std::string_view target_cwd) {
  // The id becomes part of file names below, so it is checked before any path is built from it.
  // The target must be absolute.
  if (!hydrate::valid_session_id(session_id) || target_cwd.empty() || target_cwd.front() != '/') {
    return std::unexpected(kBadRequest);
  }
  const fs::path& root = places.projects_root;
  const std::string file_name = std::string(session_id) + ".jsonl";

  // The newest transcript of the session under any project directory.
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(kHistoryNotFound);
  std::optional<fs::path> source;
  std::int64_t newest = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    fs::path candidate = it->path() / file_name;
    struct stat st {};
    // Entries of the root that are plain files, or project directories without this session, fail
    // here and are passed over.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only a strictly newer file replaces the choice, so among equal times the first one listed
    // stays.
    if (!source || mtime_ns(st) > newest) {
      source = std::move(candidate);
      newest = mtime_ns(st);
    }
  }
  if (!source) return std::unexpected(kHistoryNotFound);

  ReopenSource facts;
  if (!scan_lines(*source, facts)) return std::unexpected(kHistoryIo);

  // Where Claude Code looks for the target cwd's sessions.
  const fs::path target{std::string(target_cwd)};
  // Resolves symbolic links in the target. If that fails, for instance because the directory does
  // not exist, the path is used as written.
  const fs::path canonical = fs::canonical(target, ec);
  const fs::path target_dir = root / hydrate::cli_project_dir_name(ec ? target : canonical);
  const fs::path target_file = target_dir / file_name;
  // Already where Claude Code finds it. A source that names the target cwd
  // but lies under another directory name is still copied: the CLI would not
  // find it there.
  if (kit::same_path_as_written(source->native(), target_file.native())) return facts.branch;

  const auto rules = path_rewrite::Rules{}.push(facts.cwd.value_or(std::string()), target_cwd);
  ScratchContext scratch{.dir = places.scratch_dir, .files = {}};
  CreatedPaths record;
  // Starts as a failure, so that not getting a scratch file is reported as an I/O error and still
  // passes through the cleanup.
  ReopenResult result = std::unexpected(kHistoryIo);
  if (const auto scratch_file = reopen_scratch_name(scratch)) {
    result = place_transcript(*source, *scratch_file, target_dir, target_file, session_id, rules, facts.branch,
                              scratch, record);
  }
  // Where the transcript was placed by a hard link, this removes only the scratch name; the data
  // stays under the destination name.
  for (const auto& f : scratch.files) ::unlink(f.c_str());
  if (!result && result.error() == kHistoryIo) rollback_created(record);
  return result;
}

}  // namespace history
