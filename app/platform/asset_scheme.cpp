/*
 * Serves allowed local files to the interface's pages over the asset scheme. register_asset_scheme
 * ties a web context to an AssetScope; on_asset_request then decodes each URL to a path, asks the
 * scope about exactly that path, and only then touches the file system. Refused and unreadable
 * files get the same empty 404. The scope is shared between threads under its own mutex.
 */
#include "app/platform/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <array>
#include <utility>

namespace platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty answer with `status`.
void finish_empty(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  // The response and the request hold their own references, so the local ones are dropped here.
  g_object_unref(stream);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scope = static_cast<const AssetScope*>(data);
  // The ENCODED flag leaves the escapes in the path, so asset_file_path decodes them just once.
  // Decoded twice, "a%2520b" would name "a b" instead of "a%20b".
  GUri* parsed = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  std::optional<std::string> path;
  if (parsed) {
    const char* host = g_uri_get_host(parsed);
    path = asset_file_path(host ? host : "", g_uri_get_path(parsed));
    // The views passed above point into `parsed`, but the path is a string of its own and outlives
    // it.
    g_uri_unref(parsed);
  }
  if (!path || !scope->allows(*path)) return finish_empty(request, 404, "Not Found");
  GFile* file = g_file_new_for_path(path->c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  // A folder, a failed query and a failed open all leave the stream null.
  GFileInputStream* stream = info && g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR
                                 ? g_file_read(file, nullptr, nullptr)
                                 : nullptr;
  if (!stream) {
    if (info) g_object_unref(info);
    g_object_unref(file);
    return finish_empty(request, 404, "Not Found");
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(g_file_info_get_size(info)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(asset_content_type(*path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(info);
  g_object_unref(file);
}

}  // namespace

void AssetScope::allow(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool AssetScope::allows(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Compares text byte for byte without resolving anything: "/a/./b" isn't allowed by "/a/b".
  return paths_.contains(path);
}

std::optional<std::string> asset_file_path(std::string_view host, std::string_view encoded_path) {
  if (host != "localhost") return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < encoded_path.size(); ++i) {
    if (encoded_path[i] != '%') {
      out.push_back(encoded_path[i]);
      continue;
    }
    // Both digits must lie inside the path: a closing "%4" is refused, a closing "%41" is "A".
    if (i + 2 >= encoded_path.size()) return std::nullopt;
    const int hi = hex_value(encoded_path[i + 1]);
    const int lo = hex_value(encoded_path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Gives a byte, not a character: "%C3" is 12 * 16 + 3 = 195, the first of the two bytes of a
    // UTF-8 letter.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // c_str() would end at a NUL, so the file opened would differ from the path the scope was asked
  // about.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  // "/%2Fa" decodes to "//a"; dropping one slash gives the "/a" the scope knows.
  if (out.starts_with("//")) out.erase(0, 1);  // the path was one encoded segment
  if (!out.starts_with('/')) return std::nullopt;
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"ogv", "video/ogg"},
      {"webm", "video/webm"},
  }};
  const std::size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a folder, as in "/a.mp4/b".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (const char c : path.substr(dot + 1)) ext.push_back(lower(c));
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

void register_asset_scheme(WebKitWebContext* web, const AssetScope& scope) {
  // The context gets a bare pointer and no destroy function, so it never frees the scope. The
  // handler casts it back to const.
  webkit_web_context_register_uri_scheme(web, "asset", on_asset_request, const_cast<AssetScope*>(&scope), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
}

}  // namespace platform
