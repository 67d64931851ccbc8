/*
 * Turns a drop's URI list into local paths and a JSON payload, and pairs drop and list whichever
 * comes first. Both DropTracker::list and DropTracker::drop call follow first, which discards what
 * belongs to another drag. The call that finds the other half already stored answers the payload
 * and clears the state, so one drop is reported at most once.
 */
#include "app/platform/drop.hpp"

#include <glib.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace platform {

namespace {

bool local_host(const char* host) {
  if (!host || !*host) return true;
  if (g_ascii_strcasecmp(host, "localhost") == 0) return true;
  // The name belongs to GLib and must not be freed.
  const char* self = g_get_host_name();
  return self && g_ascii_strcasecmp(host, self) == 0;
}

}  // namespace

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    char* host = nullptr;
    // On success both strings are ours to free. On failure the path is null, and g_free accepts
    // null, so the two frees below need no check.
    char* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    if (path && local_host(host) && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

std::string drag_drop_payload(const std::vector<std::string>& paths, int x, int y) {
  boost::json::array list;
  for (const std::string& p : paths) list.emplace_back(p);
  boost::json::object payload;
  payload["paths"] = std::move(list);
  payload["position"] = boost::json::object{{"x", x}, {"y", y}};
  return boost::json::serialize(payload);
}

bool DropTracker::follow(const void* drag) {
  if (drag == drag_) return false;
  drag_ = drag;
  uris_.reset();
  dropped_.reset();
  return true;
}

std::optional<std::string> DropTracker::list(const void* drag, std::vector<std::string> uris) {
  follow(drag);
  if (dropped_) {
    // Copied before the reset, which ends the life of the stored point.
    Point at = *dropped_;
    dropped_.reset();
    uris_.reset();
    return payload(uris, at);
  }
  uris_ = std::move(uris);
  return std::nullopt;
}

std::optional<std::string> DropTracker::drop(const void* drag, int x, int y) {
  follow(drag);
  if (!uris_) {
    dropped_ = Point{x, y};
    return std::nullopt;
  }
  std::vector<std::string> uris = std::move(*uris_);
  // A moved-from optional still holds a value, so without this reset a second drop would find an
  // empty list here instead of waiting for the next one.
  uris_.reset();
  return payload(uris, Point{x, y});
}

std::optional<std::string> DropTracker::payload(const std::vector<std::string>& uris, Point at) {
  std::vector<std::string> paths = local_paths(uris);
  if (paths.empty()) return std::nullopt;
  return drag_drop_payload(paths, at.x, at.y);
}

}  // namespace platform
