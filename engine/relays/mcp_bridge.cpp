#include "engine/relays/mcp_bridge.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/mcp_http/check.hpp"
#include "engine/relays/connect_wait.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "kit/utf8.hpp"

namespace mcp_bridge {

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, bool plus_ok) {
  if (plus_ok && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void say(std::FILE* err, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeout.count();
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A non-blocking connect that must finish within the connect time-out; the
// socket is blocking again on success.
int connect_within(const addrinfo& ai) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  if (relays::connect_within(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connection for `target`, or the failure kind. A host name may resolve to
// several addresses (localhost: ::1 and 127.0.0.1); each is tried in turn, each
// within the connect time-out, so a service on only one of them is reached.
std::expected<int, UpstreamFailure> connect_target(const BridgeTarget& target) {
  if (target.socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (target.socket->empty() || target.socket->size() >= sizeof addr.sun_path) {
      return std::unexpected(UpstreamFailure::socketUnavailable);
    }
    std::memcpy(addr.sun_path, target.socket->data(), target.socket->size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(UpstreamFailure::socketUnavailable);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return std::unexpected(UpstreamFailure::socketUnavailable);
    }
    return fd;
  }
  // The target's host is one of the three loopback names (parse_url), so
  // its addresses are known without a name lookup: the C library's would
  // load the host's name-service modules into the statically linked engine.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(target.port);
  v6.sin6_addr = in6addr_loopback;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(target.port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  second.ai_addrlen = sizeof v4;
  addrinfo first{};
  first.ai_family = AF_INET6;
  first.ai_socktype = SOCK_STREAM;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  first.ai_addrlen = sizeof v6;
  const addrinfo* list = nullptr;
  if (target.host == "127.0.0.1") {
    list = &second;
  } else if (target.host == "::1") {
    list = &first;
  } else if (target.host == "localhost") {
    first.ai_next = &second;
    list = &first;
  } else {
    return std::unexpected(UpstreamFailure::unreachable);
  }
  const int fd = connect_each(list);
  if (fd < 0) return std::unexpected(UpstreamFailure::unreachable);
  return fd;
}

enum class ReadOutcome { data, end, error };

ReadOutcome read_some(int fd, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::error;
    if (n == 0) return ReadOutcome::end;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals(trim(line.substr(0, colon)), "content-length")) continue;
    if (auto n = parse_unsigned(trim(line.substr(colon + 1)), UINT64_MAX, true)) return n;
  }
  return std::nullopt;
}

std::expected<std::string, UpstreamFailure> read_body(int fd, std::string body, std::optional<std::uint64_t> length) {
  if (length) {
    if (*length > kMaxBody) return std::unexpected(UpstreamFailure::tooLarge);
    while (body.size() < *length) {
      const ReadOutcome r = read_some(fd, body);
      if (r == ReadOutcome::error) return std::unexpected(UpstreamFailure::unreachable);
      if (r == ReadOutcome::end) break;
    }
    if (body.size() > *length) body.resize(*length);
    return body;
  }
  for (;;) {
    if (body.size() > kMaxBody) return std::unexpected(UpstreamFailure::tooLarge);
    const ReadOutcome r = read_some(fd, body);
    if (r == ReadOutcome::error) return std::unexpected(UpstreamFailure::unreachable);
    if (r == ReadOutcome::end) break;
  }
  if (body.size() > kMaxBody) return std::unexpected(UpstreamFailure::tooLarge);
  return body;
}

std::string id_json_of(const bj::value* message) {
  if (message != nullptr && message->is_object()) {
    if (const bj::value* id = message->as_object().if_contains("id")) return bj::serialize(*id);
  }
  return "null";
}

std::string method_of(const bj::value& message) {
  if (message.is_object()) {
    if (const bj::value* m = message.as_object().if_contains("method"); m && m->is_string()) {
      return std::string(m->as_string());
    }
  }
  return "-";
}

enum class LineRead : std::uint8_t { line, too_long, end };

// Reads the next input line (its line feed kept) into `line`, holding at most
// `cap` bytes besides the line feed. A longer line is reported once the cap
// is passed (through `on_too_long`, before the rest is read), then read to its
// end and dropped. `end` only when nothing was left to read.
LineRead read_line(std::FILE* in, std::string& line, std::size_t cap, const std::function<bool()>& on_too_long) {
  line.clear();
  bool over = false;
  bool any = false;
  for (;;) {
    const int c = ::getc_unlocked(in);
    if (c == EOF) break;
    any = true;
    if (c == '\n') {
      if (!over) line.push_back('\n');
      break;
    }
    if (over) continue;
    if (line.size() >= cap) {
      over = true;
      line.clear();
      if (!on_too_long()) return LineRead::too_long;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (over) return LineRead::too_long;
  return any ? LineRead::line : LineRead::end;
}

bool write_reply(std::FILE* out, std::string reply) {
  reply.push_back('\n');
  return std::fwrite(reply.data(), 1, reply.size(), out) == reply.size() && std::fflush(out) == 0;
}

std::optional<std::string> forward(const BridgeTarget& target, std::string_view token,
                                   const std::optional<std::string>& version, const bj::value& message,
                                   std::string_view body, std::FILE* err) {
  const auto start = Clock::now();
  const std::string request = build_request(target, token, body, version);
  std::expected<UpstreamResponse, UpstreamFailure> outcome = std::unexpected(UpstreamFailure::unreachable);
  if (auto fd = connect_target(target); !fd) {
    outcome = std::unexpected(fd.error());
  } else {
    Fd conn(*fd);
    if (set_io_timeouts(conn.fd)) outcome = mcp_bridge::exchange(conn.fd, request);
  }
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::string method = method_of(message);
  const std::string id = id_json_of(&message);

  if (!outcome && outcome.error() == UpstreamFailure::socketUnavailable) {
    say(err, fmt::format("mcp_bridge outcome=socketUnavailable method={} took_ms={}", method, took_ms));
    return error_reply(id, -32603, "socket unavailable");
  }
  const auto forwarded = [&](std::string_view upstream) {
    say(err, fmt::format("mcp_bridge outcome=forwarded method={} upstream={} took_ms={}", method, upstream, took_ms));
  };
  if (!outcome && outcome.error() == UpstreamFailure::tooLarge) {
    forwarded("tooLarge");
    return error_reply(id, -32603, "upstream response too large");
  }
  if (!outcome) {
    forwarded("unreachable");
    return error_reply(id, -32000, "endpoint unreachable");
  }
  forwarded(std::to_string(outcome->status));
  return status_reply(outcome->status, outcome->body, id);
}

}  // namespace

std::expected<BridgeArgs, std::string> parse_args(std::span<const std::string> args) {
  BridgeArgs out;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& flag = args[i];
    if (flag != "--url" && flag != "--socket" && flag != "--path" && flag != "--token-env") {
      return std::unexpected("unexpected argument: " + flag);
    }
    std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    i += 2;
    if (flag == "--url") {
      out.url = std::move(value);
    } else if (flag == "--socket") {
      out.socket = std::move(value);
    } else if (flag == "--path") {
      out.path = std::move(value);
    } else {
      if (value.empty()) return std::unexpected(std::string(kUsage));
      out.token_env = std::move(value);
    }
  }
  const bool url_form = out.url && !out.url->empty() && !out.socket && !out.path;
  const bool socket_form = !out.url && out.socket && out.path && !out.socket->empty() && out.path->size() > 1 &&
                           out.path->front() == '/';
  if (!url_form && !socket_form) return std::unexpected(std::string(kUsage));
  return out;
}

std::string token_env_name(std::span<const std::string> args) {
  if (auto parsed = parse_args(args)) return parsed->token_env;
  return std::string(kDefaultTokenEnv);
}

std::expected<BridgeTarget, std::string> parse_url(std::string_view url) {
  const auto usage = std::unexpected(std::string(kUsage));
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return usage;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return usage;
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash);
  if (path.size() <= 1) return usage;

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return usage;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(':')) return usage;
    port_text = after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return usage;
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    if (port_text.find(':') != std::string_view::npos) return usage;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return usage;
  const auto port = parse_unsigned(port_text, 65535, false);
  if (!port) return usage;
  return BridgeTarget{std::string(host), std::string(path), std::nullopt, static_cast<std::uint16_t>(*port)};
}

BridgeTarget socket_target(std::string socket, std::string path) {
  return BridgeTarget{"localhost", std::move(path), std::move(socket), 0};
}

int connect_each(const addrinfo* list) {
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) fd = connect_within(*ai);
  return fd;
}

std::string build_request(const BridgeTarget& target, std::string_view token, std::string_view body,
                          const std::optional<std::string>& version) {
  std::string host = target.host;
  if (!target.socket) {
    host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    host += ":" + std::to_string(target.port);
  }
  std::string out = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n",
      target.path, host, body.size(), token);
  if (version) out += "MCP-Protocol-Version: " + *version + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

std::expected<UpstreamResponse, UpstreamFailure> exchange(int fd, std::string_view request) {
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(UpstreamFailure::unreachable);
    request.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string buffer;
  std::size_t head_end = std::string::npos;
  for (;;) {
    const ReadOutcome r = read_some(fd, buffer);
    if (r == ReadOutcome::error) return std::unexpected(UpstreamFailure::unreachable);
    if (r == ReadOutcome::end) return std::unexpected(UpstreamFailure::badResponse);
    head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (buffer.size() > kMaxHead) return std::unexpected(UpstreamFailure::badResponse);
  }
  head_end += 4;
  const std::string head = kit::lossy_utf8(std::string_view(buffer).substr(0, head_end));

  // The status is the second word; the first is not checked.
  std::string_view words = head;
  std::optional<std::string_view> second;
  for (int index = 0; index < 2; ++index) {
    while (!words.empty() && is_space(words.front())) words.remove_prefix(1);
    std::size_t end = 0;
    while (end < words.size() && !is_space(words[end])) ++end;
    if (end == 0) break;
    if (index == 1) second = words.substr(0, end);
    words.remove_prefix(end);
  }
  if (!second) return std::unexpected(UpstreamFailure::badResponse);
  const auto status = parse_unsigned(*second, 65535, true);
  if (!status) return std::unexpected(UpstreamFailure::badResponse);

  auto body = read_body(fd, buffer.substr(head_end), content_length(head));
  if (!body) return std::unexpected(body.error());
  return UpstreamResponse{static_cast<std::uint16_t>(*status), std::move(*body)};
}

std::string error_reply(std::string_view id_json, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id_json, code,
                     bj::serialize(bj::string_view(message.data(), message.size())));
}

std::optional<std::string> status_reply(std::uint16_t status, std::string_view body, std::string_view id_json) {
  switch (status) {
    case 200: return std::string(trim_end(kit::lossy_utf8(body)));
    case 202: return std::nullopt;
    case 401: return error_reply(id_json, -32001, "unauthorized");
    default: return error_reply(id_json, -32603, fmt::format("upstream status {}", status));
  }
}

bool known_version(std::string_view version) {
  return version == mcp_http::kNewestVersion || version == mcp_http::kOlderVersion;
}

std::string too_large_reply() { return error_reply("null", -32700, "request too large"); }

std::optional<std::string> handle_line(const BridgeTarget& target, std::string_view token, BridgeSession& session,
                                       std::string_view line, std::FILE* err) {
  const std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  if (text.size() > mcp_http::kMaxBody) {
    say(err, "mcp_bridge outcome=tooLarge");
    return too_large_reply();
  }
  boost::system::error_code ec;
  bj::value message = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) {
    say(err, "mcp_bridge outcome=parseError");
    return error_reply("null", -32700, "parse error");
  }
  if (method_of(message) == "initialize") {
    std::optional<std::string> reply = forward(target, token, std::nullopt, message, text, err);
    if (reply) {
      bj::value answer = bj::parse(*reply, ec);
      if (!ec) {
        // The version goes into a request header: only one the endpoint
        // speaks, never the upstream's text as it came (a line break would
        // end the header).
        if (const bj::value* v = answer.find_pointer("/result/protocolVersion", ec);
            v && v->is_string() && known_version(std::string_view(v->as_string()))) {
          session.negotiated_version = std::string(v->as_string());
        }
      }
    }
    return reply;
  }
  return forward(target, token, session.negotiated_version, message, text, err);
}

int run(std::span<const std::string> args, const std::optional<std::string>& token, std::FILE* in, std::FILE* out,
        std::FILE* err) {
  auto parsed = parse_args(args);
  if (!parsed) {
    say(err, parsed.error());
    return 2;
  }
  BridgeTarget target;
  if (parsed->url) {
    auto url = parse_url(*parsed->url);
    if (!url) {
      say(err, url.error());
      return 2;
    }
    target = std::move(*url);
  } else {
    target = socket_target(*parsed->socket, *parsed->path);
  }
  if (!token || token->empty()) {
    say(err, "mcp_bridge outcome=noToken var=" + parsed->token_env);
    return 2;
  }

  BridgeSession session;
  std::string line;
  line.reserve(mcp_http::kMaxBody + kLineMargin + 1);
  // Answered while the rest of the line is still coming, so the caller
  // learns at once; false when the answer could not be written.
  const std::function<bool()> refuse = [&] {
    say(err, "mcp_bridge outcome=tooLarge");
    return write_reply(out, too_large_reply());
  };
  for (;;) {
    const LineRead read = read_line(in, line, mcp_http::kMaxBody + kLineMargin, refuse);
    if (read == LineRead::end) break;
    if (read == LineRead::too_long) {
      if (std::ferror(out) != 0) break;
      continue;
    }
    if (!kit::valid_utf8(line)) break;
    std::optional<std::string> reply = handle_line(target, *token, session, line, err);
    if (!reply) continue;
    if (!write_reply(out, std::move(*reply))) break;
  }
  return 0;
}

}  // namespace mcp_bridge
