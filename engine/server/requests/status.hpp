// The bodies of the engine's two status routes: /health (status_body), which
// touches no child and takes no lock of the agent table, and /ready
// (ready_report), which describes every known child, the machine figures, the
// limits, the build, the identity and the connected clients.
//
// Contract: neither fails; a figure that cannot be had is written as null or 0.
// ready_report takes the agent table and the unconfirmed list locks only for
// their snapshots and the clients lock for the client list, one at a time, and
// makes small file-system reads (stat of each child's directory and of the
// executable, /proc/meminfo): callers on a reactor thread run it on the
// blocking pool. It may start a refresh of the machine facts (without waiting
// for it), hence the mutable state.
#pragma once

#include <string>

#include "json/value.hpp"

namespace server {

class Shared;

// The /health JSON text, compact: status, protocolVersion, daemonVersion,
// buildId (null when absent), buildNumber, uptimeSeconds, commit, then flavor,
// role and transport when each is set, then engineId and generation.
std::string status_body(const Shared& shared);

// Appends engineId and then generation when the identity is known.
void add_identity_fields(const Shared& shared, json::Object& object);

struct ReadyReport {
  unsigned status = 200;  // 503 while retiring
  std::string body;       // compact JSON
};
ReadyReport ready_report(Shared& shared);

// The connected clients in connection-id order: label (or null),
// capabilities, runId8 (the run id cut to 8 characters, or null), connectedAt.
json::Array clients_json(const Shared& shared);

}  // namespace server
