// A child's event broadcast: every engine message a child's tasks, driver and
// commands publish for the subscribed connections. A message is built once and
// shared by every subscriber; nobody changes it after publication.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"
#include "runtime/broadcast.hpp"

namespace child {

// One published message, with room for its encoded envelope: every subscriber
// of one agent sends the same envelope, so the first forwarder that needs it
// encodes it and the others copy the text.
struct Published {
  explicit Published(protocol::ServerMsg m) : msg(std::move(m)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  protocol::ServerMsg msg;

  // The envelope for `agent_id`, encoded by `encode` (agent id, message) ->
  // optional text on the first call and kept; none when it cannot be encoded.
  // Thread-safe: concurrent first callers wait for the one that encodes. A
  // call for another agent id than the first encodes afresh into `scratch`
  // and leaves the kept envelope alone.
  template <class Encode>
  const std::optional<std::string>& envelope(std::string_view agent_id, Encode&& encode,
                                             std::optional<std::string>& scratch) const {
    // Not std::call_once: glibc's ends every first call with a futex wake-up,
    // a system call per message on the relay path.
    if (!encoded_.load(std::memory_order_acquire)) {
      std::lock_guard lock(encode_mutex_);
      if (!encoded_.load(std::memory_order_relaxed)) {
        encoded_for_.assign(agent_id);
        text_ = encode(agent_id, msg);
        encoded_.store(true, std::memory_order_release);
      }
    }
    if (encoded_for_ == agent_id) return text_;
    scratch = encode(agent_id, msg);
    return scratch;
  }

 private:
  mutable std::mutex encode_mutex_;         // held by the one encoding caller
  mutable std::atomic<bool> encoded_{false};  // set once the two below are final
  // Written once under encode_mutex_ before encoded_ is set, read-only afterwards.
  mutable std::string encoded_for_;
  mutable std::optional<std::string> text_;
};
using EventPtr = std::shared_ptr<const Published>;
using Events = runtime::Broadcast<EventPtr>;
using EventReceiver = runtime::BroadcastReceiver<EventPtr>;

// A subscriber that falls further behind than this loses the oldest events.
inline constexpr std::size_t kEventCapacity = 2048;

// Publishes one message; with no subscriber it is dropped.
inline void emit(Events& events, protocol::ServerMsg msg) {
  events.send(std::make_shared<const Published>(std::move(msg)));
}

// Publishes `msgs` in one step: a subscriber gets all of them or none.
// Answers where they reach (runtime::Broadcast::send_all).
inline std::uint64_t emit_all(Events& events, std::vector<protocol::ServerMsg> msgs) {
  std::vector<EventPtr> published;
  published.reserve(msgs.size());
  for (protocol::ServerMsg& msg : msgs) published.push_back(std::make_shared<const Published>(std::move(msg)));
  return events.send_all(std::move(published));
}

// Publishes a provider record (or a synthetic notification) as an `event`.
inline void emit_event(Events& events, std::shared_ptr<const json::Value> payload) {
  emit(events, protocol::Event{std::move(payload)});
}
inline void emit_event(Events& events, json::Value payload) {
  emit_event(events, std::make_shared<const json::Value>(std::move(payload)));
}

}  // namespace child
