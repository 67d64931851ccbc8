#include "app/platform/page_call.hpp"

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/context/authority.hpp"

namespace platform {

app_context::GateVerdict admit(const app_context::Authority& authority, std::string_view name, std::string_view window,
                               std::string_view webview, std::string_view uri) {
  app_context::Origin origin{app_context::is_local_url(uri), std::string(uri)};
  return app_context::gate(authority, name, window, webview, origin);
}

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

api::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid Base64 body: length not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      std::int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0 || pad > 0) return std::unexpected("invalid Base64 body");
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

api::Result<api::Body> body_from_bridge(std::string body, std::string_view headers, bool raw) {
  if (!raw) return api::Body{std::move(body)};
  api::RawBody out;
  auto bytes = base64_decode(body);
  if (!bytes) return std::unexpected(bytes.error());
  out.bytes = std::move(*bytes);
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(headers, ec);
  if (ec || !parsed.is_array()) return std::unexpected("invalid headers: not a list of pairs");
  for (const auto& pair : parsed.get_array()) {
    const auto* items = pair.if_array();
    if (!items || items->size() != 2 || !(*items)[0].is_string() || !(*items)[1].is_string()) {
      return std::unexpected("invalid headers: not a list of pairs");
    }
    out.headers.emplace_back(std::string((*items)[0].get_string()), std::string((*items)[1].get_string()));
  }
  return api::Body{std::move(out)};
}

}  // namespace platform
