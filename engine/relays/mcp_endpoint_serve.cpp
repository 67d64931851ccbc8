#include "engine/relays/mcp_endpoint_serve.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/child/handle.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/mcp_http/check.hpp"
#include "engine/relays/browser_relay.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "json/writer.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

McpAnswer json_answer(unsigned status, std::string body) { return McpAnswer{status, {}, std::move(body)}; }

McpAnswer refusal_answer(mcp_http::Refusal refusal) {
  McpAnswer answer = json_answer(static_cast<unsigned>(mcp_http::refusal_status(refusal)),
                                 std::string(mcp_http::refusal_body(refusal)));
  if (const std::string_view allow = mcp_http::refusal_allow(refusal); !allow.empty())
    answer.headers.emplace_back("Allow", std::string(allow));
  return answer;
}

// The reason word of the refusals that are logged; none for the others.
std::optional<std::string_view> logged_reason(mcp_http::Refusal refusal) {
  switch (refusal) {
    case mcp_http::Refusal::method_not_allowed: return "method";
    case mcp_http::Refusal::unauthorized: return "badToken";
    case mcp_http::Refusal::bad_origin: return "badOrigin";
    default: return std::nullopt;
  }
}

McpAnswer bad_request() { return json_answer(400, R"({"error":"badRequest"})"); }

enum class BodyRead { complete, timed_out, failed };

// Reads up to `length` bytes in pieces of at most kReadChunk; a stream that
// ends early leaves the body as far as it came.
asio::awaitable<BodyRead> read_body(Stream& stream, std::uint64_t length, Clock::time_point deadline,
                                    std::string& body) {
  body.reserve(static_cast<std::size_t>(length));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  char chunk[mcp_http::kReadChunk];
  while (body.size() < length) {
    const std::size_t want = std::min<std::uint64_t>(sizeof chunk, length - body.size());
    auto got = co_await (stream.async_read_some(asio::buffer(chunk, want), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) co_return BodyRead::timed_out;
    const auto [ec, n] = std::get<0>(got);
    body.append(chunk, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return BodyRead::failed;
  }
  co_return BodyRead::complete;
}

// True when the target names an agent whose percent-escapes are malformed.
bool malformed_agent_escape(std::string_view target) {
  const std::optional<std::string> raw = mcp_http::mcp_path_agent(target);
  return raw && !mcp_endpoint::decode_agent_segment(*raw);
}

// Whether the MCP client has hung up, seen without reading: it sends one
// request and then only waits for the answer, so the end of its sending side
// (or a reset) means nobody will read the answer.
bool peer_hung_up(Stream& stream) {
  pollfd probe{stream.native_handle(), POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::optional<std::string> mcp_token_lookup(const Shared& shared, std::string_view agent) {
  const ChildPtr child = lookup_agent(shared, agent);
  std::optional<std::uint32_t> pid;
  if (child && child->alive && child->alive->load()) pid = child->pid;
  return browser_relay::relay_of(shared).token_for_agent(agent, pid);
}

std::string mcp_answer_text(const McpAnswer& answer) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n",
                  answer.status, mcp_reason_phrase(answer.status), answer.body.size());
  for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += answer.body;
  return out;
}

asio::awaitable<McpAnswer> serve_mcp(Stream& stream, std::string_view head_text, Clock::time_point deadline,
                                     std::shared_ptr<Shared> shared) {
  // An empty method or target cannot be taken apart (a line without a space,
  // or two spaces after the method).
  const std::optional<mcp_http::RequestHead> head = mcp_http::parse_head(head_text);
  if (!head || head->method.empty() || head->target.empty()) co_return bad_request();

  std::uint64_t length = 0;
  if (const auto value = head->header("content-length"))
    length = mcp_endpoint::declared_length(*value).value_or(0);
  // Refused from its declared length, before any body byte is read.
  if (length > mcp_http::kMaxDeclaredLength) co_return refusal_answer(mcp_http::Refusal::too_large);

  std::string body;
  const BodyRead read = co_await read_body(stream, length, deadline, body);
  if (read == BodyRead::timed_out) {
    enginelog::info("browser_mcp_request", "outcome=timedOut");
    co_return json_answer(408, R"({"error":"requestTimeout"})");
  }
  if (read == BodyRead::failed) co_return bad_request();

  // The agent segment is percent-encoded by the configuration writer; a
  // malformed escape names no agent. Checked where the path check stands, so
  // method and size refusals come first.
  if (head->method == "POST" && body.size() <= mcp_http::kMaxBody && malformed_agent_escape(head->target))
    co_return refusal_answer(mcp_http::Refusal::unknown_agent);

  const mcp_http::Request request{*head, body, body.size()};
  const mcp_http::TokenLookup lookup = [&shared](std::string_view raw) -> std::optional<std::string> {
    const std::optional<std::string> agent = mcp_endpoint::decode_agent_segment(raw);
    if (!agent) return std::nullopt;
    return mcp_token_lookup(*shared, *agent);
  };
  auto checked = mcp_http::check_request(request, lookup);
  if (!checked) {
    if (const auto reason = logged_reason(checked.error()))
      enginelog::info("browser_mcp_auth", fmt::format("outcome=refused reason={}", *reason));
    co_return refusal_answer(checked.error());
  }

  const mcp_http::Reply reply = mcp_http::handle_message(checked->body);
  if (const auto* respond = std::get_if<mcp_http::Respond>(&reply))
    co_return json_answer(respond->status, respond->body ? json::compact(*respond->body) : std::string());

  std::string agent = mcp_endpoint::decode_agent_segment(checked->agent).value_or(checked->agent);
  browser_relay::CallerGone caller_gone = [&stream] { return peer_hung_up(stream); };
  auto call = browser_relay::relay_call(shared, std::move(agent), std::move(checked->body), std::move(caller_gone));
  const json::Value answer = co_await std::move(call);
  co_return json_answer(200, json::compact(answer));
}

}  // namespace server
