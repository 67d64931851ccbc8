// The codec of the user's workspace file agents.json as a whole: text to
// workspace records and back, the schema version rule (this build writes 1
// and reads up to 2; a newer file's records are kept for read-only use), the
// preservation of enumeration spellings this build reads as "unknown", and
// the file's two-space text layout.
//
// A parsed document holds each key once: a repeated key keeps its first
// position and takes its last value.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "json/value.hpp"

namespace workspace_codec {

inline constexpr std::uint32_t kWrittenSchema = 1;
inline constexpr std::uint32_t kReadableSchema = 2;

// The load error of the workspace file.
struct Unparseable {
  std::string message;
};
struct NewerSchema {
  std::uint32_t found = 0;
  std::uint32_t readable = kReadableSchema;
  // The records as far as they could be decoded, for read-only use.
  std::shared_ptr<workspace::Workspace> partial;
};
struct DecodeError {
  std::variant<Unparseable, NewerSchema> kind;

  // "unparseable workspace: {}" / "workspace schema {} is newer than this app reads ({})"
  std::string to_string() const;
};

// The file's text to records. A syntax error's message ends in
// " at line L column C".
std::expected<workspace::Workspace, DecodeError> decode(std::string_view text);

// Records from a parsed document, by the root reader alone.
std::expected<workspace::Workspace, std::string> decode_value(json::Value document);

// Records from a parsed document, with each spelling read as "unknown" kept
// under "_preserved" in the record that lost it.
std::expected<workspace::Workspace, DecodeError> decode_preserving(json::Value document);

// Walks the parsed `document` (changed in place) with the file form `rebuilt`
// from its first decode: drops each "_preserved" key found and records under a
// new "_preserved" key the spelling of each member rebuilt as "unknown". A
// project's "todos" is walked with its rebuilt "tasks". True when anything
// was removed or added.
bool mark_preserved(json::Value& document, const json::Value& rebuilt);

// Puts the kept spellings back where the file form holds "unknown" and drops
// every "_preserved" key (the object's last key takes its place).
void restore_preserved(json::Value& file_form);

// The number of entries of all "_preserved" objects in `v`.
std::size_t count_preserved(const json::Value& v);

// The file text: the file form with preserved spellings restored, decayed
// "auto" modes written as "bypassPermissions", "schemaVersion" 1, two-space
// indentation and no trailing newline. Fails with
// "serialize workspace: path contains invalid UTF-8 characters".
std::expected<std::string, std::string> encode(const workspace::Workspace& ws);

// The "schemaVersion" of a file's text without building its document: 0 when
// the object has none, none when the text is not an object or the member is
// not a non-negative integer of 32 bits.
std::optional<std::uint32_t> peek_schema_version(std::string_view text);

}  // namespace workspace_codec
