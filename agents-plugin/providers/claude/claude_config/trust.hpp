// Claude Code's trust of a folder: `hasTrustDialogAccepted` under the
// folder's entry of `projects` in the user's ~/.claude.json, so that Claude
// Code started there asks no first-run question. The edit is one locked
// read-change-write of the file (its settings lock, an atomic write); the
// rest of the file stays as it was, in its order.
//
// Blocks its thread (a file lock, a write): plain threads or the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace claude_config {

// A failed trust: what was being done ("locking <file>", "reading <file>",
// "updating trust in <file>", "publishing <file>") and why.
struct TrustError {
  std::string context;
  std::string cause;
  // "<context>: <cause>".
  std::string text() const { return context + ": " + cause; }
};

// Marks `folder` trusted in $HOME/.claude.json (also when CLAUDE_CONFIG_DIR
// is set). Does nothing when the folder's path is not valid UTF-8 or HOME is
// unset or empty, and writes nothing when the folder is trusted already or
// the document has another shape than expected (no object, `projects` or the
// folder's entry not an object).
std::expected<void, TrustError> trust_project(const std::filesystem::path& folder);

}  // namespace claude_config
