/*
 * Runs channel wake-ups at once or collects them in a per-thread batch, and keeps the ticketed
 * list that channels take them from. A channel empties its list under its own lock and passes the
 * callbacks to call_all after unlocking. If a batch is open on that thread, they wait there until
 * the outermost batch ends.
 */
#include "runtime/wake.hpp"

#include <algorithm>
#include <utility>

namespace runtime {

namespace {
thread_local WakeBatch* current_batch = nullptr;
}  // namespace

WakeBatch::WakeBatch() : outer_(current_batch) { current_batch = this; }

WakeBatch::~WakeBatch() {
  // Unlinked before anything runs, so a callback below that publishes finds no batch in call_all
  // and its wake-ups run directly.
  current_batch = outer_;
  if (outer_ != nullptr) {
    for (WakeFn& fn : held_) outer_->held_.push_back(std::move(fn));
    return;
  }
  // A wake-up may publish again (and so reach call_all): run a copy.
  std::vector<WakeFn> fns = std::move(held_);
  for (WakeFn& fn : fns) fn();
}

}  // namespace runtime

namespace runtime::detail {

void call_all(std::vector<WakeFn> fns) {
  if (WakeBatch* batch = current_batch) {
    for (WakeFn& fn : fns) batch->held_.push_back(std::move(fn));
    return;
  }
  for (WakeFn& fn : fns) fn();
}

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
