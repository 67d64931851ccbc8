/*
 * Checks events, queues them, records what pages listen for, and renders a batch as one script. A
 * drain takes the queue, asks the registry for a page's names and passes both to delivery_script.
 * That function copies names and payloads in unescaped, so events must have passed check_event
 * before they are queued.
 */
#include "app/platform/events.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "app/platform/bridge_scripts.hpp"

namespace platform {

bool valid_json(std::string_view text) {
  // The parser keeps its buffers between calls and cannot be shared by threads at once, hence one
  // per thread.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element element;
  // The last argument lets simdjson copy the text into a padded buffer of its own; a string_view
  // promises no readable bytes past its end.
  return parser.parse(text.data(), text.size(), true).get(element) == simdjson::SUCCESS;
}

api::Result<> check_event(std::string_view name, std::string_view payload) {
  if (!valid_event_name(name)) {
    return std::unexpected(fmt::format(
        "invalid event name `{}`: only alphanumeric characters and `-`, `/`, `:`, `_` are allowed", name));
  }
  if (!valid_json(payload)) return std::unexpected(fmt::format("invalid payload of event `{}`: not JSON", name));
  return {};
}

bool EventQueue::append(PendingEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  // Tested under the same lock as the push, so of several threads appending to an empty queue
  // exactly one gets true.
  return events_.size() == 1;
}

std::vector<PendingEvent> EventQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<PendingEvent> out;
  out.swap(events_);
  return out;
}

void ListenerRegistry::reset(std::uint64_t webview, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Creates the entry if there is none. A web view must be reset once before listen can succeed.
  Page& page = pages_[webview];
  page.generation = generation;
  page.handlers.clear();
}

void ListenerRegistry::remove(std::uint64_t webview) {
  std::lock_guard lock(mutex_);
  pages_.erase(webview);
}

std::optional<std::uint64_t> ListenerRegistry::listen(std::uint64_t webview, std::uint64_t generation,
                                                      const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview);
  if (it == pages_.end() || it->second.generation != generation) return std::nullopt;
  // One counter serves all web views, and neither reset nor remove sets it back, so ids are not
  // reused.
  std::uint64_t id = next_id_++;
  it->second.handlers[event].insert(id);
  return id;
}

bool ListenerRegistry::unlisten(std::uint64_t webview, std::uint64_t generation, const std::string& event,
                                std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview);
  if (it == pages_.end() || it->second.generation != generation) return false;
  auto handlers = it->second.handlers.find(event);
  if (handlers == it->second.handlers.end()) return false;
  bool removed = handlers->second.erase(id) > 0;
  // An event left without handlers is erased, since names() reports the keys without looking at
  // the sets.
  if (handlers->second.empty()) it->second.handlers.erase(handlers);
  return removed;
}

std::unordered_set<std::string> ListenerRegistry::names(std::uint64_t webview) const {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> out;
  auto it = pages_.find(webview);
  if (it == pages_.end()) return out;
  for (const auto& [name, ids] : it->second.handlers) out.insert(name);
  return out;
}

std::string delivery_script(const std::vector<PendingEvent>& events, const std::unordered_set<std::string>& listened,
                            std::string_view window_label, std::string_view webview_label) {
  std::string script;
  if (listened.empty()) return script;
  for (const PendingEvent& event : events) {
    if (event.target && *event.target != window_label && *event.target != webview_label) continue;
    if (!listened.contains(event.name)) continue;
    // An empty script means that no event has matched yet, so the opening is written once and a
    // page with no match gets an empty result.
    if (script.empty()) {
      // An estimate from the first matching event's size times the whole batch; larger later
      // events just make the string grow.
      script.reserve(64 + events.size() * (event.name.size() + event.payload.size() + 6));
      script.append(kDeliverEntry);
      script.append("([");
    } else {
      script.push_back(',');
    }
    // names are [A-Za-z0-9:_/-]+ and need no escape inside the quotes
    script.append("[\"");
    script.append(event.name);
    script.append("\",");
    script.append(event.payload);
    script.push_back(']');
  }
  if (!script.empty()) script.append("]);");
  return script;
}

}  // namespace platform
