// The engine's view of the host's process table and the termination of
// process trees. (Placeholder; the proctree module fills it in.)
#pragma once

namespace proctree {

struct Snapshot {};

}  // namespace proctree
