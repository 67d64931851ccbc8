/*
 * Brings a stamped workspace file back to a plain one and can undo that. bring_home_from reads the
 * stamp, then fetches the engine's store through the shell and exports it as text; when that store
 * cannot be read or is not the one the stamp names, it falls back to the newest usable backup, and
 * last to the stamped text with its stamp taken off. Each route ends in restore, which takes the
 * workspace lock, keeps a copy of the file it replaces and then writes the new body. The kept
 * copy's name is what put_back needs to reinstate the stamped file. The read-only view is separate
 * state behind its own mutex.
 */
#include "agents-plugin/workspace_store/app_store/rehome.hpp"

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/migrate/export.hpp"
#include "engine/store_core/codec.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/decimal.hpp"
#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace store {

namespace {

std::optional<std::uint64_t> rh_key(std::string_view digits) {
  return kit::parse_unsigned(digits, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// Entries come in directory order, so callers that need the newest sort them first. A directory
// that cannot be opened gives an empty list, and an error midway ends the list with what was found
// so far. The key is the number in the name: "catalog-1700.json" has the stem "catalog-1700" and
// gives key 1700 of kind catalog. Names with another prefix, or without a readable number, are
// passed over.
std::vector<BackupEntry> list_backups(const std::filesystem::path& dir) {
  std::vector<BackupEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = kit::lossy_utf8(it->path().filename().native());
    if (!name.ends_with(".json")) continue;
    const std::string_view stem(name.data(), name.size() - 5);
    for (const auto& [prefix, kind] : {std::pair{std::string_view("catalog-"), BackupEntry::Kind::catalog},
                                       std::pair{std::string_view("premigration-"), BackupEntry::Kind::premigration}}) {
      if (!stem.starts_with(prefix)) continue;
      if (auto key = rh_key(stem.substr(prefix.size()))) out.push_back(BackupEntry{*key, kind, name});
    }
  }
  return out;
}

}  // namespace store

namespace store::rehome {

namespace {

std::mutex rh_view_mutex;              // a leaf; guards rh_view
std::optional<std::string> rh_view;    // the read-only view's text

std::string rh_kind(int err) { return std::string(kit::kind_name(kit::kind_of_errno(err))); }

// A lock error without a kind is shown by its full text instead, so the message is not left
// without a cause.
std::string rh_kind(const workspace_lock::Error& e) {
  return e.kind ? std::string(kit::kind_name(*e.kind)) : e.text();
}

// Cuts an error text of several lines down to its first line that is not blank, trimmed, for use
// as one log field: "\n  exit 1\nmore" gives "exit 1". A text with nothing but white space gives
// "-".
std::string rh_first_line(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    // The casts to unsigned char in the two trims matter: std::isspace is undefined for negative
    // values, which bytes of UTF-8 text can be where char is signed.
    std::string_view line = text.substr(i, j - i);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
    i = j + 1;
  }
  return "-";
}

// Reads a whole file: none when it does not exist, else the bytes or the errno.
std::expected<std::optional<std::string>, int> rh_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an answer, not a failure: callers tell "nothing there" from "could not be
    // read" by this.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// A write may take fewer bytes than asked, so the loop goes on with the rest. On false, errno
// still holds the cause for the caller.
bool rh_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Syncing a file does not cover its directory entry; the new name itself is made durable by
// syncing the directory.
bool rh_sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Keeps `bytes` beside the workspace file under "<name>.stamped-<start>" (or
// with a counter): written to a hidden temporary and synced, then linked to
// its name (which never replaces a file), so the name only ever shows a whole
// copy; the directory is synced before the caller replaces the workspace file.
std::expected<std::string, std::string> rh_keep_copy(const std::filesystem::path& workspace, std::string_view bytes,
                                                     std::uint64_t start) {
  // Together with the process id this keeps the temporary names of concurrent calls apart, within
  // one process and between several; O_EXCL below turns a leftover of the same name into an error
  // instead of writing into it.
  static std::atomic<std::uint64_t> counter{0};
  // A bare file name has an empty parent path, which cannot be opened as a directory, so "."
  // stands in for it.
  const auto dir = workspace.has_parent_path() ? workspace.parent_path() : std::filesystem::path(".");
  const std::string file = workspace.filename().string();
  const auto tmp = dir / fmt::format(".{}.stamped-tmp-{}-{}", file, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(rh_kind(errno));
  // The bytes must be on disk before the link below gives them their lasting name, or a crash
  // could leave that name on an incomplete copy.
  if (!rh_write_all(fd, bytes) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(rh_kind(err));
  }
  ::close(fd);
  // Up to 1000 names are tried. For "w.json" and start 5 they are "w.json.stamped-5", then
  // "w.json.stamped-5-1" up to "w.json.stamped-5-999". Just EEXIST moves on to the next name;
  // another link error ends the search.
  for (int n = 0; n <= 999; ++n) {
    const std::string name = n == 0 ? fmt::format("{}.stamped-{}", file, start) : fmt::format("{}.stamped-{}-{}", file, start, n);
    if (::link(tmp.c_str(), (dir / name).c_str()) == 0) {
      ::unlink(tmp.c_str());
      if (!rh_sync_dir(dir)) return std::unexpected(rh_kind(errno));
      return name;
    }
    if (errno != EEXIST) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(rh_kind(err));
    }
  }
  ::unlink(tmp.c_str());
  return std::unexpected(std::string("AlreadyExists: no free name"));
}

// Needs two runs in the shell: the first asks for the home and data directories, since they are
// those of the shell's environment and not of this process, and the second prints the store file
// found from them. An error from either run, an unusable home or a file that does not parse is
// returned as text for the caller to log.
std::expected<StoreDoc, std::string> rh_read_engine_store(DistroShell& distro) {
  // The ":-" form prints an empty value when XDG_DATA_HOME is unset, which selects the path under
  // the home directory below.
  auto probe = distro.run("printf 'HOME=%s\\nXDG=%s\\n' \"$HOME\" \"${XDG_DATA_HOME:-}\"", std::chrono::seconds(600));
  if (!probe) return std::unexpected(probe.error());
  std::string home, xdg;
  std::size_t i = 0;
  // The bound includes the size so that a last line without a line break, even an empty one, is
  // still visited; i then becomes size + 1 and the loop ends.
  while (i <= probe->size()) {
    std::size_t j = probe->find('\n', i);
    if (j == std::string::npos) j = probe->size();
    std::string_view line(probe->data() + i, j - i);
    const auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      return std::string(v);
    };
    // Lines are picked by prefix, so other output of the shell is ignored; if a prefix occurs
    // twice, the later line wins.
    if (line.starts_with("HOME=")) home = trim(line.substr(5));
    if (line.starts_with("XDG=")) xdg = trim(line.substr(4));
    i = j + 1;
  }
  // An absolute home is required even when the data directory is set and the home goes unused in
  // the path.
  if (home.empty() || home.front() != '/') return std::unexpected(std::string("distro home unreadable"));
  const auto strip = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  // With XDG_DATA_HOME "/d/" the file is "/d/vantory/engines/channels/store/store.json"; without
  // it and with home "/home/u" it is
  // "/home/u/.local/share/vantory/engines/channels/store/store.json".
  const std::string root = !xdg.empty() ? strip(xdg) : strip(home) + "/.local/share";
  const std::string dir = fmt::format("{}/engines/{}", root + "/vantory", "channels");
  const std::string path = fmt::format("{}/{}/store.json", dir, "store");
  // Single quotes keep the shell from expanding anything in the path. A quote within it closes the
  // string, adds an escaped quote and opens the string again, so a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  auto bytes = distro.run("cat " + quoted, std::chrono::seconds(600));
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse_store_file(*bytes);
  if (!parsed) return std::unexpected(fmt::format("store file {}", parsed.error()));
  return std::move(parsed->doc);
}

// The highest key comes first, going by the number in the name and not by file times. At equal
// keys a catalog comes before a premigration copy, so it is tried first.
std::vector<BackupEntry> rh_newest_first(std::vector<BackupEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.kind == BackupEntry::Kind::catalog && b.kind != BackupEntry::Kind::catalog;
  });
  return entries;
}

}  // namespace

std::string_view Source::word() const {
  switch (kind) {
    case Kind::engine: return "engine";
    case Kind::catalog: return "catalog";
    case Kind::premigration: return "premigration";
    case Kind::stamp: return "stamp";
  }
  return "engine";
}

// On a non-zero exit the error starts with the status and standard error follows on the next
// lines, so rh_first_line logs the status while the caller still gets the whole text.
std::expected<std::string, std::string> BashShell::run(const std::string& script, std::chrono::seconds budget) {
  auto command = spawn_gate::command("bash");
  command.args({"-c", script});
  for (const auto& [k, v] : env_) command.env(k, v);
  subprocess::CaptureBudget limits;
  limits.timeout = budget;
  // 256 << 20 is 268435456 bytes, or 256 MiB; a whole store file comes back through standard
  // output.
  limits.stdout_cap = std::size_t{256} << 20;
  auto ran = subprocess::capture_until(command, std::nullopt, limits);
  if (!ran) return std::unexpected(ran.error().describe());
  if (!ran->status.success()) return std::unexpected(ran->status.describe() + "\n" + ran->stderr_bytes);
  return std::move(ran->stdout_bytes);
}

std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number
  // when made unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path backups_dir(const std::filesystem::path& workspace) {
  const auto dir = workspace.has_parent_path() ? workspace.parent_path() : std::filesystem::path(".");
  return dir / "store-backups";
}

// Passing none clears the text but leaves the substitute function installed. The function is set
// before the mutex is taken, so the mutex covers nothing but the assignment.
void set_read_only_view(std::optional<std::string> text) {
  // The file backend decodes the view in place of a stamped file from now on.
  ::store::set_text_substitute(&cutover::substitute_view);
  std::lock_guard lock(rh_view_mutex);
  rh_view = std::move(text);
}

// Returns a copy, so the caller can use the text after the mutex is released while another thread
// sets a new view.
std::optional<std::string> read_only_view() {
  std::lock_guard lock(rh_view_mutex);
  return rh_view;
}

// The second value counts the entries the export could not carry over, which bring_home_from logs
// as skipped. An exception while the text is built becomes an error here and does not leave the
// function.
std::expected<std::pair<std::string, std::size_t>, std::string> export_text(const StoreDoc& doc) {
  auto exported = exporting::export_v1(doc);
  std::string text;
  text.reserve(128);
  try {
    text = json::pretty(json::Value(std::move(exported.workspace)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize catalog body: ") + e.what());
  }
  return std::pair{std::move(text), exported.lost.size()};
}

// A body that still has a stamp is refused, because restoring it would leave the workspace file as
// stamped as before. The decode is stricter than the check in restore, which asks just for a JSON
// object without a stamp.
bool is_usable_body(std::string_view bytes) {
  if (cutover::read_stamp(bytes) || !kit::valid_utf8(bytes)) return false;
  return workspace_codec::decode(bytes).has_value();
}

// Serves reporting, so text of an unexpected shape gives zeros and no error. Each element of
// "projects" counts, even one that is not an object: {"projects":[{"agents":[{},{}]},{},3]} gives
// 3 projects and 2 threads.
std::pair<std::uint64_t, std::uint64_t> count_projects_threads(std::string_view bytes) {
  boost::system::error_code ec;
  const json::Value v = boost::json::parse(bytes, ec);
  if (ec || !v.is_object()) return {0, 0};
  const json::Value* projects = v.get_object().if_contains("projects");
  if (projects == nullptr || !projects->is_array()) return {0, 0};
  std::uint64_t threads = 0;
  for (const auto& p : projects->get_array()) {
    if (!p.is_object()) continue;
    const json::Value* agents = p.get_object().if_contains("agents");
    if (agents != nullptr && agents->is_array()) threads += agents->get_array().size();
  }
  return {projects->get_array().size(), threads};
}

// Has three results: an error when the file cannot be read, none when it is missing or has no
// stamp, and otherwise the full text, stamp included, with the parsed stamp.
std::expected<std::optional<std::pair<std::string, cutover::CutoverStamp>>, std::string> read_stamped(
    const std::filesystem::path& path) {
  auto bytes = rh_read(path);
  if (!bytes) return std::unexpected(fmt::format("the workspace file is unreadable ({})", rh_kind(bytes.error())));
  if (!*bytes) return std::nullopt;
  auto stamp = cutover::read_stamp(**bytes);
  if (!stamp) return std::nullopt;
  return std::pair{std::move(**bytes), std::move(*stamp)};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(rh_kind(ec.value()));
  auto written = workspace::write_file(dir / name, bytes, nullptr);
  if (!written) return std::unexpected(rh_kind(written.error()));
  return {};
}

// The new body is written before old ones are pruned, so a failed write removes nothing.
// Premigration copies are not pruned.
std::expected<std::string, std::string> write_catalog_body(const std::filesystem::path& workspace,
                                                           std::string_view body, std::uint64_t start) {
  const auto dir = backups_dir(workspace);
  const std::string name = fmt::format("{}{}.json", "catalog-", start);
  if (auto w = write_atomic(dir, name, body); !w) return std::unexpected(w.error());
  std::vector<BackupEntry> catalogs;
  for (auto& e : list_backups(dir))
    if (e.kind == BackupEntry::Kind::catalog) catalogs.push_back(std::move(e));
  catalogs = rh_newest_first(std::move(catalogs));
  // The three highest keys stay: with 50, 40, 30 and 20 present, the file with key 20 goes. A
  // removal that fails is ignored, and the file is listed again at the next write.
  for (std::size_t i = 3; i < catalogs.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(dir / catalogs[i].name, ignored);
  }
  return name;
}

// The order protects the current file: the body is checked before anything is touched, the lock is
// taken, the old file is copied, and just then is it replaced. If any step before the write fails,
// the workspace file stays as it was.
std::expected<Restored, std::string> restore(const std::filesystem::path& workspace, std::string_view body,
                                             Source source, std::uint64_t start) {
  {
    boost::system::error_code ec;
    const json::Value v = boost::json::parse(body, ec);
    if (ec || !v.is_object() || cutover::read_stamp(body))
      return std::unexpected(std::string("refused: not a schema-1 workspace"));
  }
  // Held until the function returns, so reading, keeping and replacing the file are one step
  // towards others that take this lock, put_back among them.
  auto lock = workspace_lock::LockedFile::acquire(workspace.string() + ".lock");
  if (!lock) return std::unexpected(fmt::format("refused: workspace lock ({})", lock.error().text()));
  auto current = rh_read(workspace);
  if (!current)
    return std::unexpected(fmt::format("restore: the workspace file is unreadable ({})", rh_kind(current.error())));
  Restored out{std::move(source), std::nullopt, 0, 0};
  // Without a file to replace nothing is kept, and the empty `kept` tells the caller that there is
  // nothing to put back.
  if (*current) {
    auto kept = rh_keep_copy(workspace, **current, start);
    if (!kept) return std::unexpected(fmt::format("restore: the replaced file was not kept ({})", kept.error()));
    out.kept = std::move(*kept);
  }
  const auto dir = workspace.has_parent_path() ? workspace.parent_path() : std::filesystem::path(".");
  if (auto w = write_atomic(dir, workspace.filename().string(), body); !w)
    return std::unexpected(fmt::format("restore: the workspace file was not written ({})", w.error()));
  const auto [projects, threads] = count_projects_threads(body);
  out.projects = projects;
  out.threads = threads;
  return out;
}

// None means that the file is missing or not stamped and nothing was done. Backups that are
// unreadable, gone or unusable are passed over for the next older one, but a failed restore ends
// the search, since its causes, such as the lock, do not lie in the choice of backup.
std::expected<std::optional<Restored>, std::string> bring_home_from_backup(const std::filesystem::path& workspace,
                                                                           std::uint64_t start) {
  auto stamped = read_stamped(workspace);
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  if (!*stamped) return std::nullopt;
  const auto dir = backups_dir(workspace);
  for (const auto& entry : rh_newest_first(list_backups(dir))) {
    auto bytes = rh_read(dir / entry.name);
    if (!bytes || !*bytes || !is_usable_body(**bytes)) continue;
    const Source::Kind kind = entry.kind == BackupEntry::Kind::catalog ? Source::Kind::catalog : Source::Kind::premigration;
    auto restored = restore(workspace, **bytes, Source{kind, entry.name}, start);
    if (!restored) return std::unexpected(std::move(restored.error()));
    return std::optional<Restored>(std::move(*restored));
  }
  // The last resort is the workspace file's own text without its stamp, held to the same test as a
  // backup. This source has no file name.
  if (auto plain = cutover::unstamp((*stamped)->first); plain && is_usable_body(*plain)) {
    auto restored = restore(workspace, *plain, Source{Source::Kind::stamp, {}}, start);
    if (!restored) return std::unexpected(std::move(restored.error()));
    return std::optional<Restored>(std::move(*restored));
  }
  return std::unexpected(std::string("no usable backup, and the stamp is unreadable"));
}

// Gives the kept copy for put_back, or none when the file was not stamped or no file was there to
// replace. Trouble reading the engine's store leads to the backups; once that store is accepted, a
// failed export or restore is final.
std::expected<std::optional<Kept>, std::string> bring_home_from(const std::filesystem::path& workspace,
                                                                 DistroShell& distro) {
  const auto t0 = std::chrono::steady_clock::now();
  // One start time names both files of this run, so "catalog-<start>.json" and
  // "<name>.stamped-<start>" can be matched. Durations use the steady clock instead, which changes
  // of the wall clock do not affect.
  const std::uint64_t start = now_ms();
  const auto dur = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  // Logs the first line and returns the whole text, so each failure exit leaves exactly one
  // outcome line.
  const auto failed = [&](std::string err) -> std::expected<std::optional<Kept>, std::string> {
    applog::error("store.rehome",
                  fmt::format("outcome=failed err={} dur_ms={}", enginelog::value(rh_first_line(err)), dur()));
    return std::unexpected(std::move(err));
  };
  auto stamped = read_stamped(workspace);
  if (!stamped) return failed(std::move(stamped.error()));
  if (!*stamped) {
    applog::info("store.rehome", fmt::format("outcome=notStamped dur_ms={}", dur()));
    return std::nullopt;
  }
  // The empty error is a placeholder: each path that reaches the final log line has assigned a
  // real result first, and the others return earlier.
  std::expected<Restored, std::string> restored = std::unexpected(std::string());
  bool from_engine = false;
  // The store counts as the stamp's own if its engine id equals the one in the stamp and its
  // migration record is an object, is not unsealed and has the mode "cutover". Anything else could
  // bring back the data of a different or incomplete migration, so the backups are used.
  if (auto doc = rh_read_engine_store(distro); !doc) {
    applog::warn("store.rehome", "engine=unread reason=" + enginelog::value(rh_first_line(doc.error())) + " fallback=backup");
  } else if (doc->engine_id != (*stamped)->second.engine_id || !doc->migrated_from.is_object() ||
             cutover::is_unsealed(doc->migrated_from) ||
             cutover::mode_of(doc->migrated_from) != std::optional<std::string>("cutover")) {
    applog::warn("store.rehome", "engine=unread reason=notTheStampsStore fallback=backup");
  } else {
    auto body = export_text(*doc);
    if (!body) return failed(std::move(body.error()));
    if (body->second > 0) applog::warn("store.rehome", fmt::format("skipped={} reason=noPathBinding", body->second));
    // Failing to write the catalog is logged and does not stop the run, as the restore below uses
    // the body in memory and not that file.
    if (auto written = write_catalog_body(workspace, body->first, start); !written)
      applog::warn("store.mirror", "outcome=failed kind=" + enginelog::value(written.error()));
    restored = restore(workspace, body->first, Source{Source::Kind::engine, {}}, start);
    if (!restored) return failed(std::move(restored.error()));
    from_engine = true;
  }
  if (!from_engine) {
    auto backup = bring_home_from_backup(workspace, start);
    if (!backup) return failed(std::move(backup.error()));
    // The stamp is read a second time in there, so the file may have lost it or disappeared since
    // the first check.
    if (!*backup) {
      applog::info("store.rehome", fmt::format("outcome=notStamped dur_ms={}", dur()));
      return std::nullopt;
    }
    restored = std::move(**backup);
  }
  const Restored& r = *restored;
  // Just the two backup kinds have a file name to log; for the engine and the stamp the field
  // shows "-".
  const bool named = r.source.kind == Source::Kind::catalog || r.source.kind == Source::Kind::premigration;
  applog::info("store.rehome", fmt::format("outcome=ok source={} backup={} projects={} threads={} kept={} dur_ms={}",
                                           r.source.word(), named ? r.source.file : "-", r.projects, r.threads,
                                           r.kept ? *r.kept : "-", dur()));
  if (!r.kept) return std::nullopt;
  return std::optional<Kept>(Kept{workspace, *r.kept});
}

// Copies the kept file's bytes over the workspace file under the same lock that restore takes. The
// kept copy stays where it is. Success is logged as a warning, because it means that the move home
// was undone.
std::expected<void, std::string> put_back(const Kept& kept) {
  const auto dir = kept.workspace.has_parent_path() ? kept.workspace.parent_path() : std::filesystem::path(".");
  // Called on the spot, so that each early return inside still passes through the logging below.
  const auto result = [&]() -> std::expected<void, std::string> {
    auto bytes = rh_read(dir / kept.name);
    if (!bytes) return std::unexpected(fmt::format("the kept stamped copy is unreadable ({})", rh_kind(bytes.error())));
    // rh_read reports a missing file as none and not as an errno, so the kind is spelled out here.
    if (!*bytes) return std::unexpected(fmt::format("the kept stamped copy is unreadable ({})", "NotFound"));
    // Without a stamp the copy is not the file that bring_home_from replaced, and writing it would
    // not bring the stamped state back.
    if (!cutover::read_stamp(**bytes)) return std::unexpected(std::string("the kept copy carries no stamp"));
    auto lock = workspace_lock::LockedFile::acquire(kept.workspace.string() + ".lock");
    if (!lock) return std::unexpected(fmt::format("refused: workspace lock ({})", lock.error().text()));
    if (auto w = write_atomic(dir, kept.workspace.filename().string(), **bytes); !w)
      return std::unexpected(fmt::format("put back: the workspace file was not written ({})", w.error()));
    return {};
  }();
  if (result)
    applog::warn("store.rehome", "outcome=undone reason=unregisterFailed kept=" + enginelog::value(kept.name));
  else
    applog::error("store.rehome", "outcome=undoFailed reason=unregisterFailed kept=" + enginelog::value(kept.name) +
                                      " err=" + enginelog::value(rh_first_line(result.error())));
  return result;
}

}  // namespace store::rehome
