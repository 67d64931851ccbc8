// Claude Code transcript files: the projects root, project directory names,
// one session's transcript, the transcripts of a working directory newest
// first, a transcript's entry point and the model settings at its end.
//
// Everything here only reads, blocks, keeps no state and may run on any
// thread; callers run it on the blocking pool. Nothing reports an error:
// every failure (missing file, permission, malformed content) gives none, an
// empty list or false. The home directory is always the caller's; no
// environment variable moves the projects root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hydrate {

// One transcript of a working directory.
struct TranscriptEntry {
  std::string session_id{};
  std::filesystem::path path{};
  std::int64_t mtime_sec = 0;   // modification time, seconds since the epoch
  std::int64_t mtime_nsec = 0;  // and the nanoseconds within that second

  bool operator==(const TranscriptEntry&) const = default;
};

// The model settings recorded by the last assistant record of a transcript.
struct ConversationSettings {
  std::string model{};
  std::optional<std::string> effort{};
  std::optional<std::string> entrypoint{};

  bool operator==(const ConversationSettings&) const = default;
};

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_". Anything else
// is refused before any file-system access.
bool valid_session_id(std::string_view session_id);

// <home>/.claude/projects
std::filesystem::path projects_root(const std::filesystem::path& home);

// The older naming of a project directory: the path as text (invalid UTF-8
// replaced by U+FFFD) with space, ".", "/" and every other Unicode White_Space
// character turned into "-"; "_", ":" and non-ASCII letters kept. Claude Code
// itself no longer names its directories this way (see cli_project_dir_name);
// the name is still tried, after the CLI's, for directories written so.
std::string encode_project_dir(const std::filesystem::path& path);

// The name Claude Code gives the project directory of a working directory:
// every UTF-16 unit of the path other than an ASCII letter or digit becomes
// "-"; a name over 200 characters is cut to 200, followed by "-" and the
// base-36 absolute value of the path's signed 32-bit hash (h = 31 * h + unit
// over the UTF-16 units). "/srv/w_x:y.z" gives "-srv-w-x-y-z".
std::string cli_project_dir_name(const std::filesystem::path& path);

// The project directories to look in for a cwd, each once, in this order:
// the CLI's names of the canonical and of the literal path, then the older
// encodings of the canonical and of the literal path. Without a canonical
// path (the cwd no longer exists) only the literal path's names.
std::vector<std::filesystem::path> project_dir_candidates(const std::filesystem::path& projects_root,
                                                          std::string_view cwd);

// The session's transcript: <candidate>/<session id>.jsonl (a regular file,
// links followed) in candidate order; else the first <root>/<entry>/<session
// id>.jsonl whose first line (of at most 64 MiB) is a JSON object that names
// the same cwd (by components, or canonically) or names none. None for an
// invalid session id.
std::optional<std::filesystem::path> transcript_path_in_root(const std::filesystem::path& projects_root,
                                                             std::string_view cwd, std::string_view session_id);
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& home, std::string_view cwd,
                                                     std::string_view session_id);

// The transcripts in the cwd's candidate directories whose entry point is
// absent, "cli" or "sdk-cli", each session once (the earlier candidate wins),
// newest first (stable on equal times).
std::vector<TranscriptEntry> transcripts_for_cwd_in_root(const std::filesystem::path& projects_root,
                                                         std::string_view cwd);
std::vector<TranscriptEntry> transcripts_for_cwd(const std::filesystem::path& home, std::string_view cwd);
std::optional<std::filesystem::path> latest_transcript_for_cwd(const std::filesystem::path& home,
                                                               std::string_view cwd);

// The last "entrypoint" value of 1 to 40 bytes in the file's last 8,192 bytes
// (the value ends at the next double quote; escapes are not read).
std::optional<std::string> transcript_entrypoint(const std::filesystem::path& transcript);

// Whether some transcript of the cwd was written by the interactive CLI
// (entry point "cli").
bool has_continuable_transcript(const std::filesystem::path& home, std::string_view cwd);

// The settings of the most recent assistant record with a "claude-" model in
// the file's last MiB.
std::optional<ConversationSettings> conversation_settings(const std::filesystem::path& transcript);
// The same over a tail already read; `cut` when the tail was taken from a
// longer file (its first line is then dropped).
std::optional<ConversationSettings> conversation_settings_from_tail(std::string_view tail, bool cut);

}  // namespace hydrate
