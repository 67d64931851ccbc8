/*
 * Turns the bytes of the UI state file into a UiState and a UiState back into compact JSON.
 * Reading checks the encoding, probes the version, and then either answers with a bare read-only
 * record or parses the whole text and hands each top-level member to one dispatcher. The first
 * failure ends the read and travels up as text, so a caller gets a complete record or none.
 * Writing goes through the same key constants as reading, and no state is kept between calls.
 */
#include "agents-plugin/workspace_store/ui_state/ui_state.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "agents-plugin/workspace_store/ui_state/strict_json.hpp"
#include "kit/utf8.hpp"

namespace ui_state {
namespace {

// A new member needs its constant in read_member, in the body of to_json and in the reserved list
// to_json passes along with the kept keys. Without the branch in read_member, its value would land
// in `extra`.
constexpr std::string_view kSchemaKey = "schemaVersion";
constexpr std::string_view kActiveKey = "activeAgentId";
constexpr std::string_view kComposerKey = "composerDrafts";
constexpr std::string_view kSavedKey = "savedDrafts";
constexpr std::string_view kSendsKey = "draftSends";
constexpr std::string_view kSeenKey = "draftsSeen";
constexpr std::string_view kDroppedKey = "sendsDropped";
constexpr std::string_view kTypedKey = "typedDrafts";
constexpr std::string_view kReadOnlyKey = "readOnly";

template <class T>
using Result = std::expected<T, std::string>;

// Serves the four members that map a key to one text. A single value that is not a string, null
// included, fails the whole map. Entries end up sorted by key, so the file's order is not kept
// here.
Result<std::map<std::string, std::string>> read_composer(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(strict::wrong_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& member : v.get_object()) {
    auto text = strict::to_string(member.value());
    if (!text) return std::unexpected(std::move(text).error());
    out.emplace(std::string(member.key()), std::move(*text));
  }
  return out;
}

// Takes integers from 0 to 4294967295 only: -1 is out of range, and 2.0 fails as a floating point
// value although it is whole.
Result<std::map<std::string, std::uint32_t>> read_counts(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(strict::wrong_type(v, "a map"));
  std::map<std::string, std::uint32_t> out;
  for (const auto& member : v.get_object()) {
    auto n = strict::to_u32(member.value());
    if (!n) return std::unexpected(std::move(n).error());
    out.emplace(std::string(member.key()), *n);
  }
  return out;
}

// Order, repeated drafts and empty strings are all kept.
Result<std::vector<std::string>> read_drafts(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(strict::wrong_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const json::Value& item : v.get_array()) {
    auto text = strict::to_string(item);
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// A key with an empty list stays as an entry, so {"a":[]} is written back as it was read.
Result<std::map<std::string, std::vector<std::string>>> read_saved(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(strict::wrong_type(v, "a map"));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& member : v.get_object()) {
    auto drafts = read_drafts(member.value());
    if (!drafts) return std::unexpected(std::move(drafts).error());
    out.emplace(std::string(member.key()), std::move(*drafts));
  }
  return out;
}

// Fills `out` from one member of the file's top level.
Result<void> read_member(std::string_view key, json::Value& value, UiState& out) {
  if (key == kSchemaKey) {
    auto version = strict::to_u32(value);
    if (!version) return std::unexpected(std::move(version).error());
    out.schema_version = *version;
  } else if (key == kActiveKey) {
    // Null is accepted for this member alone among the known ones, and means the same as leaving
    // it out.
    if (value.is_null()) {
      out.active_agent_id.reset();
    } else {
      auto id = strict::to_string(value);
      if (!id) return std::unexpected(std::move(id).error());
      out.active_agent_id = std::move(*id);
    }
  } else if (key == kComposerKey) {
    auto drafts = read_composer(value);
    if (!drafts) return std::unexpected(std::move(drafts).error());
    out.composer_drafts = std::move(*drafts);
  } else if (key == kSavedKey) {
    auto drafts = read_saved(value);
    if (!drafts) return std::unexpected(std::move(drafts).error());
    out.saved_drafts = std::move(*drafts);
  } else if (key == kSendsKey) {
    auto sends = read_composer(value);
    if (!sends) return std::unexpected(std::move(sends).error());
    out.draft_sends = std::move(*sends);
  } else if (key == kSeenKey) {
    auto seen = read_counts(value);
    if (!seen) return std::unexpected(std::move(seen).error());
    out.drafts_seen = std::move(*seen);
  } else if (key == kDroppedKey) {
    auto dropped = read_composer(value);
    if (!dropped) return std::unexpected(std::move(dropped).error());
    out.sends_dropped = std::move(*dropped);
  } else if (key == kTypedKey) {
    auto typed = read_composer(value);
    if (!typed) return std::unexpected(std::move(typed).error());
    out.typed_drafts = std::move(*typed);
  } else if (key == kReadOnlyKey) {
    auto flag = strict::to_bool(value);
    if (!flag) return std::unexpected(std::move(flag).error());
    out.read_only = *flag;
  } else {
    // Moves the value out of the parsed tree, so the caller must not read that member again.
    out.extra.emplace(key, std::move(value));
  }
  return {};
}

}  // namespace

// Does not check `found`: only a value above kSchemaVersion makes newer_schema() true.
UiState UiState::newer(std::uint32_t found) {
  UiState out;
  out.schema_version = found;
  out.read_only = true;
  return out;
}

// The first four members are written even when empty, so a default record gives
// {"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}}.
std::string UiState::to_json() const {
  std::string out;
  json::StringSink sink(out);
  TextWriter w(sink);
  w.begin_object();
  w.key(kSchemaKey);
  w.u64(schema_version);
  w.key(kActiveKey);
  if (active_agent_id) write_text(w, *active_agent_id);
  else w.null();

  auto entry_key = [](const auto& entry) -> std::string_view { return entry.first; };
  w.key(kComposerKey);
  w.begin_object();
  write_members(w, composer_drafts, entry_key, [&w](const auto& entry) { write_text(w, entry.second); });
  w.end_object();

  w.key(kSavedKey);
  w.begin_object();
  write_members(w, saved_drafts, entry_key, [&w](const auto& entry) {
    w.begin_array();
    for (const std::string& draft : entry.second) write_text(w, draft);
    w.end_array();
  });
  w.end_object();

  // absent when empty: a file without a send in flight reads as it always did
  const auto texts_when_any = [&](std::string_view key, const std::map<std::string, std::string>& texts) {
    if (texts.empty()) return;
    w.key(key);
    w.begin_object();
    write_members(w, texts, entry_key, [&w](const auto& entry) { write_text(w, entry.second); });
    w.end_object();
  };
  texts_when_any(kSendsKey, draft_sends);
  // Written out by hand because texts_when_any takes only maps of strings; it stands here to keep
  // the member order.
  if (!drafts_seen.empty()) {
    w.key(kSeenKey);
    w.begin_object();
    write_members(w, drafts_seen, entry_key, [&w](const auto& entry) { w.u64(entry.second); });
    w.end_object();
  }
  texts_when_any(kDroppedKey, sends_dropped);
  texts_when_any(kTypedKey, typed_drafts);

  // A kept key never shadows a member of the record: the file would then hold
  // that key twice and be set aside as unparseable on the next read.
  write_members(
      w, extra, member_key, [&w](const auto& member) { write_value(w, member.value()); },
      {kSchemaKey, kActiveKey, kComposerKey, kSavedKey, kSendsKey, kSeenKey, kDroppedKey, kTypedKey, kReadOnlyKey});
  // A "readOnly": false in the file reads well but is gone from the next text written.
  if (read_only) {
    w.key(kReadOnlyKey);
    w.boolean(true);
  }
  w.end_object();
  return out;
}

std::expected<SchemaProbe, std::string> probe(std::string_view text) {
  auto member = strict::top_member(text, kSchemaKey, "struct SchemaProbe");
  if (!member) return std::unexpected(std::move(member).error());
  SchemaProbe out;
  // The expected tells whether the text could be read, the optional inside it whether a version
  // was there. With none, the 0 stays and never counts as newer.
  if (*member) {
    auto version = strict::to_u32(**member);
    if (!version) return std::unexpected(std::move(version).error());
    out.schema_version = *version;
  }
  return out;
}

// Does not judge the version: {"schemaVersion":5} gives an ordinary record with read_only false.
// Text that may come from a later version has to go through read_text.
std::expected<UiState, std::string> decode(std::string_view text) {
  auto root = strict::parse(text);
  if (!root) return std::unexpected(std::move(root).error());
  if (!root->is_object()) return std::unexpected(strict::wrong_type(*root, "struct UiState"));
  UiState out;
  // Replaces the default of kSchemaVersion, so {} reads as version 0, not 1.
  out.schema_version = 0;  // a file without a version
  for (auto& member : root->get_object()) {
    const auto key = member.key();
    auto read = read_member(std::string_view(key.data(), key.size()), member.value(), out);
    if (!read) return std::unexpected(std::move(read).error());
  }
  return out;
}

// {"schemaVersion":2,"composerDrafts":7} gives the read-only record, while the same text with
// version 1 fails with "invalid type: integer `7`, expected a map". After a failed probe, decode
// reads the text afresh and its own failure is the one reported.
std::expected<UiState, std::string> read_text(std::string_view text) {
  if (auto version = probe(text); version && version->schema_version > kSchemaVersion)
    return UiState::newer(version->schema_version);
  return decode(text);
}

std::expected<UiState, ReadError> read_file_bytes(std::string_view bytes, const std::filesystem::path& path) {
  if (!kit::valid_utf8(bytes)) {
    return std::unexpected(ReadError{ReadError::Kind::not_utf8,
                                     fmt::format("ui-state file is unreadable: {} is not valid UTF-8",
                                                 valid_text(path.native()))});
  }
  auto state = read_text(bytes);
  // The message carries a line and column when the text itself is malformed, but none when a
  // member has the wrong type.
  if (!state) return std::unexpected(ReadError{ReadError::Kind::unparseable, std::move(state).error()});
  return std::move(*state);
}

}  // namespace ui_state
