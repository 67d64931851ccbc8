#include "app/platform/page_keeping.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

std::string lower_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                             nullptr);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  std::string origin = lower_ascii_copy(g_uri_get_scheme(parsed)) + "://" + lower_ascii_copy(host ? host : "");
  if (int port = g_uri_get_port(parsed); port >= 0) origin += ":" + std::to_string(port);
  g_uri_unref(parsed);
  return origin;
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return "";
  const std::string_view scheme = url.substr(0, colon);
  const bool plain = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                     });
  return plain ? lower_ascii_copy(scheme) : "";
}

bool ReloadBudget::take(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWithin) recent_.pop_front();
  if (recent_.size() >= kReloads) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace platform
