#include "agents-plugin/agents/state/user_message/user_message.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "json/reader.hpp"
#include "kit/utf8.hpp"

namespace gui {
namespace {

namespace cc = corrald_client;
namespace io = corrald_client::corrald_io;

constexpr std::uint32_t kUmEnvelopeVersion = 2;

std::string um_cut(std::string_view text) { return std::string(text.substr(0, text.find(':'))); }

// About the bytes `v` takes when written: its texts, keys and a few bytes per
// token (escapes may add more; the string then grows once or twice). Deeper
// than a message's content blocks it guesses.
std::size_t um_size_hint(const json::Value& v, int depth = 0) {
  constexpr std::size_t kToken = 24;
  if (depth > 8) return kToken;
  switch (v.kind()) {
    case boost::json::kind::string: return v.get_string().size() + 2;
    case boost::json::kind::array: {
      std::size_t n = 2;
      for (const json::Value& item : v.get_array()) n += um_size_hint(item, depth + 1) + 1;
      return n;
    }
    case boost::json::kind::object: {
      std::size_t n = 2;
      for (const auto& member : v.get_object()) n += member.key().size() + 4 + um_size_hint(member.value(), depth + 1);
      return n;
    }
    default: return kToken;
  }
}

// Opens the envelope object with its version and the agent's id (made valid
// UTF-8), as encode_client_envelope does.
void um_open_envelope(protocol::ClientWriter& w, std::string_view agent) {
  w.begin_object();
  w.key("v");
  w.u64(kUmEnvelopeVersion);
  w.key("agentId");
  if (kit::valid_utf8(agent)) {
    w.string(agent);
  } else {
    w.string(kit::lossy_utf8(agent));
  }
}

// The envelope of one user message, as encode_client_envelope writes it, into
// a string sized ahead for the content: a message of megabytes is written
// once instead of being moved each time the string doubles.
std::expected<std::string, json::WriteError> um_encode(std::string_view agent, const protocol::ClientMsg& msg) {
  const auto& message = std::get<protocol::UserMessage>(msg);
  std::string out;
  const std::size_t hint = um_size_hint(message.content);
  out.reserve(hint + hint / 16 + agent.size() + (message.message_id ? message.message_id->size() : 0) + 128);
  json::StringSink sink(out);
  protocol::ClientWriter w(sink);
  um_open_envelope(w, agent);
  if (auto written = protocol::serialize_client_msg(w, msg); !written) {
    return std::unexpected(std::move(written).error());
  }
  w.end_object();
  if (auto written = w.status(); !written) return std::unexpected(std::move(written).error());
  return out;
}

// The same envelope with the content copied as the JSON text it came in
// (white space around it left out): none when the text is not exactly one
// well-formed JSON value, read by the reader the engine reads with.
std::optional<std::string> um_encode_text(std::string_view agent, std::string_view content,
                                          std::optional<std::string_view> message_id) {
  json::Arena arena;
  json::Reader reader(content, arena);
  reader.skip_ws();
  const std::size_t begin = reader.offset();
  if (!reader.skip_value()) return std::nullopt;
  const std::size_t end = reader.offset();
  reader.skip_ws();
  if (!reader.at_end()) return std::nullopt;
  const std::string_view value = content.substr(begin, end - begin);

  std::string out;
  out.reserve(value.size() + agent.size() + (message_id ? message_id->size() : 0) + 128);
  json::StringSink sink(out);
  protocol::ClientWriter w(sink);
  um_open_envelope(w, agent);
  w.key("msg");
  w.begin_object();
  w.key("type");
  w.string("userMessage");
  w.key("content");
  w.raw(value);
  if (message_id) {
    w.key("messageId");
    w.string(*message_id);
  }
  w.end_object();
  w.end_object();
  if (!w.status()) return std::nullopt;
  return out;
}

// Sends an encoded user message on `link`: alone, or with a message id in one
// batch with a ping and the barrier record.
std::expected<void, std::string> um_send(const cc::ClientPtr& client, const std::shared_ptr<cc::CorraldIo>& link,
                                         std::uint64_t generation, std::string_view agent, std::string encoded,
                                         std::optional<std::string_view> message_id) {
  if (encoded.size() > kMaxUserMessageBytes) {
    applog::stamped(applog::Level::warn, "corrald.send_refused",
                    fmt::format("agent={} reason={} bytes={} cap={}", enginelog::value(agent),
                                user_message_text::kTooLarge, encoded.size(), kMaxUserMessageBytes));
    return std::unexpected(std::string(user_message_text::kTooLarge));
  }
  auto ping = protocol::encode_client_envelope(kUmEnvelopeVersion, agent, protocol::ClientMsg{protocol::Ping{}});
  if (!ping) return std::unexpected(std::string(cc::link_text::kEncode));

  std::vector<io::Message> batch;
  batch.push_back(io::Message{io::Message::Kind::text, std::move(encoded)});
  bool with_barrier = false;
  if (message_id) {
    const std::size_t waiting = client->send_barriers->with([](const std::deque<cc::SendBarrier>& q) { return q.size(); });
    with_barrier = waiting < cc::kMaxSendBarriers;
  }
  if (!with_barrier) {
    const io::WriteOutcome outcome = link->send(std::move(batch));
    if (!outcome.ok()) return std::unexpected(cc::send_outcome_text(outcome));
    if (message_id) {
      applog::stamped(applog::Level::warn, "corrald.send_barrier_skipped",
                      fmt::format("agent={} reason=full", enginelog::value(agent)));
    }
    return {};
  }

  batch.push_back(io::Message{io::Message::Kind::text, std::move(*ping)});
  // The record waits in the barrier before the batch can go: the engine may
  // answer the ping, and the frame loop take the pong, before the link's
  // writer has reported the write. A batch the link never attempted takes
  // its record back; one whose write failed leaves it refused, so that a
  // pong that still comes settles it without an acceptance. The agent's
  // sends with an id come one at a time (the send road holds the agent's
  // gate), so its records stay in the order written.
  const cc::SendBarrier record{std::string(agent), std::string(*message_id), generation, false};
  client->send_barriers->with([&](std::deque<cc::SendBarrier>& q) { q.push_back(record); });
  const io::WriteOutcome outcome = link->send(std::move(batch));
  if (outcome.ok()) return {};
  const bool attempted =
      outcome.kind != io::WriteOutcome::Kind::link_closed && outcome.kind != io::WriteOutcome::Kind::queue_full;
  client->send_barriers->with([&](std::deque<cc::SendBarrier>& q) {
    // An engine's refusal may have marked it meanwhile.
    auto it = std::find_if(q.begin(), q.end(), [&](const cc::SendBarrier& b) {
      return b.agent_id == record.agent_id && b.message_id == record.message_id && b.generation == record.generation;
    });
    if (it == q.end()) return;
    if (attempted) {
      it->refused = true;
    } else {
      q.erase(it);
    }
  });
  if (attempted) {
    applog::stamped(applog::Level::warn, "corrald.send_barrier_unsent",
                    fmt::format("agent={} err={}", enginelog::value(agent),
                                enginelog::value(um_cut(cc::send_outcome_text(outcome)))));
  }
  return std::unexpected(cc::send_outcome_text(outcome));
}

}  // namespace

std::expected<void, std::string> send_user_message_frame(const cc::ClientPtr& client, std::string_view agent,
                                                         json::Value content,
                                                         std::optional<std::string_view> message_id) {
  auto [link, generation] = client->current_link_and_generation();
  if (!link) return std::unexpected(std::string(cc::send_text::kNotConnected));

  protocol::UserMessage message;
  message.content = std::move(content);
  if (message_id) message.message_id = std::string(*message_id);
  auto encoded = um_encode(agent, protocol::ClientMsg{std::move(message)});
  if (!encoded) return std::unexpected(std::string(cc::link_text::kEncode));
  return um_send(client, link, generation, agent, std::move(*encoded), message_id);
}

std::expected<void, std::string> send_user_message_text(const cc::ClientPtr& client, std::string_view agent,
                                                        std::string_view content,
                                                        std::optional<std::string_view> message_id) {
  auto [link, generation] = client->current_link_and_generation();
  if (!link) return std::unexpected(std::string(cc::send_text::kNotConnected));
  std::optional<std::string> encoded = um_encode_text(agent, content, message_id);
  if (!encoded) return std::unexpected(std::string(cc::link_text::kEncode));
  return um_send(client, link, generation, agent, std::move(*encoded), message_id);
}

}  // namespace gui
