/*
 * Loads, saves and refreshes the workspace file together with its backup, so that unreadable or
 * newer stored text is kept instead of being overwritten. fb_load reads the primary, falls back to
 * the backup and, under the lock file, rewrites the primary through save_file. save_file makes its
 * checks on the stored files first, then brings the backup up to date, writes the primary and
 * writes the backup again. refresh takes a changed file into memory. They are tied together by the
 * last-seen fingerprint, the newer-schema cell and the unread hold, which for_app takes from
 * AppState.
 */
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/store_core/file.hpp"
#include "kit/posix_file.hpp"

namespace store {

namespace {

constexpr std::string_view kKeeping = " \xE2\x80\x94 keeping the in-memory workspace";

std::string fb_kind(const kit::IoError& e) { return std::string(kit::kind_name(e.kind)); }

}  // namespace

// The kit's failure of creating the app-private directory, under our message.
static Error fb_dir_error(const kit::DirError& e) {
  // A failure without an underlying cause gives an empty detail and no kind.
  return Error{"create app private dir", e.cause ? kit::describe(*e.cause) : std::string(),
               e.cause ? std::optional<kit::IoKind>(e.cause->kind) : std::nullopt};
}

// The error is returned as a value and kept in FileBackend::backup_path, so a home folder that
// can't be resolved does not stop the primary from being saved.
std::expected<std::filesystem::path, std::string> backup_path() {
  auto home = vantory_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / std::string(kBackupFileName);
}

// Resolves the folder's path before creating it, so each failure has its own message. The result
// points into state, which therefore has to outlive it.
Result<FileBackend> FileBackend::for_app(const AppHandle& app, AppState& state) {
  auto dir = kit::app_private_dir_path(app.dirs(), kAppPrivateName);
  if (!dir) return std::unexpected(Error{"resolve workspace path", dir.error().describe()});
  auto made = kit::app_private_dir(app.dirs(), kAppPrivateName);
  if (!made) return std::unexpected(fb_dir_error(made.error()));
  FileBackend fb;
  fb.backup_path = store::backup_path();
  fb.workspace_path = *made / std::string(kWorkspaceFileName);
  fb.workspace = &state.workspace;
  fb.newer_schema = &state.newer_schema;
  fb.last_seen = state.last_seen;
  fb.announcer = app.announcer();
  fb.mode_after_restart = &state.mode_after_restart;
  fb.shared = &state.store;
  return fb;
}

std::filesystem::path FileBackend::lock_path() const { return workspace_lock::lock_path_for(workspace_path); }

namespace {
// Process-wide hook; null means text passes through unchanged.
std::atomic<TextSubstitute> fb_text_substitute{nullptr};
}  // namespace

void set_text_substitute(TextSubstitute substitute) { fb_text_substitute.store(substitute); }

std::string substitute_text(std::string text) {
  if (auto substitute = fb_text_substitute.load()) return substitute(std::move(text));
  return text;
}

// Replaces memory only when the file's text decodes; on every other path memory stays as it was.
// newer_schema and last_seen must be set, while the announcer, shared and mode_after_restart may
// be null.
FileBackend::Refresh FileBackend::refresh(workspace::Workspace& memory) const {
  auto read = workspace_lock::read_text(workspace_path);
  if (std::holds_alternative<workspace_lock::ReadText::Missing>(read.outcome)) return Refresh::skipped;
  if (std::holds_alternative<workspace_lock::ReadText::InvalidUtf8>(read.outcome)) {
    applog::warn("workspace.lock", std::string("refresh_skipped reason=unparseable err=invalid-utf8") +
                                       std::string(kKeeping));
    return Refresh::skipped;
  }
  if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
    applog::warn("workspace.lock", "refresh_failed kind=" + fb_kind(failed->error));
    return Refresh::failed;
  }
  // The decoder and the fingerprint below both work on the substituted text, not on the raw file
  // content.
  const std::string text =
      substitute_text(std::move(std::get<workspace_lock::ReadText::Text>(read.outcome).text));

  // Text that is neither decodable nor of a newer schema leaves this number as it was, so a
  // damaged file does not clear an earlier newer-schema state.
  const std::uint32_t remembered = newer_schema->load();
  std::uint32_t next = remembered;
  bool adopted = false;
  auto decoded = workspace_codec::decode(text);
  if (decoded) {
    // The exemptions exist in memory and would be lost when the decoded record replaces it. They
    // are put back before the decay runs, while the list of decayed entries starts empty.
    auto exempt = std::move(memory.permission_decay.exempt);
    memory = std::move(*decoded);
    memory.permission_decay.exempt = std::move(exempt);
    memory.permission_decay.decayed.clear();
    if (mode_after_restart) workspace::decay_permission_modes(memory, *mode_after_restart);
    workspace::mark_availability(memory);
    next = 0;
    adopted = true;
  } else if (auto* newer = std::get_if<workspace_codec::NewerSchema>(&decoded.error().kind)) {
    applog::warn("workspace.compat", "state=newerSchema found=" + std::to_string(newer->found) +
                                         " readable=" + std::to_string(newer->readable) + std::string(kKeeping));
    next = newer->found;
  } else {
    applog::warn("workspace.lock", "refresh_skipped reason=unparseable err=" +
                                       enginelog::value(decoded.error().to_string()) + std::string(kKeeping));
  }
  // exchange gives the value held at this very moment, so a change is announced once: if a file of
  // schema 9 is found while the cell holds 0, compat(9) goes out, and the next refresh gets 9 back
  // and stays quiet. A later decodable file sets 0 and announces that.
  const std::uint32_t previous = newer_schema->exchange(next);
  // Asked only after a text was adopted, so a skipped refresh leaves a hold from load in place.
  // Taking up the stored text is announced even when the schema number did not change.
  const bool took_up = adopted && shared && shared->took_up_stored();
  if (took_up) applog::info("workspace.unread", "released=refresh");
  if ((previous != next || took_up) && announcer) announcer->compat(next);
  if (!adopted) return Refresh::skipped;

  const auto fp = workspace_lock::fingerprint(text);
  // Read before it is overwritten, because the comparison needs the old value. write_file stores
  // the fingerprint of what it wrote, so a refresh that meets this process's own save raises no
  // workspace_changed.
  const auto seen = last_seen->get();
  last_seen->set(fp);
  if (!(seen && *seen == fp) && announcer) announcer->workspace_changed();
  return Refresh::refreshed;
}

}  // namespace store

namespace workspace {

namespace {

// Together with the pid this gives each temporary of the process its own name.
std::atomic<std::uint64_t> g_fb_link_counter{0};

std::string fb_pid() { return std::to_string(static_cast<long>(::getpid())); }

// Answers true only for a whole, positive number whose process is not alive. Text such as "12x" or
// "" gives false, and so does our own pid, so in doubt the temporary is kept.
bool fb_process_gone(std::string_view pid_text) {
  long pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return false;
  return !transport::process_alive(transport::Transport::local(), pid);
}

// The temporaries our writes of `name` make beside it: the in-place
// rewrite's ".<name>.store-tmp-<pid>-<n>" and the compatibility copy's
// ".<name>.store-tmp-c<pid>-<n>", both only under the lock file; the new
// file's ".store.json.tmp-<pid>-<n>" (only when its writer is gone, since
// another file's writer may share the folder); the old ".tmp" name.
bool fb_is_leftover(std::string_view entry, std::string_view name) {
  // The length check demands exactly the name plus ".tmp": for agents.json, "agents.json.tmp"
  // matches and "agents.json.old.tmp" does not.
  if (entry.size() == name.size() + 4 && entry.starts_with(name) && entry.ends_with(".tmp")) return true;
  // One prefix covers both forms, since the copy's "c" comes after it:
  // ".agents.json.store-tmp-c41-0" matches as well. The writer's pid is not checked here, so the
  // lock file has to be held.
  const std::string own = "." + std::string(name) + ".store-tmp-";
  if (entry.starts_with(own)) return true;
  constexpr std::string_view kNew = ".store.json.tmp-";
  if (entry.starts_with(kNew)) {
    auto rest = entry.substr(kNew.size());
    const auto dash = rest.find('-');
    // For ".store.json.tmp-812-3" the rest is "812-3" and the pid text "812". Without a second
    // dash the entry is kept.
    if (dash != std::string_view::npos) return fb_process_gone(rest.substr(0, dash));
  }
  return false;
}

store::Error fb_io(std::string message, const kit::IoError& e) { return store::Error{std::move(message), kit::describe(e), e.kind}; }

// Whether the primary's text is one a save may replace: a content this
// process wrote or adopted, or one that decodes.
bool fb_decodes(std::string_view text, const workspace_lock::LastSeen* last_seen) {
  // A matching fingerprint spares a full decode on the usual save. The backup is checked with
  // null, since last_seen follows the primary only.
  if (last_seen) {
    if (auto seen = last_seen->get(); seen && *seen == workspace_lock::fingerprint(text)) return true;
  }
  auto decoded = workspace_codec::decode(text);
  // Text of a newer schema counts as a record too: it is intact, just not fully readable here.
  return decoded || std::holds_alternative<workspace_codec::NewerSchema>(decoded.error().kind);
}

// Whether a backup that is there gives no record: it could not be read, was
// not UTF-8 (no text) or does not decode.
bool fb_unusable(bool there, const std::optional<std::string>& text) {
  return there && (!text || !fb_decodes(*text, nullptr));
}

}  // namespace

// A missing backup is not unusable; one that is there but unreadable, not UTF-8 or undecodable is.
bool backup_unusable(const std::filesystem::path& backup) {
  auto read = workspace_lock::read_text(backup);
  auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome);
  return fb_unusable(!std::holds_alternative<workspace_lock::ReadText::Missing>(read.outcome),
                     text ? std::optional<std::string>(std::move(text->text)) : std::nullopt);
}

// Call it with the target's lock file held, because temporaries of the in-place rewrite are
// removed without asking whether their writer still runs. It is best effort: a folder that can't
// be opened or a failed unlink is passed over silently.
void remove_leftover_temporaries(const std::filesystem::path& target) {
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and unlinked after closedir, so the folder does not change while it
  // is being read.
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (fb_is_leftover(entry, name)) doomed.emplace_back(entry);
  }
  ::closedir(d);
  for (const auto& entry : doomed) ::unlink((dir / entry).c_str());
}

// Writes the primary or the backup. Callers pass last_seen only for the primary; passing it for
// the backup would make refresh compare against the wrong file.
store::Result<> write_file(const std::filesystem::path& path, std::string_view bytes,
                           workspace_lock::LastSeen* last_seen) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(store::Error{"workspace path has no parent dir", ""});
  if (auto made = kit::make_dirs(parent, 0777); !made) return std::unexpected(fb_io("create workspace dir", made.error()));
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // An existing file keeps its permission bits; a new one is the user's alone.
  auto written = exists ? ::store::rewrite_file(path, bytes) : ::store::write_atomic(parent, path, bytes);
  if (!written) {
    // The failing step is told from the prefix of the error's context, so this depends on the
    // wording used by the store's file functions.
    const bool renaming = written.error().context.starts_with("rename ");
    return std::unexpected(fb_io(renaming ? "rename workspace tmp into place" : "write workspace tmp", written.error()));
  }
  // Set only after the write succeeded; a failed write leaves the previous fingerprint valid.
  if (last_seen) last_seen->set(workspace_lock::fingerprint(bytes));
  return {};
}

// Keeps the text from before a schema change, once per version: found=0 gives
// "agents.v0.json.bak". A copy that already exists counts as success and is not touched, so the
// oldest one stays. The text goes to a temporary that is then linked to its final name, so the
// copy appears there complete or not at all.
store::Result<> write_compat_copy(const std::filesystem::path& workspace_path, std::string_view old_text,
                                  std::uint32_t found) {
  const auto parent = workspace_path.parent_path();
  if (parent.empty()) return {};
  const std::string target_name = "agents.v" + std::to_string(found) + ".json.bak";
  const auto target = parent / target_name;
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a name in use.
  if (::lstat(target.c_str(), &st) == 0) return {};

  const std::string prefix = "." + workspace_path.filename().string() + ".store-tmp-c" + fb_pid() + "-";
  std::filesystem::path temp;
  int fd = -1;
  // Only a name already taken leads to another attempt, at most 64 in all; other errors end it at
  // once. O_EXCL makes sure the file opened is a new one.
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = parent / (prefix + std::to_string(g_fb_link_counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(fb_io("write compat copy", kit::error_at(errno, "create", temp)));
  }
  if (fd < 0) return std::unexpected(store::Error{"write compat copy", "no free temporary name in " + parent.string()});
  kit::Fd owned(fd);
  auto done = kit::write_all(fd, old_text, temp);
  // Synced before it is linked, so that the final name does not refer to data that has yet to
  // reach the disk.
  if (done) done = kit::sync_fd(fd, temp);
  // Ownership is released first so that the descriptor is closed once, here, where a late write
  // error can still be seen.
  if (done && ::close(owned.release()) != 0) done = std::unexpected(kit::error_at(errno, "close", temp));
  if (!done) {
    ::unlink(temp.c_str());
    return std::unexpected(fb_io("write compat copy", done.error()));
  }
  // A link never replaces a file: a copy that appeared meanwhile stays as it is.
  const bool linked = ::link(temp.c_str(), target.c_str()) == 0;
  // Saved at once, since the unlink below may change errno.
  const int err = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    // Another writer made the copy between the lstat and the link; its copy does the same job.
    if (err == EEXIST) return {};
    return std::unexpected(fb_io("write compat copy", kit::error_at(err, "link", target)));
  }
  kit::sync_dir(parent);
  applog::info("workspace.compat", "migrated from=" + std::to_string(found) + " to=1 backup=" + target_name);
  return {};
}

// Renames the file to "<name>.corrupt-<seconds>", then tries "-1", "-2" and so on up to "-999"
// when names are taken, as with two in the same second. Afterwards nothing is left at path, so the
// next write_file creates a new file there. Returns the new location.
store::Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path) {
  const std::string base = path.filename().string() + ".corrupt-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int n = 0; n < 1000; ++n) {
    const auto dest = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    // RENAME_NOREPLACE checks for a free name and renames in one step, so a file set aside earlier
    // can't be overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      kit::sync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
      applog::warn("workspace.corrupt_kept", "path=" + enginelog::value(dest.string()));
      return dest;
    }
    if (errno != EEXIST) {
      return std::unexpected(fb_io("set aside corrupt workspace", kit::error_at(errno, "rename", path)));
    }
  }
  return std::unexpected(store::Error{"set aside corrupt workspace", "no free name beside " + path.string()});
}

// Logs and builds the error only; unlike the newer-schema refusal it does not touch the
// newer_schema cell or announce anything.
store::Error refuse_read_only_save(std::uint32_t found) {
  applog::warn("workspace.compat", "save_refused found=" + std::to_string(found) + " reason=readOnly");
  return store::Error{"workspaceReadOnly", ""};
}

// Takes no lock itself: the caller holds the lock file, as fb_load does. The refusals based on the
// stored files come before the first change on disk, so a save refused for one of them leaves both
// files as they were. Only a failure on the primary's side fails the save; trouble writing the
// backup is logged.
store::Result<> save_file(const store::FileBackend& backend, const Workspace& ws) {
  // Held since a load that read no record: the files may have been mended
  // since, but the in-memory workspace is not what they hold.
  if (const auto held = backend.shared ? backend.shared->unread() : std::nullopt) {
    applog::warn("workspace.save", "refused reason=unreadAtLoad held=" + *held);
    return std::unexpected(store::Error{"workspaceUnreadable", ""});
  }
  const auto& path = backend.workspace_path;
  std::optional<std::string> primary;
  bool primary_corrupt = false;
  {
    auto read = workspace_lock::read_text(path);
    if (auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome)) {
      primary = std::move(text->text);
    } else if (std::holds_alternative<workspace_lock::ReadText::InvalidUtf8>(read.outcome)) {
      // No text is kept, so its version counts as -1 and the file is set aside further down. A
      // read that failed is different: the content is unknown, so the save stops.
      primary_corrupt = true;
    } else if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
      applog::warn("workspace.save", "refused reason=unreadable kind=" + std::string(kit::kind_name(failed->error.kind)));
      return std::unexpected(store::Error{"workspaceUnreadable", ""});
    }
  }
  std::optional<std::string> backup;
  bool backup_there = false;
  if (backend.backup_path) {
    auto read = workspace_lock::read_text(*backend.backup_path);
    backup_there = !std::holds_alternative<workspace_lock::ReadText::Missing>(read.outcome);
    if (auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome)) backup = std::move(text->text);
  }
  // -1: no text, or no version could be read from it.
  auto version_of = [](const std::optional<std::string>& text) -> std::int64_t {
    if (!text) return -1;
    const auto v = workspace_codec::peek_schema_version(*text);
    return v ? static_cast<std::int64_t>(*v) : -1;
  };
  // peek_schema_version is asked instead of a full decode, so a version may be known even for text
  // that does not decode.
  const std::int64_t pv = version_of(primary);
  // A backup equal to the primary (the usual case) has its version.
  const std::int64_t bv = backup && primary && *backup == *primary ? pv : version_of(backup);
  constexpr std::int64_t kReadable = workspace_codec::kReadableSchema;

  // Either file alone can stop the save: with a missing primary (-1) and a backup above kReadable,
  // newer becomes the backup's version. If both are newer, the primary's is reported.
  std::int64_t newer = -1;
  if (pv > kReadable) {
    newer = pv;
  } else if (bv > kReadable) {
    newer = bv;
  }
  if (newer >= 0) {
    const auto found = static_cast<std::uint32_t>(newer);
    applog::warn("workspace.compat", "save_refused found=" + std::to_string(found) + " readable=" + std::to_string(kReadable));
    if (backend.newer_schema) {
      const auto previous = backend.newer_schema->exchange(found);
      // Announced only when the number changes, so repeated refused saves don't repeat the
      // message.
      if (previous != found && backend.announcer) backend.announcer->compat(found);
    }
    return std::unexpected(store::Error{"workspaceNewerSchema", ""});
  }
  // Being equal in either file refuses as well. Past this line both versions are below kReadable,
  // or -1 where none could be read.
  if (pv == kReadable || bv == kReadable) return std::unexpected(refuse_read_only_save(kReadable));

  // The user's text is never overwritten: a primary that is not UTF-8 or does
  // not decode is set aside first.
  if (primary && !primary_corrupt && !fb_decodes(*primary, backend.last_seen)) primary_corrupt = true;
  // Without a record in the primary the backup is the only copy: one that is
  // there but cannot be read or decoded is never replaced. (Decoded only
  // then: with a primary that decodes, every save would decode it again.)
  if ((!primary || primary_corrupt) && fb_unusable(backup_there, backup)) {
    applog::warn("workspace.save", "refused reason=backupUnreadable");
    return std::unexpected(store::Error{"workspaceUnreadable", ""});
  }
  if (primary_corrupt) {
    auto kept = set_aside_corrupt(path);
    if (!kept) return std::unexpected(kept.error());
    // With the text gone from primary, neither the compatibility copy nor the backup's catch-up
    // below can pick up the corrupt content.
    primary.reset();
  }

  // Must come before the primary is rewritten, which would destroy the only text of the old
  // version. If the copy fails, the save ends here.
  if (pv == 0 && primary) {
    if (auto copied = write_compat_copy(path, *primary, 0); !copied) return copied;
  }

  // Encoded before anything is written to either path, so a workspace that can't be encoded does
  // not truncate or replace a record.
  auto text = workspace_codec::encode(ws);
  if (!text) return std::unexpected(store::Error{text.error(), ""});

  // A backup left behind by an interrupted save first catches up with the
  // primary, so it is never more than one save behind.
  if (backend.backup_path && primary && backup != primary) {
    remove_leftover_temporaries(*backend.backup_path);
    if (auto written = write_file(*backend.backup_path, *primary, nullptr); !written) {
      applog::warn("failed to write workspace backup:", written.error().text());
    }
  }

  remove_leftover_temporaries(path);
  if (auto written = write_file(path, *text, backend.last_seen); !written) return written;

  // Only after the primary is written. A failure is just logged because the primary already holds
  // this save, and the catch-up step of the next save repairs the backup.
  if (backend.backup_path) {
    remove_leftover_temporaries(*backend.backup_path);
    if (auto written = write_file(*backend.backup_path, *text, nullptr); !written) {
      applog::warn("failed to write workspace backup:", written.error().text());
    }
  } else {
    applog::warn("cannot resolve workspace backup path:", backend.backup_path.error());
  }
  return {};
}

namespace {

Workspace fb_partial_or_empty(const workspace_codec::NewerSchema& newer) {
  return newer.partial ? *newer.partial : Workspace{};
}

// Reads both files without the lock and takes it only when the primary has to be rewritten. It
// must also work without an AppState, so it resolves the paths itself instead of calling for_app.
// It reports what a save would refuse but sets no hold; that is left to load.
store::Result<LoadOutcome> fb_load(const store::AppHandle& app) {
  auto dir = kit::app_private_dir_path(app.dirs(), store::kAppPrivateName);
  if (!dir) return std::unexpected(store::Error{"resolve workspace path", dir.error().describe()});
  auto made = kit::app_private_dir(app.dirs(), store::kAppPrivateName);
  if (!made) return std::unexpected(store::fb_dir_error(made.error()));
  const auto path = *made / std::string(store::kWorkspaceFileName);
  const auto backup_at = store::backup_path();

  std::optional<std::string> primary;
  bool primary_invalid = false;
  bool primary_failed = false;
  {
    auto read = workspace_lock::read_text(path);
    if (auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome)) {
      primary = std::move(text->text);
    } else if (std::holds_alternative<workspace_lock::ReadText::InvalidUtf8>(read.outcome)) {
      primary_invalid = true;
    } else if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
      primary_failed = true;
      applog::warn("workspace", "file at " + path.string() + " is unreadable (" +
                                    std::string(kit::kind_name(kit::full_kind(failed->error))) +
                                    ") \xE2\x80\x94 trying backup");
    }
  }
  std::optional<std::string> backup;
  // Stays true when the backup path can't be resolved, so that case is treated like having no
  // backup.
  bool backup_missing = true;
  if (backup_at) {
    auto read = workspace_lock::read_text(*backup_at);
    backup_missing = std::holds_alternative<workspace_lock::ReadText::Missing>(read.outcome);
    if (auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome)) {
      backup = std::move(text->text);
    } else if (std::holds_alternative<workspace_lock::ReadText::InvalidUtf8>(read.outcome)) {
      applog::warn("workspace", "backup at " + backup_at->string() + " is corrupt");
    } else if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
      applog::warn("workspace", "backup at " + backup_at->string() + " is unreadable (" +
                                    std::string(kit::kind_name(kit::full_kind(failed->error))) + ")");
    }
  }

  LoadOutcome out;
  // True once the primary gave an answer, and a newer schema is one: its partial record is used
  // and the backup is not decoded.
  bool done = false;
  if (primary) {
    auto decoded = workspace_codec::decode(*primary);
    if (decoded) {
      out.workspace = std::move(*decoded);
      done = true;
    } else if (auto* newer = std::get_if<workspace_codec::NewerSchema>(&decoded.error().kind)) {
      out.workspace = fb_partial_or_empty(*newer);
      out.newer_schema = newer->found;
      done = true;
    } else {
      applog::warn("workspace", "file at " + path.string() + " is corrupt \xE2\x80\x94 trying backup");
    }
  } else if (primary_invalid) {
    applog::warn("workspace", "file at " + path.string() + " is corrupt \xE2\x80\x94 trying backup");
  }

  // Kept apart from done, because a workspace that came by way of the backup must not be reported
  // as whole.
  bool recovered = false;
  if (!done && backup) {
    auto decoded = workspace_codec::decode(*backup);
    if (decoded) {
      recovered = true;
      // Recovery: the backup's record, and the primary rewritten from it
      // under the lock file unless another process wrote one meanwhile.
      out.workspace = std::move(*decoded);
      applog::warn("primary", "workspace at " + path.string() + " missing/unreadable; recovered " +
                                  std::to_string(out.workspace.projects.size()) +
                                  " project(s) from backup \xE2\x80\x94 rewriting primary");
      auto lock = workspace_lock::LockedFile::acquire(workspace_lock::lock_path_for(path));
      // Without the lock only the rewrite is skipped; the recovered workspace is still returned.
      if (!lock) {
        const auto kind = lock.error().kind;
        applog::warn("workspace.recover",
                     "skipped=no_lock kind=" + std::string(kind ? kit::kind_name(*kind) : std::string_view("unknown")));
      } else {
        bool peer = false;
        // Read again because the first read was made without the lock and another process may have
        // written the file since. A record found now, even one of a newer schema, replaces the
        // backup's. Text that still gives no record leads to save_file, which sets it aside.
        auto again = workspace_lock::read_text(path);
        if (auto* text = std::get_if<workspace_lock::ReadText::Text>(&again.outcome)) {
          auto theirs = workspace_codec::decode(text->text);
          if (theirs) {
            applog::info("workspace.recover", "skipped=peer_newer");
            out.workspace = std::move(*theirs);
            peer = true;
          } else if (auto* newer = std::get_if<workspace_codec::NewerSchema>(&theirs.error().kind)) {
            applog::info("workspace.recover", "skipped=peer_newer");
            out.workspace = fb_partial_or_empty(*newer);
            out.newer_schema = newer->found;
            peer = true;
          }
        }
        if (!peer) {
          store::AppState* state = app.state();
          // Stands in for the shared cell when there is no AppState; it lives just long enough for
          // the save_file call below.
          std::atomic<std::uint32_t> own_cell{0};
          store::FileBackend fb;
          fb.backup_path = backup_at;
          fb.workspace_path = path;
          fb.workspace = state ? &state->workspace : nullptr;
          fb.newer_schema = state ? &state->newer_schema : &own_cell;
          fb.last_seen = state ? state->last_seen : &workspace_lock::process_last_seen();
          fb.announcer = app.announcer();
          // Runs before the permission modes are decayed further down, so the file gets the record
          // as the backup held it. A failure does not fail the load.
          if (auto saved = save_file(fb, out.workspace); !saved) {
            applog::warn("failed to rewrite primary workspace after recovery:", saved.error().text());
          }
        }
      }
    } else if (auto* newer = std::get_if<workspace_codec::NewerSchema>(&decoded.error().kind)) {
      // done and recovered both stay false here; the nonzero newer_schema is what keeps
      // unreadable, whole and refusal from being set below.
      out.workspace = Workspace{};
      out.newer_schema = newer->found;
    } else {
      applog::warn("workspace", "backup at " + backup_at->string() + " is corrupt");
    }
  }

  // A read that failed (a folder at the path, EIO, a permission mishap) is
  // never taken as no file, whatever the backup gave; nor is a backup that is
  // there but gave no record, when it is the only copy.
  const bool none_stored = !primary && !primary_invalid && !primary_failed && backup_missing;
  // Two examples. Primary failed, backup recovered: still unreadable, because the primary's
  // content is unknown. Primary corrupt, no backup: none_stored is false since text was found, so
  // this is unreadable as well, yet refusal stays empty.
  out.unreadable = out.newer_schema == 0 && (primary_failed || (!done && !recovered && !none_stored));
  // Nothing stored at all also counts as whole: an empty workspace is then the true state.
  out.whole = out.newer_schema == 0 && !recovered && (done || none_stored);
  // What a save would refuse of the files as found. (A corrupt primary with
  // no backup is not refused: its text is set aside, never written over.)
  if (out.newer_schema == 0 && primary_failed) {
    out.refusal = store::kWorkspaceUnreadable;
  } else if (out.newer_schema == 0 && !done && !recovered && !backup_missing) {
    out.refusal = store::kBackupUnreadable;
  }
  if (out.newer_schema != 0) {
    applog::warn("workspace.compat", "state=newerSchema found=" + std::to_string(out.newer_schema) +
                                         " readable=" + std::to_string(workspace_codec::kReadableSchema));
  }
  const store::AppState* decay_state = app.state();
  // Changes the returned workspace only, nothing on disk. Without an AppState there is no mode to
  // decay to, and the count is 0.
  if (const auto decayed = decay_state ? decay_permission_modes(out.workspace, decay_state->mode_after_restart) : 0;
      decayed != 0) {
    applog::info("workspace.bypass_decayed", "agents=" + std::to_string(decayed));
  }
  // Only for the log: a workspace that can't be turned into a value is still returned.
  if (auto value = out.workspace.to_value()) {
    if (const auto preserved = workspace_codec::count_preserved(*value); preserved != 0) {
      applog::info("workspace.compat", "preserved_values=" + std::to_string(preserved));
    }
  }
  return out;
}

}  // namespace

// Adds the hold to fb_load's result: save_file finds it through FileBackend::shared and refuses
// each save while it lasts, so the empty workspace of a failed load can't replace the stored one.
// refresh asks for its release once it has adopted a text.
store::Result<LoadOutcome> load(const store::AppHandle& app) {
  auto out = fb_load(app);
  if (out && !out->refusal.empty()) {
    if (store::AppState* state = app.state()) {
      applog::warn("workspace.unread", "held=" + std::string(out->refusal) + " saves=refused");
      state->store.hold_unread(std::string(out->refusal));
    }
  }
  return out;
}

// Sets no hold, so later saves are unaffected. It is not purely a read, though: recovery from the
// backup can rewrite the primary here too.
store::Result<LoadOutcome> load_copy(const store::AppHandle& app) { return fb_load(app); }

}  // namespace workspace
