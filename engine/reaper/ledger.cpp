#include "engine/reaper/ledger.hpp"

namespace reaper {

void ChildLedger::record(std::uint32_t) {}

}  // namespace reaper
