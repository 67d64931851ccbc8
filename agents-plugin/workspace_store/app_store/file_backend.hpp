// The file backend: the user's workspace in agents.json (the app-private
// directory "agents" of the data directory), with a second copy
// workspace-backup.json in ~/.vantory. The start-up load recovers a missing or
// broken primary from the backup, the save refuses to overwrite a file of a
// newer build, keeps one copy of an older file, and writes both files durably.
//
// Every write goes through a new temporary file (created exclusively, synced,
// renamed over the target, directory synced); the next save removes
// leftover temporaries. A primary whose bytes are not UTF-8 or do not decode
// is first set aside as "agents.json.corrupt-<seconds>" ("-1", "-2", ... when
// taken), never overwritten. Everything here blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"

namespace store {

using Error = workspace_lock::Error;
template <class T = void>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kWorkspaceFileName = "agents.json";
inline constexpr std::string_view kBackupFileName = "workspace-backup.json";
inline constexpr std::string_view kAppPrivateName = "agents";

// The file backend; copied into every file handle and guard. The references
// point into the plug-in's state, which outlives every copy.
struct FileBackend {
  std::expected<std::filesystem::path, std::string> backup_path;  // or why it is unknown
  std::filesystem::path workspace_path;                          // .../apps/agents/agents.json
  WorkspaceCell* workspace = nullptr;                            // the in-memory workspace
  std::atomic<std::uint32_t>* newer_schema = nullptr;           // the newer-schema cell
  workspace_lock::LastSeen* last_seen = nullptr;                 // the last-seen fingerprint
  std::shared_ptr<workspace_lock::Announce> announcer;           // none: nothing is announced
  const workspace::ModeAfterRestart* mode_after_restart = nullptr;  // the state's decay rule; none: no decay
  StoreShared* shared = nullptr;  // holds the load's save refusal; none: saves are judged from the files alone

  // Resolves and creates the app-private directory "agents" ("resolve
  // workspace path", "create app private dir") and the backup path.
  static Result<FileBackend> for_app(const AppHandle& app, AppState& state);

  enum class Refresh { refreshed, skipped, failed };
  // Brings `memory` (the held in-memory record) up to the file's content:
  // missing, not UTF-8, unparseable or newer files keep it (skipped); another
  // read error is `failed`. Announces a content this process did not write.
  // A content taken up is a stored record: the load's held save refusal
  // goes (StoreShared::took_up_stored), and the window is told.
  Refresh refresh(workspace::Workspace& memory) const;

  std::filesystem::path lock_path() const;
};

// The text the refresh and the reload decode in place of the workspace file's
// own (process-wide). The engine side installs its read-only view
// substitution here; until then, or with null, the text is decoded as read.
using TextSubstitute = std::string (*)(std::string);
void set_text_substitute(TextSubstitute substitute);
std::string substitute_text(std::string text);

// The backup's place: <home product dir>/workspace-backup.json.
std::expected<std::filesystem::path, std::string> backup_path();

}  // namespace store

namespace workspace {

// The save: refusals ("workspaceUnreadable", "workspaceNewerSchema",
// "workspaceReadOnly"; "workspaceUnreadable" also while the backend's state
// holds the load's refusal, whatever the files hold now, and when the
// primary gives no record and the backup, then the only copy, is there but
// cannot be read or decoded), the compatibility copy of a version-0 file, the
// setting aside of a corrupt primary, the durable write of agents.json, then
// of the backup (a backup failure is only logged). The caller holds the lock
// file and the in-memory workspace mutex.
store::Result<> save_file(const store::FileBackend& backend, const Workspace& ws);

// The refusal of a save over a stored file whose schema version `found` this
// build reads but must not write: logs "workspace.compat save_refused
// found=<found> reason=readOnly" and gives the error "workspaceReadOnly".
store::Error refuse_read_only_save(std::uint32_t found);

// Durable write of `bytes` to `path` (mode 0600 when new, else the old
// file's bits), then the last-seen fingerprint (when given) is set to them.
// Errors: "workspace path has no parent dir", "create workspace dir",
// "write workspace tmp".
store::Result<> write_file(const std::filesystem::path& path, std::string_view bytes,
                           workspace_lock::LastSeen* last_seen);

// Keeps the old text as "agents.v<found>.json.bak" beside `workspace_path`,
// linked into place from a synced temporary, so an existing copy is never
// replaced (then nothing is done). Logs "workspace.compat migrated ...".
store::Result<> write_compat_copy(const std::filesystem::path& workspace_path, std::string_view old_text,
                                  std::uint32_t found);

// Renames `path` to "<name>.corrupt-<seconds>" beside it (then "-1", "-2",
// ...), never over an existing file and never by any other means than an
// exclusive rename. Gives the new path.
store::Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path);

// Whether the backup at `backup` is there but cannot be read, is not UTF-8 or
// does not decode (a newer schema's text counts as decoded). While agents.json
// is missing it is the only copy: the workspace is then unreadable.
bool backup_unusable(const std::filesystem::path& backup);

// Removes the temporaries that interrupted writes of `target` left beside it.
void remove_leftover_temporaries(const std::filesystem::path& target);

struct LoadOutcome {
  Workspace workspace;
  std::uint32_t newer_schema = 0;  // 0: ok; else the newer version found
  // The file was there but could not be read (nor decoded, when its backup
  // could not stand in), or it is missing and its backup is there but could
  // not be read or decoded: the workspace given is not the stored one.
  bool unreadable = false;
  // Read whole from the file itself, or neither it nor its backup exists:
  // every agent stored is listed. Not so after a recovery from the backup or
  // a peer's rewrite, which may miss agents added since.
  bool whole = false;
  // The refusal every save gives until a stored record is read
  // (store::kWorkspaceUnreadable: agents.json could not be read;
  // store::kBackupUnreadable: it gave no record and its backup, there, gave
  // none either); empty when the files as found may be saved over.
  std::string_view refusal;
};

// The start-up load: primary, else backup with a rewrite of the primary
// under the lock file, else an empty workspace. `state` gives the
// newer-schema cell, the last-seen cell and the announcer of a recovery's
// save; without one a private cell is used. With a state, the outcome's
// refusal is held there (StoreShared::hold_unread): what the files hold
// later is never saved over an empty stand-in for a record not read.
store::Result<LoadOutcome> load(const store::AppHandle& app);

// The same load for a copy that does not become the in-memory workspace
// (store::reload_workspace's): holds no refusal.
store::Result<LoadOutcome> load_copy(const store::AppHandle& app);

}  // namespace workspace
