/*
 * Answers admission questions by reading the cleanup markers from the settings on each call and
 * stopping at the first one that matches. The project check looks at the marker's project alone,
 * the path check at its host and the folders its footprint covers; a move combines the two.
 */
#include "agents-plugin/clones/removal/cleanup/admission.hpp"

#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace cleanup {
namespace {

// A filled Admission means refusal, so a caller's plain truth test on it reads as "refused".
Admission refused() { return std::string(kCleanupInProgress); }

}  // namespace

Admission admit_project(const Settings& settings, std::string_view project_id) {
  for (const KeyedMarker& m : read_markers(settings))
    if (m.marker.footprint.project == project_id) return refused();
  return std::nullopt;
}

Admission admit_path(const Settings& settings, std::string_view host, std::string_view path) {
  for (const KeyedMarker& m : read_markers(settings))
    if (m.marker.footprint.host == host && footprint_covers(m.marker.footprint, path)) return refused();
  return std::nullopt;
}

std::string remote_agent_folder(std::string_view base_root, std::string_view project_id, std::string_view agent_id) {
  return transport::remote_path_join(transport::PathStyle::Posix, base_root, {"clones", project_id, agent_id});
}

// The order of the cases decides: in place wins over a recorded clone path, and that wins over the
// built one. With host h1, base root /base, project p and agent a, the result is /base/clones/p/a
// on h1, but only while no clone path is recorded.
std::vector<AgentFolder> agent_folders(std::string_view project_id, std::string_view agent_id,
                                       const AgentPlace& place) {
  if (place.in_place) return {};
  std::string host = place.host_id.value_or("local");
  if (place.clone_path) return {AgentFolder{std::move(host), *place.clone_path}};
  if (place.host_id && place.host_base_root)
    return {AgentFolder{std::move(host), remote_agent_folder(*place.host_base_root, project_id, agent_id)}};
  return {};
}

Admission admit_target(const Settings& settings, std::string_view project_id, std::string_view agent_id,
                       const std::optional<MoveTarget>& target) {
  // The project check comes first because it holds for a move to this computer too, where the path
  // check is skipped.
  if (auto refusal = admit_project(settings, project_id)) return refusal;
  if (!target || !target->base_root) return std::nullopt;
  return admit_path(settings, target->host_id, remote_agent_folder(*target->base_root, project_id, agent_id));
}

}  // namespace cleanup
