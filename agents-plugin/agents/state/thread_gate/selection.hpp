// Selections the life cycle makes over workspace records: the hosts on which
// a project left footprints, and the paths a promotion may write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace thread_gate {

// (host id, the host's remoteBaseRoot) of every host, in stored order, that
// lists `project_id` among its seeded projects and passes `accept`.
std::vector<std::pair<std::string, std::optional<std::string>>> project_footprint_hosts(
    const std::vector<workspace::Host>& hosts, std::string_view project_id,
    const std::function<bool(const workspace::Host&)>& accept);

// A refused candidate of a promotion and why ("unsafeRelpath").
struct RefusedPath {
  std::string path;
  std::string reason;
  bool operator==(const RefusedPath&) const = default;
};

// The candidates a promotion may write, in order: safe relative paths with
// no line feed or carriage return and no ".git" component (folded as the
// clones fold them). Every other candidate is appended to `refused`.
std::vector<std::string> promotable_paths(const std::vector<std::string>& candidates, std::vector<RefusedPath>& refused);

}  // namespace thread_gate
