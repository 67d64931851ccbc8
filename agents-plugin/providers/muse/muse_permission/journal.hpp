// The permission profile Muse last committed for a session, read from the
// session's journal (one JSON value per line, under Muse's data root).
//
// Reading blocks on the file: callers run it on the blocking pool or a
// thread of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace muse_permission {

// The payload_type of a commit record.
inline constexpr std::string_view kCommitMarker = "runtime.session.permission_profile_committed";

// One permission-profile commit of a journal.
struct Committed {
  std::string kind;               // payload.source.kind; empty when absent or no string
  std::optional<std::string> id;  // payload.source.id, the committed profile; none when absent or no string
  std::uint64_t epoch = 0;        // payload.permission_epoch: grows with every commit of a session

  bool operator==(const Committed&) const = default;
};

// Muse's data root on this computer: <XDG_DATA_HOME>/muse, else
// <HOME>/.local/share/muse (variables set, valid UTF-8, not empty), else none.
std::optional<std::filesystem::path> data_root();

// The commit with the highest epoch in one journal line (on equal epochs the
// later one). A commit is an object at any depth whose payload_type is
// kCommitMarker and whose payload holds a non-negative integer
// permission_epoch; string values that are themselves JSON (starting with
// "{" and holding the marker) are searched too. A line that does not mention
// "permission_profile_committed", or is no JSON, has none.
std::optional<Committed> last_commit_of_line(std::string_view line);

// The commit with the highest epoch in the journal at `path` (on equal
// epochs the later one); none when the file cannot be opened or holds no
// commit. A read error ends the scan with what was found so far.
std::optional<Committed> last_committed(const std::filesystem::path& path);

}  // namespace muse_permission
