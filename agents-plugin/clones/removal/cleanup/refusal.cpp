#include "agents-plugin/clones/removal/cleanup/refusal.hpp"

namespace {

template <class... F>
struct RefusalVisit : F... {
  using F::operator()...;
};

}  // namespace

std::string cleanup_refusal_code(const cleanup::Refusal& refusal) {
  return std::visit(RefusalVisit{
                        [](const cleanup::CleanupInProgress&) { return std::string("cleanupInProgress"); },
                        [](const cleanup::FolderBusy& busy) {
                          if (busy.reason == cleanup::BusyReason::InUse && !busy.child_release_unconfirmed)
                            return std::string("folderInUse");
                          return std::string("childReleaseUnconfirmed");
                        },
                        [](const cleanup::WorkspaceUnavailable& w) { return w.text; },
                        [](const auto&) { return std::string("childReleaseUnconfirmed"); },
                    },
                    refusal);
}

std::string_view refusal_code_str(const cleanup::Refusal& refusal) {
  return std::visit(RefusalVisit{
                        [](const cleanup::CleanupInProgress&) -> std::string_view { return "cleanupInProgress"; },
                        [](const cleanup::FolderBusy& busy) -> std::string_view {
                          switch (busy.reason) {
                            case cleanup::BusyReason::InUse:
                              return "inUse";
                            case cleanup::BusyReason::ScanIncomplete:
                              return "scanIncomplete";
                            case cleanup::BusyReason::Unsupported:
                              return "unsupported";
                            case cleanup::BusyReason::Unreachable:
                              break;
                          }
                          return "unreachable";
                        },
                        [](const cleanup::RootEscapes&) -> std::string_view { return "rootEscapes"; },
                        [](const cleanup::PeerNotCoordinating&) -> std::string_view { return "peerNotCoordinating"; },
                        [](const cleanup::InstanceUncoordinated&) -> std::string_view {
                          return "instanceUncoordinated";
                        },
                        [](const cleanup::WorkspaceUnavailable&) -> std::string_view { return "workspaceUnavailable"; },
                        [](const cleanup::Interrupted&) -> std::string_view { return "interrupted"; },
                    },
                    refusal);
}
