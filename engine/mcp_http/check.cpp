#include "engine/mcp_http/check.hpp"

#include <algorithm>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace mcp_http {
namespace {

constexpr std::string_view kVersions[] = {"2025-06-18", "2025-03-26"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The presented bearer token, or none when the header is missing or not of
// the form "Bearer <token>" / "bearer <token>".
std::optional<std::string_view> bearer_token(const RequestHead& head) {
  const auto value = head.header("authorization");
  if (!value || value->size() < 7) return std::nullopt;
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  const auto token = trim(value->substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// Parses the body the way every JSON text of the system is read; none when it
// is not valid JSON.
std::optional<json::Value> parse_body(std::string_view body) {
  json::Arena arena;
  auto doc = json::read_document(body, arena);
  if (!doc) return std::nullopt;
  auto value = json::to_value(*doc);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_initialize(const std::optional<json::Value>& body) {
  if (!body || !body->is_object()) return false;
  const auto* method = body->get_object().if_contains("method");
  return method != nullptr && method->is_string() && method->get_string() == "initialize";
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view lower_name) const {
  const auto it = headers.find(std::string(lower_name));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead head;
  bool first = true;
  while (true) {
    const auto eol = text.find("\r\n");
    const auto piece = text.substr(0, eol);
    if (first) {
      first = false;
      const auto sp = piece.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      head.method = std::string(piece.substr(0, sp));
      auto rest = piece.substr(sp + 1);
      head.target = std::string(rest.substr(0, rest.find(' ')));
    } else if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
      head.headers.insert_or_assign(lower_ascii(trim(piece.substr(0, colon))),
                                    std::string(trim(piece.substr(colon + 1))));
    }
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 2);
  }
  return head;
}

std::string_view refusal_code(Refusal r) {
  switch (r) {
    case Refusal::method_not_allowed: return "methodNotAllowed";
    case Refusal::too_large: return "tooLarge";
    case Refusal::unknown_agent: return "unknownAgent";
    case Refusal::unauthorized: return "unauthorized";
    case Refusal::bad_origin: return "badOrigin";
    case Refusal::not_acceptable: return "notAcceptable";
    case Refusal::bad_version: return "badVersion";
    case Refusal::bad_request: return "badRequest";
  }
  return "badRequest";
}

std::string_view refusal_body(Refusal r) {
  switch (r) {
    case Refusal::method_not_allowed: return R"({"error":"methodNotAllowed"})";
    case Refusal::too_large: return R"({"error":"tooLarge"})";
    case Refusal::unknown_agent: return R"({"error":"unknownAgent"})";
    case Refusal::unauthorized: return R"({"error":"unauthorized"})";
    case Refusal::bad_origin: return R"({"error":"badOrigin"})";
    case Refusal::not_acceptable: return R"({"error":"notAcceptable"})";
    case Refusal::bad_version: return R"({"error":"badVersion"})";
    case Refusal::bad_request: return R"({"error":"badRequest"})";
  }
  return R"({"error":"badRequest"})";
}

int refusal_status(Refusal r) {
  switch (r) {
    case Refusal::method_not_allowed: return 405;
    case Refusal::too_large: return 413;
    case Refusal::unknown_agent: return 404;
    case Refusal::unauthorized: return 401;
    case Refusal::bad_origin: return 403;
    case Refusal::not_acceptable: return 406;
    case Refusal::bad_version: return 400;
    case Refusal::bad_request: return 400;
  }
  return 400;
}

std::string_view refusal_allow(Refusal r) { return r == Refusal::method_not_allowed ? "POST" : ""; }

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit compare
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::optional<std::string> mcp_path_agent(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/mcp/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  const auto id = target.substr(kPrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

bool origin_is_loopback(std::string_view origin) {
  origin = trim(origin);
  for (std::string_view host : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!origin.starts_with(host)) continue;
    const auto rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::expected<Accepted, Refusal> check_request(const Request& request, const TokenLookup& token_for) {
  const RequestHead& head = request.head;
  if (head.method != "POST") return std::unexpected(Refusal::method_not_allowed);
  if (request.body_length > kMaxBody) return std::unexpected(Refusal::too_large);

  auto agent = mcp_path_agent(head.target);
  if (!agent) return std::unexpected(Refusal::unknown_agent);

  // An agent without a known token is refused exactly like a wrong token, and
  // the comparison runs either way, so neither the answer nor its timing tells
  // a caller without a valid token whether the agent exists.
  const auto expected = token_for ? token_for(*agent) : std::nullopt;
  const auto presented = bearer_token(head);
  const std::string_view presented_text = presented.value_or(std::string_view());
  const bool matches = equal_constant_time(presented_text, expected ? std::string_view(*expected) : presented_text);
  if (!expected || !presented || !matches) return std::unexpected(Refusal::unauthorized);

  if (const auto origin = head.header("origin"); origin && !origin_is_loopback(*origin))
    return std::unexpected(Refusal::bad_origin);

  if (const auto accept = head.header("accept"); !accept || accept->find("application/json") == std::string_view::npos)
    return std::unexpected(Refusal::not_acceptable);

  auto body = parse_body(request.body);
  if (const auto version = head.header("mcp-protocol-version")) {
    const bool supported = std::find(std::begin(kVersions), std::end(kVersions), *version) != std::end(kVersions);
    if (!supported && !is_initialize(body)) return std::unexpected(Refusal::bad_version);
  }
  if (!body || !body->is_object()) return std::unexpected(Refusal::bad_request);

  return Accepted{std::move(*agent), std::move(body->as_object())};
}

}  // namespace mcp_http
