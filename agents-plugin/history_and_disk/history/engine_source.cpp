/*
 * Asks one engine, over its client's link, for past sessions or for the preparation of a reopen,
 * and turns the asynchronous reply into a blocking call. Both requests take the same path: a
 * deadline is fixed on entry, the link is waited for, the feature is checked, and a message under
 * a fresh id goes through es_exchange. The gate map and the request counter live in the client, so
 * callers on several threads share them and are kept apart by the id alone.
 */
#include "agents-plugin/history_and_disk/history/engine_source.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace history {
namespace {

namespace cc = corrald_client;
using namespace std::chrono_literals;

// Polls until the client has a link whose welcome told its features (a link
// just opened has announced none yet, which would read as no history);
// false when the deadline came first.
bool es_wait_for_link(cc::CorraldClient& client, cc::Instant deadline) {
  // The is_ready half ends the wait for an engine without history too, so the caller can answer
  // Unsupported at once instead of running to the deadline. The link is looked at before the
  // clock, so a zero timeout still succeeds on a link that is already up.
  while (!client.current_link() || !(client.has_feature("history") || client.is_ready())) {
    if (cc::Clock::now() >= deadline) return false;
    // The sleep is not cut to the time left, so the wait may end up to one step late: a 30 ms
    // timeout looks at about 0, 25 and 50 ms and gives up at 50.
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

std::string es_request_id(cc::CorraldClient& client) {
  // fetch_add gives each caller its own number, the value before the increment.
  return fmt::format("history-{}-{}", ::getpid(), client.history_seq.fetch_add(1));
}

void es_forget(cc::CorraldClient& client, const std::string& id) {
  client.history_gates.with([&](auto& m) { m.erase(id); });
}

// Registers a gate, sends, waits until the deadline and removes the gate: the
// reply, or none when the send failed or nothing came in time.
std::optional<protocol::ServerMsg> es_exchange(cc::CorraldClient& client, const std::string& id,
                                               const protocol::ClientMsg& msg, cc::Instant deadline) {
  auto gate = std::make_shared<cc::HistoryGate>();
  // The gate must be in the map before the message goes out, or a quick reply would find nobody
  // waiting. The map gets a copy of the pointer, so this function keeps the gate alive through its
  // wait.
  client.history_gates.with([&](auto& m) { m.insert_or_assign(id, gate); });
  if (!client.send_here(std::nullopt, msg)) {
    // No reply will come for a message that was not sent, so the entry would stay in the map.
    es_forget(client, id);
    return std::nullopt;
  }
  auto reply = gate->wait_until(deadline);
  es_forget(client, id);
  return reply;
}

}  // namespace

std::expected<HistoryReply, HistoryQueryError> engine_query(cc::CorraldClient& client, const std::string& text,
                                                            const std::vector<std::string>& cwd_prefixes,
                                                            std::uint32_t limit, std::chrono::milliseconds timeout) {
  // One deadline covers both waits: with 3000 ms and a link that comes up after 1000, the reply
  // has 2000 left.
  const cc::Instant deadline = cc::Clock::now() + timeout;
  if (!es_wait_for_link(client, deadline)) return std::unexpected(HistoryQueryError::Unavailable);
  if (!client.has_feature("history")) return std::unexpected(HistoryQueryError::Unsupported);
  protocol::HistoryQuery msg;
  msg.request_id = es_request_id(client);
  msg.query = text;
  msg.cwd_prefixes = cwd_prefixes;
  msg.limit = limit;
  const std::string id = msg.request_id;
  auto reply = es_exchange(client, id, msg, deadline);
  if (!reply) return std::unexpected(HistoryQueryError::Unavailable);
  // A reply of another kind counts as no answer. The pointer reaches into `reply`, which therefore
  // has to live until the fields are taken out below.
  auto* results = std::get_if<protocol::HistoryResults>(&*reply);
  if (results == nullptr) return std::unexpected(HistoryQueryError::Unavailable);
  if (results->error) {
    // This code means that the engine has no index, so it is told like a missing feature and not
    // logged. Other codes, such as badQuery, are logged and become Unavailable.
    if (*results->error == "historyUnavailable") return std::unexpected(HistoryQueryError::Unsupported);
    enginelog::emit(fmt::format("[vantory] {} WARN corrald.history_query_refused code={}", enginelog::timestamp(),
                                *results->error));
    return std::unexpected(HistoryQueryError::Unavailable);
  }
  HistoryReply out;
  out.sessions = std::move(results->sessions);
  out.building = results->progress.building;
  out.indexed_files = results->progress.indexed_files;
  out.total_files = results->progress.total_files;
  return out;
}

// Takes the same steps as engine_query, but does not sort the error codes: any of them,
// historyUnavailable included, reaches the caller as the text of PrepareRefused.
PrepareOutcome engine_prepare_reopen(cc::CorraldClient& client, const std::string& session_id,
                                     const std::string& target_cwd, std::chrono::milliseconds timeout) {
  const cc::Instant deadline = cc::Clock::now() + timeout;
  if (!es_wait_for_link(client, deadline)) return PrepareUnavailable{};
  if (!client.has_feature("history")) return PrepareUnsupported{};
  protocol::HistoryPrepareReopen msg;
  msg.request_id = es_request_id(client);
  msg.session_id = session_id;
  msg.target_cwd = target_cwd;
  const std::string id = msg.request_id;
  auto reply = es_exchange(client, id, msg, deadline);
  if (!reply) return PrepareUnavailable{};
  auto* ready = std::get_if<protocol::HistoryReopenReady>(&*reply);
  if (ready == nullptr) return PrepareUnavailable{};
  if (ready->error) return PrepareRefused{*ready->error};
  return PrepareReady{ready->branch};
}

bool EngineHistorySource::refresh() { return cc::request_history_refresh(*client_); }

std::expected<HistoryReply, HistoryQueryError> EngineHistorySource::query(const std::string& text,
                                                                          const std::vector<std::string>& cwd_prefixes,
                                                                          std::uint32_t limit,
                                                                          std::chrono::milliseconds timeout) {
  return engine_query(*client_, text, cwd_prefixes, limit, timeout);
}

PrepareOutcome EngineHistorySource::prepare_reopen(const std::string& session_id, const std::string& target_cwd,
                                                   std::chrono::milliseconds timeout) {
  return engine_prepare_reopen(*client_, session_id, target_cwd, timeout);
}

}  // namespace history
