// Why a teardown (an agent's removal, a project's removal, a target change)
// or a cleanup run was refused, and the code texts that the page's commands
// answer and the log lines carry for each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace cleanup {

// Another cleanup holds the folder or the project.
struct CleanupInProgress {
  friend bool operator==(const CleanupInProgress&, const CleanupInProgress&) = default;
};

enum class BusyReason : std::uint8_t { InUse, ScanIncomplete, Unsupported, Unreachable };

// The folder is busy: in use by a process, or its holders could not be told.
struct FolderBusy {
  BusyReason reason = BusyReason::InUse;
  // A child process was asked to let go of the folder and did not confirm it.
  bool child_release_unconfirmed = false;
  friend bool operator==(const FolderBusy&, const FolderBusy&) = default;
};

// A root to remove lies outside the tree the cleanup may touch.
struct RootEscapes {
  friend bool operator==(const RootEscapes&, const RootEscapes&) = default;
};
// A peer installation does not take part in the ownership protocol.
struct PeerNotCoordinating {
  friend bool operator==(const PeerNotCoordinating&, const PeerNotCoordinating&) = default;
};
// This installation has not joined the ownership protocol.
struct InstanceUncoordinated {
  friend bool operator==(const InstanceUncoordinated&, const InstanceUncoordinated&) = default;
};
// The workspace could not be read or written; `text` says why.
struct WorkspaceUnavailable {
  std::string text;
  friend bool operator==(const WorkspaceUnavailable&, const WorkspaceUnavailable&) = default;
};
// The run stopped part way; its marker stays for a later resume.
struct Interrupted {
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};

using Refusal = std::variant<CleanupInProgress, FolderBusy, RootEscapes, PeerNotCoordinating, InstanceUncoordinated,
                             WorkspaceUnavailable, Interrupted>;

}  // namespace cleanup

// The error code a teardown answers the page with: "cleanupInProgress";
// "folderInUse" for a folder in use ("childReleaseUnconfirmed" when a child's
// release was not confirmed); a workspace refusal's own text; every other
// refusal "childReleaseUnconfirmed".
std::string cleanup_refusal_code(const cleanup::Refusal& refusal);

// The refusal's name for log lines: "cleanupInProgress"; a busy folder's
// reason ("inUse", "scanIncomplete", "unsupported", "unreachable");
// "rootEscapes", "peerNotCoordinating", "instanceUncoordinated",
// "workspaceUnavailable", "interrupted".
std::string_view refusal_code_str(const cleanup::Refusal& refusal);
