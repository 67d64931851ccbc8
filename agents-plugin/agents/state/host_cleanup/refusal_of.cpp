/*
 * Turns each kind of cleanup error into one alternative of Refusal, with a second switch that
 * translates the reason of a preflight refusal. Of the error's other data, just the detail of an
 * unavailable workspace is passed on.
 */
#include "agents-plugin/agents/state/host_cleanup/refusal_of.hpp"

namespace cleanup {

Refusal refusal_of(const CleanupError& error) {
  using Kind = CleanupError::Kind;
  switch (error.kind) {
    case Kind::in_progress: return CleanupInProgress{};
    case Kind::preflight: {
      // Stays the answer if the refusal holds a value that none of the cases below names.
      BusyReason reason = BusyReason::InUse;
      switch (error.refusal) {
        case PreflightRefusal::in_use: reason = BusyReason::InUse; break;
        case PreflightRefusal::scan_incomplete: reason = BusyReason::ScanIncomplete; break;
        case PreflightRefusal::unsupported: reason = BusyReason::Unsupported; break;
        case PreflightRefusal::unreachable: reason = BusyReason::Unreachable; break;
      }
      return FolderBusy{reason, false};
    }
    case Kind::root_escapes: return RootEscapes{};
    case Kind::peer_not_coordinating: return PeerNotCoordinating{};
    case Kind::instance_uncoordinated: return InstanceUncoordinated{};
    case Kind::workspace_unavailable: return WorkspaceUnavailable{error.detail};
    // Leaves the switch to share the final return with any kind value not listed above.
    case Kind::interrupted: break;
  }
  return Interrupted{};
}

}  // namespace cleanup
