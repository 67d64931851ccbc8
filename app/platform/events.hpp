// Event delivery to the pages, free of GTK: the check of event names and
// payloads, the one queue every emit appends to (from any thread), the
// per-web-view listener registry the "event" group fills, and the delivery
// script a drain evaluates in the bridge world.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/api/event_name.hpp"
#include "app/api/result.hpp"

namespace platform {

// [A-Za-z0-9:_/-]+, the pages' one rule.
using api::valid_event_name;
// Whether `text` is one whole JSON value (it is embedded in a script as a
// JavaScript expression, so nothing else may pass).
bool valid_json(std::string_view text);

// The refusals of emit, as the page and the callers see them.
api::Result<> check_event(std::string_view name, std::string_view payload);

struct PendingEvent {
  std::optional<std::string> target;  // a window's or web view's label; none: every page
  std::string name;
  std::string payload;  // checked JSON
};

// Emitted events waiting for the main thread's drain, in emit order.
class EventQueue {
 public:
  // Appends; answers true when the queue was empty, i.e. the caller must
  // schedule one drain.
  bool append(PendingEvent event);
  // Everything queued, in order; the queue is empty afterwards.
  std::vector<PendingEvent> take();

 private:
  std::mutex mutex_;  // guards events_; taken alone
  std::vector<PendingEvent> events_;
};

// Which events each web view's page listens for. Keyed by the web view's id;
// an entry belongs to one page generation and is cleared when the page is
// reloaded or navigated (reset), so calls of a page that is gone do nothing.
class ListenerRegistry {
 public:
  void reset(std::uint64_t webview, std::uint64_t generation);
  void remove(std::uint64_t webview);
  // The handler id, or none when `generation` is not the web view's current one.
  std::optional<std::uint64_t> listen(std::uint64_t webview, std::uint64_t generation, const std::string& event);
  // Whether a handler was removed.
  bool unlisten(std::uint64_t webview, std::uint64_t generation, const std::string& event, std::uint64_t id);
  // The events the web view listens for now.
  std::unordered_set<std::string> names(std::uint64_t webview) const;

 private:
  struct Page {
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> handlers;  // event -> handler ids
  };
  mutable std::mutex mutex_;  // guards pages_ and next_id_; taken alone
  std::unordered_map<std::uint64_t, Page> pages_;
  std::uint64_t next_id_ = 1;
};

// Builds the one delivery script of a drain for one page: the events it
// listens for among `events` whose target (when set) is one of `labels`, in
// order. Empty when none is for it.
std::string delivery_script(const std::vector<PendingEvent>& events, const std::unordered_set<std::string>& listened,
                            std::string_view window_label, std::string_view webview_label);

}  // namespace platform
