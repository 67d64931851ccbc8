#include "engine/child/control_response.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/child/claude.hpp"
#include "engine/child/commands.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "json/writer.hpp"

namespace child {

namespace {

bool has_pending(const ChildHandle& child, std::string_view key) {
  return child.pending_requests->with([key](const std::vector<PendingRequest>& pending) {
    return std::any_of(pending.begin(), pending.end(), [key](const PendingRequest& p) { return p.request_id == key; });
  });
}

void drop_pending(const ChildHandle& child, std::string_view key) {
  child.pending_requests->with([key](std::vector<PendingRequest>& pending) {
    std::erase_if(pending, [key](const PendingRequest& p) { return p.request_id == key; });
  });
}

// Requests taken off the list, and where the first of them stood.
struct Taken {
  std::vector<PendingRequest> requests{};
  std::size_t at = 0;
};

// Takes the requests filed under `key` off the list, the others keeping their order.
Taken take_pending(const ChildHandle& child, std::string_view key) {
  return child.pending_requests->with([key](std::vector<PendingRequest>& pending) {
    Taken taken;
    std::vector<PendingRequest> kept;
    kept.reserve(pending.size());
    for (PendingRequest& p : pending) {
      if (p.request_id != key) {
        kept.push_back(std::move(p));
        continue;
      }
      if (taken.requests.empty()) taken.at = kept.size();
      taken.requests.push_back(std::move(p));
    }
    pending = std::move(kept);
    return taken;
  });
}

// Returns taken requests where they stood (as near as the list allows now).
void put_back(const ChildHandle& child, Taken taken) {
  child.pending_requests->with([&taken](std::vector<PendingRequest>& pending) {
    const auto at = pending.begin() + static_cast<std::ptrdiff_t>(std::min(taken.at, pending.size()));
    pending.insert(at, std::make_move_iterator(taken.requests.begin()), std::make_move_iterator(taken.requests.end()));
  });
}

// The pending key of a Codex answer: "request/" and the text of its "id".
std::optional<std::string> codex_key(const json::Value& payload, std::string& id_text) {
  const json::Object* object = payload.if_object();
  const json::Value* id = object == nullptr ? nullptr : object->if_contains("id");
  const std::optional<std::string> key_id = id == nullptr ? std::nullopt : wire::jsonrpc::id_key(*id);
  id_text = key_id.value_or("-");
  if (!key_id) return std::nullopt;
  return "request/" + *key_id;
}


}  // namespace

CommandResult<void> write_control_response(const ChildHandle& child, const json::Value& payload) {
  // A Codex answer is only written while its server request is still open;
  // taking the request off the list first lets only one of two answers through.
  Taken codex_taken;
  if (std::holds_alternative<Codex>(child.driver)) {
    std::string id_text;
    const std::optional<std::string> key = codex_key(payload, id_text);
    if (key) codex_taken = take_pending(child, *key);
    if (codex_taken.requests.empty()) {
      enginelog::warn("codex_answer_stale",
                      fmt::format("agent={} id={}", enginelog::value(child.agent_id), enginelog::value(id_text)));
      return {};
    }
  }

  std::string line = json::compact(payload);
  const std::optional<std::string_view> request_id = wire::claude::sniff_control_response_id(payload);
  CommandResult<void> written;
  if (request_id && has_pending(child, *request_id)) {
    // An answer the provider is waiting for goes out whatever the queue holds.
    const std::string batch[1] = {std::move(line)};
    written = push_result(child.stdin_queue.push_lines(batch, /*bounded=*/false));
    // The request stays open until its answer is really queued, so a retry
    // finds it again and the child still counts as waiting meanwhile.
    if (written) drop_pending(child, *request_id);
  } else {
    written = push_stdin_line(child.stdin_queue, std::move(line));
  }
  // An answer that did not reach the queue leaves its Codex request open for a retry.
  if (!written && !codex_taken.requests.empty()) put_back(child, std::move(codex_taken));
  return written;
}

}  // namespace child
