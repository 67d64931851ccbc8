/*
 * Splits an absolute URL from left to right into scheme, authority and the rest, and builds its
 * normalized text from the parts. The scheme comes first because it decides the path taken: the
 * web schemes are parsed down to host, port and path, while others keep their text and only have a
 * host picked out. Any part that can't be read ends the parse without a result, so callers never
 * see a half-filled Url. Nothing is shared between calls.
 */
#include "agents-plugin/agent_browser/browser/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace browser {

namespace {

// Compares with lower-case names, so the scheme has to be lowered before the call.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string_view s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be as signed char.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// A '%' is refused, so percent-encoded hosts don't parse, while bytes from 0x80 up pass unchanged.
bool host_char_ok(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input) {
  std::string cleaned;
  for (char c : trim_controls(input)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view s = cleaned;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // Dots are allowed here, so "localhost:3000" and "example.com:80" parse as URLs whose scheme is
  // the part before the colon, with no host.
  for (char c : s.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.scheme = lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!special(url.scheme)) {
    url.text = url.scheme + ":" + std::string(rest);
    if (rest.starts_with("//")) {
      std::string_view auth = rest.substr(2);
      auth = auth.substr(0, auth.find_first_of("/?#"));
      if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
      url.host = lower(auth.substr(0, auth.find(':')));
    }
    return url;
  }
  // special schemes: any run of slashes (or backslashes) starts the authority;
  // a file URL's authority is what two slashes introduce ("file:///etc" has none)
  const bool file = url.scheme == "file";
  std::size_t i = 0;
  if (file) {
    if (rest.starts_with("//")) i = 2;
  } else {
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  }
  const bool no_authority = file && i == 0;
  rest = rest.substr(i);
  const std::size_t auth_end = no_authority ? 0 : rest.find_first_of("/\\?#");
  std::string_view auth = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  std::string userinfo;
  // The last '@' ends the user info, so "a@b@host" has the host "host".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth;
  std::string_view port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!auth.empty() && auth.front() == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port_text = auth.substr(c + 1);
  }
  if (host.empty() && url.scheme != "file") return std::nullopt;
  if (!host.empty() && host.front() != '[') {
    for (char c : host) {
      if (!host_char_ok(c)) return std::nullopt;
    }
  }
  url.host = lower(host);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be digits: "80x" stops early and is refused, as are numbers that
    // overflow or exceed 65535.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  std::string path;
  for (char c : tail) path.push_back(c == '\\' ? '/' : c);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  url.text = url.scheme + "://";
  if (!userinfo.empty()) url.text += userinfo + "@";
  url.text += url.host;
  if (url.port) url.text += ":" + std::to_string(*url.port);
  url.text += path;
  return url;
}

}  // namespace browser
