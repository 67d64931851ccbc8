// The checks of an agent's MCP-over-HTTP request: the head's parse, then the
// whole check with the body that follows the head. A request let through
// names the agent of its path, carries the one token known for that agent
// and a body that is one JSON object; a head's header names are lower case.
// The bytes also go through the loopback origin test and the constant-time
// comparison, which must agree with plain equality.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mcp_http/check.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

constexpr std::string_view kToken = "t0ken";

std::optional<std::string> token_for(std::string_view agent) {
  if (agent == "a1" || agent == "agent-2") return std::string(kToken);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  const std::size_t half = bytes.size() / 2;
  if (mcp_http::equal_constant_time(bytes.substr(0, half), bytes.substr(half)) !=
      (bytes.substr(0, half) == bytes.substr(half)))
    fault("the constant-time comparison disagrees with equality", bytes);
  (void)mcp_http::origin_is_loopback(bytes);

  const std::size_t end = bytes.find("\r\n\r\n");
  const std::string_view head_text = end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
  const std::string_view body = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 4);
  auto head = mcp_http::parse_head(head_text);
  if (!head) return 0;
  for (const auto& [name, value] : head->headers) {
    for (unsigned char c : name)
      if (std::isupper(c)) fault("a header name keeps an upper-case letter", name);
    (void)mcp_http::origin_is_loopback(value);
  }
  const mcp_http::Request request{.head = *head, .body = body, .body_length = body.size()};
  const auto checked = mcp_http::check_request(request, token_for);
  if (!checked) {
    (void)mcp_http::refusal_code(checked.error());
    return 0;
  }
  const auto agent = mcp_http::mcp_path_agent(head->target);
  if (!agent || *agent != checked->agent) fault("a request is let through for another agent", head_text);
  if (!token_for(checked->agent)) fault("a request is let through for an agent without a token", head_text);
  const auto authorization = head->header("authorization");
  if (!authorization || authorization->find(kToken) == std::string_view::npos)
    fault("a request is let through without the agent's token", head_text);
  return 0;
}
