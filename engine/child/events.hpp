// A child's event broadcast: every engine message a child's tasks, driver and
// commands publish for the subscribed connections. A message is built once and
// shared by every subscriber; nobody changes it after publication.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"
#include "runtime/broadcast.hpp"

namespace child {

// One published message.
struct Published {
  protocol::ServerMsg msg;
};
using EventPtr = std::shared_ptr<const Published>;
using Events = runtime::Broadcast<EventPtr>;
using EventReceiver = runtime::BroadcastReceiver<EventPtr>;

// A subscriber that falls further behind than this loses the oldest events.
inline constexpr std::size_t kEventCapacity = 2048;

// Publishes one message; with no subscriber it is dropped.
inline void emit(Events& events, protocol::ServerMsg msg) {
  events.send(std::make_shared<const Published>(Published{std::move(msg)}));
}

// Publishes a provider record (or a synthetic notification) as an `event`.
inline void emit_event(Events& events, std::shared_ptr<const json::Value> payload) {
  emit(events, protocol::Event{std::move(payload)});
}
inline void emit_event(Events& events, json::Value payload) {
  emit_event(events, std::make_shared<const json::Value>(std::move(payload)));
}

}  // namespace child
