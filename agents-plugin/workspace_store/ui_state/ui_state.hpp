// The web interface's own memory across restarts (the selected agent, unsent
// composer text, saved drafts) and the text form of `ui-state.json`: the
// record, its compact JSON writer and the rules by which the file's bytes are
// read. Pure functions over values the caller owns; the file itself, its lock
// and patches are file.hpp's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace ui_state {

// The layout version this build writes and reads; a file of a later version is
// left alone.
inline constexpr std::uint32_t kSchemaVersion = 1;

struct UiState {
  std::uint32_t schema_version = kSchemaVersion;                // "schemaVersion"; 0 when the file had none
  std::optional<std::string> active_agent_id;                   // "activeAgentId"; null when none
  std::map<std::string, std::string> composer_drafts;           // "composerDrafts": key to unsent text
  std::map<std::string, std::vector<std::string>> saved_drafts;  // "savedDrafts": key to drafts, in the order given
  // "draftSends": key to the id of the message its composer draft goes (or
  // went) as, so a start after a send can tell the draft for that message;
  // written only when not empty
  std::map<std::string, std::string> draft_sends;
  // "draftsSeen": key to how many of the person's messages of its composer
  // draft's text the conversation showed when the draft was stored, so a
  // history with one more proves the draft went; written only when not empty
  std::map<std::string, std::uint32_t> drafts_seen;
  // "sendsDropped": key to the id of a message whose send dropped the draft
  // before the page's write tying the draft to it came; that write, when it
  // comes, stores no draft; written only when not empty
  std::map<std::string, std::string> sends_dropped;
  // "typedDrafts": key to what was typed in its composer while its draft was
  // held (tied to a send the page has not yet seen settled), kept apart so the
  // held draft keeps its tie and count; written only when not empty
  std::map<std::string, std::string> typed_drafts;
  json::Object extra;  // keys of the file this build does not know, kept in file order with their values
  bool read_only = false;  // "readOnly": the record must never be written back

  // The record for a file whose version is later than this build reads: that
  // version, nothing else, read-only.
  static UiState newer(std::uint32_t found);

  // A newer file's stand-in (as opposed to a hand-set "readOnly").
  bool newer_schema() const { return schema_version > kSchemaVersion; }

  // Compact JSON, members in the order schemaVersion, activeAgentId,
  // composerDrafts, savedDrafts, draftSends, draftsSeen, sendsDropped, typedDrafts (each when not
  // empty), the kept keys, then "readOnly": true only when set; no white space, no trailing newline. Text that is not valid UTF-8 is
  // written with U+FFFD for each invalid sequence; a kept key that names one of
  // the record's own members, or any key that repeats one written before once
  // repaired, is left out, so the text always reads back. The answer of the
  // interface's state commands and the bytes of the file.
  std::string to_json() const;

  bool operator==(const UiState&) const = default;
};

// The one-member record read to learn a file's version before reading it.
struct SchemaProbe {
  std::uint32_t schema_version = 0;  // "schemaVersion"; 0 when absent
};

// Reads only the top-level "schemaVersion" of an object (or the first element
// of an array); every other value is checked for syntax and skipped.
std::expected<SchemaProbe, std::string> probe(std::string_view text);

// Reads the whole text as a record: a top-level object whose members are all
// optional, read in document order; a key given twice in any object, a member
// of the wrong kind or a version outside 32 bits fails; unknown keys are kept.
// Only white space may follow the object. The failure is the reader's text.
std::expected<UiState, std::string> decode(std::string_view text);

// The text of the file read by its rules: a version of 2 or more (by the
// probe) gives the read-only record without looking further; otherwise the
// full read decides. A failing probe is not reported by itself.
std::expected<UiState, std::string> read_text(std::string_view text);

// Why the file's bytes gave no record.
struct ReadError {
  enum class Kind : std::uint8_t {
    not_utf8,     // an error of the load: "ui-state file is unreadable: <path> is not valid UTF-8"
    unparseable,  // the text fails the full read; the store sets such a file aside
  };
  Kind kind;
  std::string message;
};

// The bytes of the file at `path` (named in messages) by the file's rules:
// bytes that are not valid UTF-8 are an error before anything is parsed, even
// in a newer file; then as read_text.
std::expected<UiState, ReadError> read_file_bytes(std::string_view bytes, const std::filesystem::path& path);

}  // namespace ui_state
