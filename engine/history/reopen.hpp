// Reopening a past Claude Code session in another working directory: the
// session's newest transcript anywhere under the projects root is copied into
// the project directory Claude Code uses for the target cwd, with the old cwd
// rewritten to the target, and so is the session's sidecar directory.
//
// Nothing is ever overwritten: files are placed by hard link or exclusive
// creation, an existing target with other content is refused, and a failed
// preparation removes every file and directory it created. Directories it
// creates are 0700, files 0600 (the transcript then takes the source's bits).
// Every function blocks; the server runs them on the blocking pool. Several
// preparations may run at once, for the same session too.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/index.hpp"
#include "engine/path_rewrite/path_rewrite.hpp"
#include "kit/io_error.hpp"

namespace history {

// The failure codes of a preparation, as the reply names them.
inline constexpr std::string_view kBadRequest = "badRequest";
inline constexpr std::string_view kHistoryNotFound = "historyNotFound";
inline constexpr std::string_view kHistoryIo = "historyIo";
inline constexpr std::string_view kHistoryTargetExists = "historyTargetExists";

// Where a preparation reads and writes.
struct ReopenPlaces {
  std::filesystem::path projects_root;  // Claude Code's projects root
  std::filesystem::path scratch_dir;    // the history directory's `tmp`
};

// What a preparation made, in creation order: undone when it fails.
struct CreatedPaths {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
};

// The scratch files of one preparation, removed when it ends.
struct ScratchContext {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
};

// Success carries the session's last recorded git branch (if any); failure
// one of the codes above.
using ReopenResult = std::expected<std::optional<std::string>, std::string_view>;

// Makes the session's transcript (and sidecar) available to Claude Code in
// `target_cwd`: written under the CLI's name of the target's canonical path
// (the literal path when it does not exist). A repeat for the same target
// succeeds without writing; a target transcript with other content gives
// "historyTargetExists"; any failed write "historyIo" with nothing new left.
ReopenResult prepare_reopen(const ReopenPlaces& places, std::string_view session_id, std::string_view target_cwd);

// The same with the places of the engine's history index.
inline ReopenResult prepare_reopen(const HistoryIndex& index, std::string_view session_id,
                                   std::string_view target_cwd) {
  return prepare_reopen(ReopenPlaces{index.projects_root(), index.scratch_dir()}, session_id, target_cwd);
}

// The first non-empty string "cwd" and the last non-empty string "gitBranch"
// of a transcript's JSON object lines (the source scan of a preparation).
struct ReopenSource {
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
};
void reopen_line_scan(std::string_view line, ReopenSource& source);

// Whether two files have the same bytes.
kit::IoResult<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

enum class Placed { Placed, AlreadyExists };
// Puts a finished scratch file at `destination` by hard link, else by
// exclusive creation and copy (synced); never replaces what is there.
kit::IoResult<Placed> place_new_file(const std::filesystem::path& scratch, const std::filesystem::path& destination,
                                     CreatedPaths& record);

// Copies a sidecar tree, each regular file rewritten by path_rewrite::rewrite_file;
// levels deeper than 8 and anything but regular files and directories (links
// above all) are left out; files already at the destination are kept.
kit::IoResult<> copy_sidecar_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const path_rewrite::Rules& rules, ScratchContext& scratch, CreatedPaths& record,
                                 int depth);

// Creates `dir` and its missing ancestors with `mode`, recording the created
// ones (outermost first); records nothing on failure.
kit::IoResult<> missing_ancestors(CreatedPaths& record, const std::filesystem::path& dir, unsigned mode = 0700);

// Removes the recorded files, then directories, newest first; never fails.
void rollback_created(const CreatedPaths& record);

// A new empty scratch file "reopen-<pid>-<ns>-<n>" (0600) in the scratch
// directory (created 0700), appended to the context's list.
kit::IoResult<std::filesystem::path> reopen_scratch_name(ScratchContext& scratch);

}  // namespace history
