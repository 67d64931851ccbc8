/*
 * Keeps one UiState record in a JSON file and changes it by read, patch and write under a lock
 * file. Loading and patching both go through us_read, which sorts what it finds into a record, no
 * file or two kinds of unreadable content. A load turns whatever is not a record into the default
 * state, while us_patch_locked first moves unreadable content aside and stops before writing if
 * that move fails. apply_patch works on the record in memory alone. After a successful write, the
 * fingerprint of the written bytes goes into the process-wide cell behind last_write.
 */
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/lazy/values.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/store_core/file.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace ui_state {
namespace {

namespace fs = std::filesystem;

// Path bytes need not be UTF-8, so text for messages gets U+FFFD in place of invalid bytes. Calls
// on the file system must use the path itself, since this form may name another file.
std::string us_path_text(const fs::path& p) { return kit::lossy_utf8(p.native()); }
std::string us_field(const fs::path& p) { return enginelog::value(us_path_text(p)); }

Error us_error(std::string message, std::string cause = {}) { return Error{std::move(message), std::move(cause)}; }
Error us_io_error(std::string message, const kit::IoError& io) { return us_error(std::move(message), kit::describe(io)); }
Error us_dir_error(const kit::DirError& e) {
  return us_error(e.message, e.cause ? kit::describe(*e.cause) : std::string());
}

// What reading the file gave.
struct UsRead {
  // These outcomes let a patch go on. A file that exists but cannot be read at all is an Error of
  // us_read instead, so a permission or I/O failure never leads to quarantine or to a fresh file.
  enum class Kind { state, missing, unparseable, not_utf8 };
  Kind kind = Kind::missing;
  UiState state;        // Kind::state: the record (a newer file's read-only stand-in included)
  std::string message;  // Kind::not_utf8: the error text
};

std::expected<UsRead, Error> us_read(const fs::path& path) {
  auto bytes = kit::read_regular_file(path);
  if (!bytes) {
    // Only ENOENT means there is no file yet; treating another errno this way would let a patch
    // write a default record over existing drafts.
    if (bytes.error() == ENOENT) return UsRead{UsRead::Kind::missing, {}, {}};
    return std::unexpected(us_io_error(fmt::format("ui-state file is unreadable: {}", us_path_text(path)),
                                       kit::from_errno(bytes.error())));
  }
  auto state = read_file_bytes(*bytes, path);
  if (!state) {
    if (state.error().kind == ReadError::Kind::not_utf8)
      return UsRead{UsRead::Kind::not_utf8, {}, std::move(state.error().message)};
    applog::warn("ui_state.unparseable",
                 fmt::format("path={} err={}", us_field(path), enginelog::value(state.error().message)));
    // The message stays empty because the parse error has just been logged; callers need only the
    // kind.
    return UsRead{UsRead::Kind::unparseable, {}, {}};
  }
  if (state->newer_schema()) lazy::warn_newer_ui_state(state->schema_version, kSchemaVersion);
  return UsRead{UsRead::Kind::state, std::move(*state), {}};
}

std::uint64_t us_now_seconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 gives negative seconds, which the cast would turn into a huge number,
  // so they count as 0.
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

// Moves the state file aside under the first free quarantine name; never over
// an existing file (the rename itself refuses to replace one).
std::expected<void, Error> us_quarantine(const fs::path& path) {
  // Read once, so that all tries share one stamp: with 1700000000 the suffixes run
  // .corrupt-1700000000, .corrupt-1700000000-1 and so on up to -999.
  const std::uint64_t seconds = us_now_seconds();
  for (int n = 0; n < kQuarantineNames; ++n) {
    fs::path candidate = path;
    // += extends the file name itself, whereas / would name an entry below it; the candidate
    // therefore stays in the same folder, where a rename works.
    candidate += n == 0 ? fmt::format(".corrupt-{}", seconds) : fmt::format(".corrupt-{}-{}", seconds, n);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno != ENOENT)
      return std::unexpected(
          us_io_error(fmt::format("probe quarantine {}", us_path_text(candidate)), kit::from_errno(errno)));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
      // The name was free at the probe but got taken before the rename; the next number is tried.
      if (errno == EEXIST) continue;
      return std::unexpected(us_io_error(
          fmt::format("quarantine unparseable {} to {}", us_path_text(path), us_path_text(candidate)),
          kit::from_errno(errno)));
    }
    applog::warn("ui_state.quarantined", fmt::format("path={} to={}", us_field(path), us_field(candidate)));
    return {};
  }
  // The state file is still in its place here, and the caller gives up without writing.
  return std::unexpected(
      us_error(fmt::format("quarantine unparseable {}: {} names taken", us_path_text(path), kQuarantineNames)));
}

bool us_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Temporary files that writers of the state file left behind when they were
// killed mid-write: this module's own (".ui-state.json.store-tmp-<pid>-<n>")
// and those of older builds ("ui-state.tmp<pid>"). Called under the lock, so
// no live writer owns one.
void us_remove_leftovers(const fs::path& dir) {
  // Cleaning is best effort: a folder that cannot be opened or a file that cannot be removed does
  // not fail the patch.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string own_prefix = "." + std::string(kStateFileName) + ".store-tmp-";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const bool own = name.starts_with(own_prefix);
    // 12 is the length of "ui-state.tmp". The prefix test must come first, because substr throws
    // on a shorter name; a bare "ui-state.tmp" is kept, since us_all_digits refuses the empty
    // rest.
    const bool old = name.starts_with("ui-state.tmp") && us_all_digits(name.substr(12));
    if (!own && !old) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      applog::info("ui_state.leftover_removed", fmt::format("path={}", us_field(dir / name)));
    }
  }
  ::closedir(d);
}

// The durable write: a new file gets mode 0600, an existing one keeps its bits.
kit::IoResult<> us_write(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  // After a quarantine the name is free again, so that write takes the path for a new file.
  if (::lstat(path.c_str(), &st) == 0) return store::rewrite_file(path, bytes);
  return store::write_atomic(path.parent_path(), path, bytes);
}

std::expected<UiState, Error> us_patch_locked(const fs::path& dir, const fs::path& path, const Patch& change) {
  // The lock object lives until the function returns and so spans the read, the write and the
  // fingerprint. Reading before acquiring it could lose a patch made in between.
  auto lock = workspace_lock::LockedFile::acquire(dir / kLockFileName);
  if (!lock) return std::unexpected(us_error("acquire ui-state lock", lock.error().text()));

  auto read = us_read(path);
  if (!read) return std::unexpected(std::move(read).error());
  UiState state;
  switch (read->kind) {
    case UsRead::Kind::state:
      // Leaves before the patch is applied and before the version is reset below, which would
      // otherwise replace the newer file with an almost empty record.
      if (read->state.newer_schema()) return std::move(read->state);
      state = std::move(read->state);
      break;
    case UsRead::Kind::missing:
      break;
    case UsRead::Kind::not_utf8:
    case UsRead::Kind::unparseable:
      if (auto moved = us_quarantine(path); !moved) return std::unexpected(std::move(moved).error());
      break;
  }

  apply_patch(state, change);
  // A file without a version reads as 0, so its first patch raises it to the current version.
  state.schema_version = kSchemaVersion;
  // The file written is one this build reads: nothing marks it read-only.
  state.read_only = false;

  if (auto made = kit::make_dirs(dir, kit::kNewDirMode); !made)
    return std::unexpected(us_io_error("create ui-state dir", made.error()));
  const std::string bytes = state.to_json();
  us_remove_leftovers(dir);
  if (auto written = us_write(path, bytes); !written)
    return std::unexpected(us_io_error(fmt::format("write {}", us_path_text(path)), written.error()));
  // Set only once the write has succeeded, from the same bytes; a failed write leaves the earlier
  // fingerprint standing.
  last_write().set(workspace_lock::fingerprint(bytes));
  return state;
}

}  // namespace

// The limit is tested in bytes but applied in characters, so the result may be longer than limit
// bytes. With limit 3, four two-byte letters (8 bytes) are cut to three (6 bytes), while two of
// them (4 bytes) pass the test yet come back whole.
std::string cut_to_characters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < limit && at < text.size(); ++chars) {
    std::size_t maximal = 1;
    const std::size_t len = kit::utf8_sequence(text.substr(at), maximal);
    // A length of 0 marks an invalid sequence; stepping one byte keeps the loop moving.
    at += len != 0 ? len : 1;
  }
  return std::string(text.substr(0, at));
}

// The order of the loops matters: ties are checked against the drafts as this patch leaves them,
// and sent messages against the ties as this patch leaves them.
void apply_patch(UiState& state, const Patch& patch) {
  // A draft, its tie and its count go together. Text typed apart and the remembered dropped sends
  // are not touched.
  const auto no_draft = [&state](const std::string& agent) {
    state.composer_drafts.erase(agent);
    state.draft_sends.erase(agent);
    state.drafts_seen.erase(agent);
  };
  if (patch.active_agent_id) state.active_agent_id = *patch.active_agent_id;
  for (const auto& [agent, draft] : patch.composer_drafts) {
    // the page's draft ends a hold: what was typed apart is in it (or was sent)
    if (!patch.typed_drafts.contains(agent)) state.typed_drafts.erase(agent);
    if (!draft || draft->empty()) {
      no_draft(agent);
      continue;
    }
    state.composer_drafts[agent] = cut_to_characters(*draft, kComposerDraftLimit);
    const auto seen = patch.drafts_seen.find(agent);
    if (seen != patch.drafts_seen.end()) state.drafts_seen[agent] = seen->second;
    else state.drafts_seen.erase(agent);
    if (!patch.draft_sends.contains(agent)) state.draft_sends.erase(agent);
  }
  for (const auto& [agent, typed] : patch.typed_drafts) {
    if (!typed || typed->empty()) state.typed_drafts.erase(agent);
    else state.typed_drafts[agent] = cut_to_characters(*typed, kComposerDraftLimit);
  }
  for (const auto& [agent, message] : patch.draft_sends) {
    const auto dropped = state.sends_dropped.find(agent);
    // Example: m1 is reported sent while the draft has no tie, so sends_dropped holds m1. A later
    // patch that sets the draft and ties it to m1 is late, and the draft goes again. This must be
    // worked out before the entry is erased below.
    const bool late = message && dropped != state.sends_dropped.end() && dropped->second == *message;
    // the page's ties come in order: after this one no earlier one can
    if (dropped != state.sends_dropped.end()) state.sends_dropped.erase(dropped);
    if (late) {
      // the draft of a message already sent: its send dropped it
      no_draft(agent);
    } else if (message && !message->empty() && state.composer_drafts.contains(agent)) {
      state.draft_sends[agent] = *message;
    } else {
      state.draft_sends.erase(agent);
    }
  }
  for (const auto& [agent, sent] : patch.sent) {
    const auto draft = state.composer_drafts.find(agent);
    const auto tie = state.draft_sends.find(agent);
    const bool tied = tie != state.draft_sends.end();
    // A tie outranks the text: a draft tied to m2 stays when m1 is sent, even if it equals the
    // found text. Without a tie, only an exact match with the found text removes it.
    const bool went = tied ? tie->second == sent.message_id
                           : draft != state.composer_drafts.end() && sent.found && draft->second == *sent.found;
    // the page's write tying the draft to this message may be still to come
    if (!sent.message_id.empty() && !(tied && tie->second == sent.message_id))
      state.sends_dropped[agent] = sent.message_id;
    // Comes last because no_draft erases the entries that draft and tie point to.
    if (went) no_draft(agent);
  }
  for (const auto& [agent, drafts] : patch.saved_drafts) {
    if (!drafts || drafts->empty()) {
      state.saved_drafts.erase(agent);
      continue;
    }
    // Lists hold the newest entry last: of 25 drafts first is 5, so entries 5 to 24 are kept in
    // their order.
    const std::size_t first = drafts->size() > kSavedDraftsKept ? drafts->size() - kSavedDraftsKept : 0;
    std::vector<std::string> kept;
    kept.reserve(drafts->size() - first);
    for (std::size_t i = first; i < drafts->size(); ++i) kept.push_back(cut_to_characters((*drafts)[i], kSavedDraftLimit));
    state.saved_drafts[agent] = std::move(kept);
  }
}

std::expected<fs::path, Error> state_path(const kit::AppHandle& app) {
  auto dir = kit::app_private_dir_path(app, kAppPrivateName);
  if (!dir) return std::unexpected(us_dir_error(dir.error()));
  return *dir / kStateFileName;
}

UiState load(const kit::AppHandle& app) {
  auto dir = kit::app_private_dir(app, kAppPrivateName);
  if (!dir) return UiState{};
  return load_in(*dir);
}

UiState load_in(const fs::path& dir) {
  const fs::path path = dir / kStateFileName;
  // No lock is needed, since writers rename a finished file into place and a reader gets either
  // the old content or the new.
  auto read = us_read(path);
  if (!read) {
    applog::warn("ui_state.load_failed",
                 fmt::format("path={} err={}", us_field(path), enginelog::value(read.error().text())));
    return UiState{};
  }
  switch (read->kind) {
    case UsRead::Kind::state:
      return std::move(read->state);
    // Logged here because us_read hands this text back unlogged; the unparseable case below has
    // already been logged there.
    case UsRead::Kind::not_utf8:
      applog::warn("ui_state.load_failed", fmt::format("path={} err={}", us_field(path), enginelog::value(read->message)));
      return UiState{};
    case UsRead::Kind::missing:
    case UsRead::Kind::unparseable:
      break;
  }
  return UiState{};
}

std::expected<UiState, Error> patch(const kit::AppHandle& app, const Patch& change) {
  auto dir = kit::app_private_dir(app, kAppPrivateName);
  if (!dir) return std::unexpected(us_dir_error(dir.error()));
  return patch_in(*dir, change);
}

std::expected<UiState, Error> patch_in(const fs::path& dir, const Patch& change) {
  const fs::path path = dir / kStateFileName;
  auto result = us_patch_locked(dir, path, change);
  if (!result) {
    applog::warn("ui_state.patch_failed",
                 fmt::format("path={} err={}", us_field(path), enginelog::value(result.error().text())));
  }
  return result;
}

// One cell serves the whole process, whichever folder patch_in was given.
workspace_lock::LastSeen& last_write() {
  // Never destroyed: a write may still finish while the program exits.
  static auto& cell = *new workspace_lock::LastSeen;
  return cell;
}

}  // namespace ui_state
