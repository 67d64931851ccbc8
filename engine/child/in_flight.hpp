// The stream deltas of the reply a Claude Code child is writing, kept for a
// subscriber that joins while it streams: the subscribe replay hands it the
// reply from its start, and the live deltas follow without a gap or a
// repeat. A delta is kept as the message the broadcast carries (a reference,
// not a copy), and the deltas are published under the same lock, so the
// snapshot a subscriber takes and the first message its receiver gets meet
// exactly.
//
// Lock order: the in-flight lock, then the broadcast's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <variant>
#include <vector>

#include "engine/child/events.hpp"
#include "runtime/guarded.hpp"

namespace child {

// At most this much text is kept (counted by the deltas' lines); past it the
// oldest deltas go, and a subscriber gets the reply from the first one kept.
inline constexpr std::size_t kInFlightBytes = std::size_t{4} << 20;

struct InFlight {
  std::deque<EventPtr> deltas{};  // in the order published
  std::size_t bytes = 0;          // their lines' length
};

// The line's length of a kept delta (a floor for a message without one).
inline std::size_t in_flight_size(const Published& delta) {
  constexpr std::size_t kFloor = 64;
  const auto* event = std::get_if<protocol::Event>(&delta.msg);
  if (event == nullptr || !event->raw) return kFloor;
  return event->raw->size() < kFloor ? kFloor : event->raw->size();
}

// Keeps `delta` and publishes it on `events`, in one hold of the lock.
inline void publish_in_flight(runtime::Guarded<InFlight>& in_flight, Events& events, EventPtr delta) {
  in_flight.with([&](InFlight& kept) {
    kept.bytes += in_flight_size(*delta);
    kept.deltas.push_back(delta);
    while (kept.bytes > kInFlightBytes && kept.deltas.size() > 1) {
      kept.bytes -= in_flight_size(*kept.deltas.front());
      kept.deltas.pop_front();
    }
    events.send(std::move(delta));
  });
}

// The reply is over (its turn ended, or the child took a user record: tool
// results or the next message): nothing is in flight any more.
inline void end_in_flight(runtime::Guarded<InFlight>& in_flight) {
  std::deque<EventPtr> gone;  // let go of after unlocking
  in_flight.with([&](InFlight& kept) {
    gone.swap(kept.deltas);
    kept.bytes = 0;
  });
}

// A receiver of `events` and, taken in the same hold of the lock, the deltas
// kept: the receiver gets every delta published after them.
inline EventReceiver subscribe_with_in_flight(runtime::Guarded<InFlight>& in_flight, const Events& events,
                                              std::vector<EventPtr>& deltas) {
  return in_flight.with([&](const InFlight& kept) {
    deltas.assign(kept.deltas.begin(), kept.deltas.end());
    return events.subscribe();
  });
}

}  // namespace child
