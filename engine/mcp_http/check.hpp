// Checks of the MCP-over-HTTP requests that agents send to the engine's
// "/mcp/<agent id>" endpoint: the request head is parsed here and a request is
// either let through (agent id and JSON body) or refused with exactly one kind.
// Pure functions: no I/O, no log lines (the endpoint logs refusals).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace mcp_http {

// Bodies above this many bytes are refused as too large.
inline constexpr std::size_t kMaxBody = 1'048'576;

struct RequestHead {
  std::string method;
  std::string target;                          // as sent, query included
  std::map<std::string, std::string> headers;  // lower-cased name -> trimmed value; the last one of a name wins

  // The value of a header by its lower-case name, or none. The view lives as long as the head.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// The request head text up to (and possibly including) the empty line that
// ends it, lines separated by CR LF. None when the request line has no target.
std::optional<RequestHead> parse_head(std::string_view text);

// A request as the endpoint has read it. `body` must outlive the check.
struct Request {
  RequestHead head;
  std::string_view body;        // the body bytes that were read
  std::size_t body_length = 0;  // the body's length as the endpoint knows it; may exceed body.size()
                                // when reading stopped at the size limit
};

// In the order in which check_request tries them.
enum class Refusal {
  method_not_allowed,  // 405, with the header "Allow: POST"
  too_large,           // 413
  unknown_agent,       // 404: the path names no agent
  unauthorized,        // 401: token missing or wrong, or no token known for the named agent
  bad_origin,          // 403
  not_acceptable,      // 406
  bad_version,         // 400
  bad_request,         // 400
};

// The stable code ("methodNotAllowed", "tooLarge", ...).
std::string_view refusal_code(Refusal r);
// The JSON body the endpoint answers with: {"error":"<code>"}.
std::string_view refusal_body(Refusal r);
// The HTTP status the endpoint answers with.
int refusal_status(Refusal r);
// The value of the Allow header the answer must carry ("POST"), or empty when none.
std::string_view refusal_allow(Refusal r);

// The bearer token an agent must present, or none when the engine knows none
// for that agent. May be called from any thread the check runs on.
using TokenLookup = std::function<std::optional<std::string>(std::string_view agent_id)>;

struct Accepted {
  std::string agent;  // as found in the path
  json::Object body;  // the request body, a JSON object
};

// Lets a request through or names the first check it fails. The bearer token
// is checked before the agent is looked at any further than the path: an agent
// without a known token is refused as unauthorized, exactly like a wrong token,
// so that a caller without a valid token cannot tell which agent ids exist.
std::expected<Accepted, Refusal> check_request(const Request& request, const TokenLookup& token_for);

// The agent id of a request target "/mcp/<id>" (query ignored): non-empty and
// without "/". None for any other target.
std::optional<std::string> mcp_path_agent(std::string_view target);

// True for "http://127.0.0.1" or "http://localhost", optionally followed by
// ":" and one or more decimal digits; surrounding white space is ignored.
bool origin_is_loopback(std::string_view origin);

// Byte-for-byte equality of two texts whose time depends only on their
// lengths, never on where they first differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace mcp_http
