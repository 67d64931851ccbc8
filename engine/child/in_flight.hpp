// The deltas of the reply a child is writing, kept for a subscriber that
// joins while it streams: the subscribe replay hands it the reply from
// its start, and the live deltas follow without a gap or a repeat. Claude
// Code's reply is its stream_event records; a Codex or Muse reply is its agent
// message item: the item's start, its deltas and the finished item (see
// ReplyStep). A delta is kept as the message the broadcast carries (a reference,
// not a copy), and the deltas are published under the same lock, so the
// snapshot a subscriber takes and the first message its receiver gets meet
// exactly.
//
// Lock order: the in-flight lock, then the broadcast's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/events.hpp"
#include "runtime/guarded.hpp"

namespace child {

// At most this much text is kept (counted by the deltas' lines); past it the
// oldest deltas go, and a subscriber gets the reply from the first one kept.
inline constexpr std::size_t kInFlightBytes = std::size_t{4} << 20;

struct InFlight {
  std::deque<EventPtr> deltas{};    // in the order published
  std::deque<std::size_t> sizes{};  // in_flight_size of each of deltas: the oldest goes without being read again
  std::size_t bytes = 0;            // their lines' length
};

// The line's length of a kept delta (a floor for a message without one).
inline std::size_t in_flight_size(const Published& delta) {
  constexpr std::size_t kFloor = 64;
  const auto* event = std::get_if<protocol::Event>(&delta.msg);
  if (event == nullptr || !event->raw) return kFloor;
  return event->raw->size() < kFloor ? kFloor : event->raw->size();
}

namespace in_flight_detail {

// Keeps `delta` (the lock held), dropping the oldest deltas past the size.
inline void keep(InFlight& kept, const EventPtr& delta) {
  const std::size_t size = in_flight_size(*delta);
  kept.bytes += size;
  kept.deltas.push_back(delta);
  kept.sizes.push_back(size);
  while (kept.bytes > kInFlightBytes && kept.deltas.size() > 1) {
    kept.bytes -= kept.sizes.front();
    kept.sizes.pop_front();
    kept.deltas.pop_front();
  }
}

// Empties `kept` into `gone` (let go of after unlocking).
inline void clear(InFlight& kept, std::deque<EventPtr>& gone) {
  gone.swap(kept.deltas);
  kept.sizes.clear();
  kept.bytes = 0;
}

}  // namespace in_flight_detail

// Keeps `delta` and publishes it on `events`, in one hold of the lock.
inline void publish_in_flight(runtime::Guarded<InFlight>& in_flight, Events& events, EventPtr delta) {
  in_flight.with([&](InFlight& kept) {
    in_flight_detail::keep(kept, delta);
    events.send(std::move(delta));
  });
}

// Keeps `deltas` and publishes them on `events`, in order, in one hold of the
// lock: a subscriber that joins meanwhile has all of them in its snapshot or
// gets all of them from its receiver. Empties `deltas` (its storage kept).
inline void publish_in_flight_all(runtime::Guarded<InFlight>& in_flight, Events& events,
                                  std::vector<EventPtr>& deltas) {
  in_flight.with([&](InFlight& kept) {
    for (const EventPtr& delta : deltas) in_flight_detail::keep(kept, delta);
    events.send_all_from(deltas);
  });
  deltas.clear();  // what the broadcast let go of, after unlocking
}

// The reply is over (its turn ended, or the child took a user record: tool
// results or the next message; for Codex and Muse see ReplyStep): nothing is
// in flight any more.
inline void end_in_flight(runtime::Guarded<InFlight>& in_flight) {
  std::deque<EventPtr> gone;  // let go of after unlocking
  in_flight.with([&](InFlight& kept) { in_flight_detail::clear(kept, gone); });
}

// What a message of a JSON-RPC provider (Codex, Muse) does to the reply kept.
enum class ReplyStep : std::uint8_t {
  none,   // nothing: it is published as it is
  start,  // a reply begins (its agent message item started): it is kept in place of what was
  keep,   // more of the reply (a delta, the finished item): kept
  end,    // the reply is over (its turn started or ended, a user message came): nothing is kept
};

// The step of a JSON-RPC provider's notification `method`, whose deltas of an
// agent message come as `delta_method` and whose item (for item/started and
// item/completed) is of `item_type`.
inline ReplyStep jsonrpc_reply_step(std::string_view delta_method, std::string_view method,
                                    std::optional<std::string_view> item_type) {
  if (method == delta_method) return ReplyStep::keep;
  if (method == "item/started" || method == "item/completed") {
    if (item_type == "agentMessage") return method == "item/started" ? ReplyStep::start : ReplyStep::keep;
    if (item_type == "userMessage") return ReplyStep::end;
    return ReplyStep::none;
  }
  if (method == "turn/started" || method == "turn/completed") return ReplyStep::end;
  return ReplyStep::none;
}

// Publishes `msg` on `events` as `step` says. A kept message is published in
// the same hold of the lock; the end comes before its message is published,
// so a subscriber that misses the message gets no reply that never ends.
// `in_flight` null: published as it is.
inline void publish_reply_step(runtime::Guarded<InFlight>* in_flight, Events& events, ReplyStep step, EventPtr msg) {
  if (in_flight == nullptr || step == ReplyStep::none) {
    events.send(std::move(msg));
    return;
  }
  if (step == ReplyStep::keep) {
    publish_in_flight(*in_flight, events, std::move(msg));
    return;
  }
  if (step == ReplyStep::end) {
    end_in_flight(*in_flight);
    events.send(std::move(msg));
    return;
  }
  std::deque<EventPtr> gone;  // let go of after unlocking
  in_flight->with([&](InFlight& kept) {
    in_flight_detail::clear(kept, gone);
    in_flight_detail::keep(kept, msg);
    events.send(std::move(msg));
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
