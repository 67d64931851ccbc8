// The first look at a connection's bytes: where the request head ends, its
// text (valid UTF-8), its path and upgrade flag, and the route it takes. The
// head ends at the first CR LF CR LF and nowhere else; the path is the
// target without its query; only an upgrade to "/ws" routes to the
// WebSocket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/server/conn/http.hpp"
#include "fuzz/check.hpp"
#include "kit/utf8.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view peeked = fuzz::text_of(data, size).substr(0, server::kHeadLimit);
  const auto end = server::head_end(peeked);
  if (!end) {
    if (peeked.find("\r\n\r\n") != std::string_view::npos) fault("a head's end is missed", peeked);
    return 0;
  }
  if (*end < 4 || *end > peeked.size() || peeked.substr(*end - 4, 4) != "\r\n\r\n" ||
      peeked.substr(0, *end).find("\r\n\r\n") != *end - 4)
    fault("a head ends elsewhere than at its first empty line", peeked);
  const std::string text = server::lossy_utf8(peeked.substr(0, *end));
  if (!kit::valid_utf8(text)) fault("a head's text is not valid UTF-8", text);
  const auto head = server::parse_request_head(text);
  if (!head) return 0;
  if (head->path.find('?') != std::string::npos) fault("a path keeps its query", text, head->path);
  const server::Route route = server::route_for(*head);
  if (route == server::Route::websocket && (!head->websocket_upgrade || head->path != "/ws"))
    fault("a request that is no upgrade to /ws routes to the WebSocket", text);
  if (route == server::Route::mcp && !server::is_mcp_path(head->path)) fault("a path routes to MCP", head->path);
  return 0;
}
