// The attachment files this installation holds: images saved in this run that
// no saved task references yet. Lives in the plug-in's state; the attachments
// module publishes it for the orphan sweeps of every installation.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace attachments {

// The attachment paths this installation holds, ordered. A leaf mutex, taken
// after the store's write lock or the sweep's freeze, never before them; it
// also guards this installation's holds file (every publish is under it).
struct HoldsRegistry {
  std::mutex mutex;  // guards paths
  std::set<std::string> paths;
};

}  // namespace attachments
