// Where task attachment files may live, the check every path from the page
// goes through before it is trusted, and the deletion of attachment files
// inside those folders.
//
// The roots are resolved afresh on every call and never created. Only direct
// children of a root pass the check, and a path is never trusted as written:
// what the check accepts is the file under the root's canonical form. Every
// operation touches the file system; call them from plain threads or the
// blocking pool.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/dirs.hpp"

namespace attachments {

// "task-attachments": the folder name inside each data directory.
inline constexpr std::string_view kAttachmentsDirName = "task-attachments";

struct AttachmentRoots {
  // task-attachments in the data directory every install shares; new images go here.
  std::filesystem::path primary;
  // task-attachments in each install's own data directory (this install's
  // first), leaving out one equal to `primary`.
  std::vector<std::filesystem::path> legacy;
};

// The roots of `app`; fails with "resolve app config dir", "resolve app data
// dir" or "cannot resolve the shared attachments dir" (the cause, when there
// is one, travels with it: DirError::describe gives "<message>: <cause>").
kit::DirResult<AttachmentRoots> attachment_roots(const kit::AppHandle& app);

// The verdict of the path check.
struct Accepted {
  std::filesystem::path resolved;  // the matching root (canonical when it resolves) joined with the file name
};
// Well formed, directly inside a root, but nothing there.
struct Missing {};
struct Refused {
  std::string_view reason;  // "outsideRoot", "symlink" or "notAFile", as the logs print it
};
using PathVerdict = std::variant<Accepted, Missing, Refused>;

// Checks `path`: absolute, no ".." component, a last component that is a
// plain name not starting with ".", whose folder is a root (as written, or
// both canonical forms equal), then what lies there without following a
// final link: a regular file is Accepted, nothing is Missing, a link is
// "symlink", anything else (or an error) "notAFile". Never fails.
PathVerdict check_attachment_path(const AttachmentRoots& roots, std::string_view path);

// Deletes each path that the check accepts, in order. A refusal logs
// "[vantory] WARN attachments.delete_refused reason=<reason>"; a missing file
// is nothing to do; a deletion failure other than NotFound logs
// "[vantory] WARN attachments.delete_failed kind=<kind>". Nothing stops the loop.
void delete_within_roots(const AttachmentRoots& roots, std::span<const std::string> paths);

// The attachment files of tasks that went away: nothing for an empty list
// (the roots are not even resolved); roots that cannot be resolved log
// "[vantory] WARN attachments.delete_skipped reason=rootsUnresolved count=<n>
// err=<error>" and delete nothing; otherwise delete_within_roots.
void delete_task_attachments(const kit::AppHandle& app, std::span<const std::string> paths);

}  // namespace attachments
