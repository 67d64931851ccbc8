// The shell scripts Muse's permission machinery runs on a box, and the
// reading of their answers. Scripts report through marker lines on standard
// output; texts carried inside a script travel in quoted here-documents.
// Everything here is pure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muse_box {

// How long each run on a box may take.
inline constexpr std::chrono::seconds kVersionDeadline{10};
inline constexpr std::chrono::seconds kProbeDeadline{35};
inline constexpr std::chrono::seconds kWriteDeadline{15};
inline constexpr std::chrono::seconds kJournalDeadline{10};

// Marker lines.
inline constexpr std::string_view kWritten = "VY_WRITTEN";
inline constexpr std::string_view kChanged = "VY_CHANGED";
inline constexpr std::string_view kBusy = "VY_BUSY";
inline constexpr std::string_view kNoProbe = "VY_NO_PROBE";
inline constexpr std::string_view kJournal = "VY_JOURNAL";
inline constexpr std::string_view kNoJournal = "VY_NO_JOURNAL";

// A here-document delimiter for `text`: `base` followed by as many "_" as
// it takes for the result not to occur anywhere in `text`.
std::string heredoc_tag(std::string_view base, std::string_view text);

// "MUSE_NO_AUTO_UPDATE=1 <quoted path> --version 2>/dev/null | head -n 1".
std::string version_query(std::string_view muse_path);
// The output up to its first line feed (all of it without one), without a
// trailing carriage return, trimmed of white space.
std::string version_text(std::string_view output);

// The texts the auto-review probe hands the host's Muse: its settings
// document, the first two of its messages and the command id of the third,
// the session start (made on the host around the probe's own workspace).
struct ProbeTexts {
  std::string_view settings;
  std::string_view initialize;
  std::string_view initialized;
  std::string_view command_id;
};
// The probe: a throw-away `muse serve` with the echo provider in a private
// configuration, fed the three messages; prints the first answer line to the
// session start, or VY_NO_PROBE when it cannot make its directory.
std::string probe_script(std::string_view muse_path, const ProbeTexts& texts);
// The first line of `output` that holds "probe-start" in double quotes.
std::optional<std::string_view> probe_answer_line(std::string_view output);

// The write of a settings document `bytes` over the host's settings file,
// under the settings lock where `flock` exists, when the file still holds
// `old` (none: when it still does not exist). Prints VY_WRITTEN, VY_CHANGED
// or VY_BUSY.
std::string write_script(const std::optional<std::string>& old, std::string_view bytes);

enum class WriteMarker { written, changed, busy, none };
// The last line of the write's output, trimmed, as a marker; none for
// anything else (no output included).
WriteMarker write_marker(std::string_view output);

// Prints VY_JOURNAL and the lines holding "permission_profile_committed" of
// the first of `candidates` (paths relative to Muse's data root on the host)
// that is a file, else VY_NO_JOURNAL.
std::string journal_script(const std::vector<std::string>& candidates);

// The journal probe's answer: the lines after the VY_JOURNAL line (each
// without its line end), no journal at a VY_NO_JOURNAL line, unreadable
// without either marker line.
struct JournalAnswer {
  enum class Kind { journal, no_journal, unreadable };
  Kind kind = Kind::unreadable;
  std::vector<std::string_view> lines;
};
JournalAnswer read_journal_answer(std::string_view output);

}  // namespace muse_box
