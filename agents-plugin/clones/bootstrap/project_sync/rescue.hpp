// The colliding files moved aside before a sync-to-origin checkout, as the
// member "rescued" of the project-sync result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

struct RescueReport {
  std::string dir;                 // the folder the colliding files were moved into
  std::vector<std::string> paths;  // the relative paths that were moved
};

// Appends the member "rescued" to an object the caller has opened (the writer
// places the comma): {"dir":..,"paths":[..]}, or null for no report (the
// project-sync result leaves the member out instead). Texts that are not
// valid UTF-8 are written with U+FFFD. Never fails.
void write_rescued_member(json::Writer<json::StringSink>& w, const std::optional<RescueReport>& report);

}  // namespace agents::clone
