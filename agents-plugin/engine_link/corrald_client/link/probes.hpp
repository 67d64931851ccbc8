// Asking an engine over plain HTTP on its own port what it is (/health) and
// what it is doing (/ready), before a link is opened or when the application
// decides what to do with a port. Every probe swallows its failures and gives
// nothing; only a read cut by the deadline or the 4 MiB cap is logged
// ("corrald.probe_read_cut"). Plain blocking calls on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "json/value.hpp"

namespace corrald_client {

inline constexpr std::chrono::milliseconds kProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kReadyHalfTimeout{5000};
// A response is never longer than this.
inline constexpr std::size_t kProbeResponseCap = std::size_t{4} << 20;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// One GET of `path` ("/health") with "Connection: close" under one deadline:
// the status and the body (everything after the first blank line; header
// fields are not interpreted), or nothing.
std::optional<HttpResponse> http_get_local(const Endpoint& endpoint, std::string_view path,
                                           std::chrono::milliseconds timeout);

// The status line and body of a complete response text (the parsing half of
// http_get_local): nothing unless the status line is "HTTP/... <code> ..."
// with a code of decimal digits (an optional leading "+") that fits 16 bits.
std::optional<HttpResponse> parse_http_response(std::string_view raw);

// The whole text as one JSON value followed only by JSON white space.
std::optional<json::Value> parse_json_body(std::string_view body);

// GET /health; its body as JSON when the status is 200.
std::optional<json::Value> probe_health_json(std::uint16_t port);
std::optional<json::Value> probe_health_json(std::uint16_t port, std::chrono::milliseconds timeout);

// The "buildId" of GET /health on `port` when it answers 200 with a JSON
// object holding it as a string; none otherwise.
std::optional<std::string> health_build_id(std::uint16_t port, std::chrono::milliseconds timeout);
// The build id of the first port, in order, that names one so; none when no
// port does.
std::optional<std::string> first_build_id(const std::vector<std::uint16_t>& ports,
                                          std::chrono::milliseconds timeout = kProbeTimeout);

// GET /ready; its body as JSON whatever the status.
std::optional<json::Value> ready_json(std::uint16_t port, std::chrono::milliseconds timeout);

// GET /health (1.5 s) and, when it answers 200 with JSON, GET /ready (5 s).
struct HealthAndReady {
  std::optional<json::Value> health;
  std::optional<json::Value> ready;
};
HealthAndReady fetch_health(std::uint16_t port);
HealthAndReady fetch_health(std::uint16_t port, std::chrono::milliseconds health_timeout,
                            std::chrono::milliseconds ready_timeout);

// GET /ready (1.5 s): its `busyAgents` when a non-negative integer.
std::optional<std::uint64_t> probe_ready(std::uint16_t port);
std::optional<std::uint64_t> probe_ready(std::uint16_t port, std::chrono::milliseconds timeout);

// The agent ids of a /ready document's `children` whose `alive` is not false,
// sorted by their bytes (equal ids keep document order); nothing unless the
// document is an object with a `children` array.
std::optional<std::vector<std::string>> sorted_string_list(const json::Value& ready);

}  // namespace corrald_client
