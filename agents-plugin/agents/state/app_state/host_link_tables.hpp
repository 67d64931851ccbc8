// The host links' own tables in the plug-in's state: port-slot reservations,
// the hosts whose mosh watchdog tripped, the once-per-run host sets of the
// mosh re-probe, the mosh-server detection and the remote hooks refresh, and
// the host spare refreshes in flight. Plain data; the operations are in
// host_links/.
//
// Lock order: every mutex here is a leaf, taken alone for a short look-up or
// change, never while another table's (or the workspace's) is held, except
// the reservations', which port_slot_for takes inside the workspace mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace host_links {

// A set of host ids behind its own mutex.
struct HostSet {
  std::mutex mutex;  // a leaf; guards ids
  std::set<std::string, std::less<>> ids;
};

struct Tables {
  std::mutex reservations_mutex;  // taken inside the workspace mutex only; guards reservations
  // agent id -> (project id, slot): a slot held for an agent whose record has none yet
  std::map<std::string, std::pair<std::string, std::uint32_t>, std::less<>> reservations;

  HostSet watchdog_tripped;  // mosh failed to come up there; never cleared
  HostSet mosh_reprobed;     // one mosh re-probe per run
  HostSet mosh_detected;     // one mosh-server detection per run
  HostSet hooks_refreshed;   // one hooks refresh per run
  HostSet spare_refreshes;   // host spare refreshes in flight
  HostSet spare_passes;      // "<host id>:<project id>" of the remote spare passes running
};

}  // namespace host_links
