#include "runtime/wake.hpp"

#include <algorithm>
#include <utility>

namespace runtime::detail {

WakeTicket WakeList::add(std::uint64_t owner, WakeFn fn) {
  const WakeTicket ticket = next_ticket_++;
  entries_.push_back(Entry{ticket, owner, std::move(fn)});
  return ticket;
}

bool WakeList::remove(WakeTicket ticket) {
  if (ticket == 0) return false;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void WakeList::remove_owner(std::uint64_t owner) {
  std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

std::vector<WakeFn> WakeList::take_all() {
  std::vector<WakeFn> fns;
  fns.reserve(entries_.size());
  for (Entry& e : entries_) fns.push_back(std::move(e.fn));
  entries_.clear();
  return fns;
}

}  // namespace runtime::detail
