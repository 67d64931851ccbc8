// Includes Asio. The update's HTTPS client (Beast over OpenSSL, the system's
// trust store): one GET that follows up to 10 redirects, with deadlines for
// the response head, each body piece and the whole body, and the archive's
// size caps. A piece is one chunk of a chunked body, else one read of at
// most FetchLimits::max_piece bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_update/release.hpp"

namespace app_update {

struct TlsOptions {
  // A further trusted CA (PEM), for tests only: the system's store stays trusted.
  std::optional<std::filesystem::path> extra_ca;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool allow_plain_http = false;
};

struct Deadlines {
  std::chrono::milliseconds head{std::chrono::seconds(60)};
  std::chrono::milliseconds piece{std::chrono::seconds(60)};
  std::chrono::milliseconds body{std::chrono::seconds(1800)};
};

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = "vantory-updater";
};

// Called after each piece with the bytes so far and the announced length.
using OnPiece = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, FetchError>> fetch(
    FetchRequest request, TlsOptions tls, Deadlines deadlines, FetchLimits limits, OnPiece on_piece);

}  // namespace app_update
