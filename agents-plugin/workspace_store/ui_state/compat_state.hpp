// Whether the user's workspace file can be used normally, is newer than this
// build reads, or is open read-only: the answer of the command
// `workspace_compat` and the payload of the event `agents:workspace-compat`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ui_state {

// The newest workspace file version this build reads.
inline constexpr std::uint32_t kReadableWorkspaceSchema = 2;

struct CompatState {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct NewerSchema {
    std::uint32_t found = 0;     // the file's "schemaVersion"
    std::uint32_t readable = 0;  // the newest version this build reads
    bool operator==(const NewerSchema&) const = default;
  };
  struct ReadOnly {
    std::string reason;  // why the workspace is open read-only
    bool operator==(const ReadOnly&) const = default;
  };

  std::variant<Ok, NewerSchema, ReadOnly> state;

  // The record of the store's two facts: a read-only reason, when there is
  // one, wins (even an empty one); else a non-zero newer version gives
  // "newerSchema" with this build's readable version; else "ok". The reason is
  // made valid UTF-8 here.
  static CompatState from_facts(const std::optional<std::string>& read_only_reason, std::uint32_t newer_version);

  // One compact object, "state" first: {"state":"ok"},
  // {"state":"newerSchema","found":F,"readable":R} or
  // {"state":"readOnly","reason":"…"} (invalid UTF-8 written as U+FFFD).
  std::string to_json() const;

  bool operator==(const CompatState&) const = default;
};

}  // namespace ui_state

namespace workspace {
// The workspace's name for the record; the code that keeps the facts lives there.
using CompatState = ui_state::CompatState;
}  // namespace workspace
