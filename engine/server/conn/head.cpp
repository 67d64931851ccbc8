// The pure parts of the connection's first look (http.hpp): where a request
// head ends, its parse and route, and the plain replies' texts. Apart from
// the connection task so that what reads a peer's bytes can be built and
// fuzzed without the server.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/server/conn/http.hpp"
#include "kit/utf8.hpp"

namespace server {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> head_end(std::string_view bytes) {
  const std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}


std::optional<RequestHead> parse_request_head(std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const std::size_t space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view target = first.substr(space + 1);
  target = target.substr(0, target.find(' '));
  RequestHead out;
  out.path = std::string(target.substr(0, target.find('?')));

  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(line.substr(0, colon), "upgrade")) continue;
    if (ascii_iequals(trim_ascii_space(line.substr(colon + 1)), "websocket")) {
      out.websocket_upgrade = true;
      break;
    }
  }
  return out;
}

bool is_mcp_path(std::string_view path) { return path == "/mcp" || path.starts_with("/mcp/"); }

Route route_for(const RequestHead& head) {
  if (head.websocket_upgrade) return head.path == "/ws" ? Route::websocket : Route::not_found;
  if (is_mcp_path(head.path)) return Route::mcp;
  if (head.path == "/ready") return Route::ready;
  if (head.path == "/health") return Route::health;
  return Route::not_found;
}

std::string_view json_reason_phrase(unsigned status) {
  switch (status) {
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "OK";
  }
}

std::string_view mcp_reason_phrase(unsigned status) {
  switch (status) {
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "OK";
  }
}

std::string json_reply_text(unsigned status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      json_reason_phrase(status), body.size(), body);
}

std::string lossy_utf8(std::string_view bytes) { return kit::lossy_utf8(bytes); }

}  // namespace server
