// What a host cleanup may remove and how far it has come, as its marker in the
// store settings list "cleanupMarkers" holds them under "footprint" and
// "phase". These are the readers of those two members; the marker itself is
// read and written by the cleanup.
//
// Each reader takes the value as read (json/buffered.hpp), where a member
// given twice is seen and refused, or a parsed value (read through the same
// rules). Records take the object form (unknown members skipped) or the array
// of their members in declared order. A failure fails the whole record: no
// partial footprint. Pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/buffered.hpp"
#include "json/failure.hpp"
#include "json/value.hpp"

namespace cleanup {

// A folder to remove.
struct Root {
  std::string path;
  bool if_empty = false;  // "ifEmpty": remove it only when it is empty

  bool operator==(const Root&) const = default;
};

// A folder whose leftover scratch entries (names starting with `prefix`) go too.
struct Siblings {
  std::string dir;
  std::string prefix;

  bool operator==(const Siblings&) const = default;
};

struct Footprint {
  std::string host;                    // the local machine or a host id
  std::vector<Root> roots;
  std::optional<std::string> project;  // null reads as none
  std::vector<Siblings> siblings;      // absent reads as none

  // "host" and "roots" are required ("host" is checked first); "ifEmpty"
  // defaults to false; "dir" and "prefix" are required.
  static json::Result<Footprint> from_value(const json::Buffered& v);
  static json::Result<Footprint> from_value(const json::Value& v);

  bool operator==(const Footprint&) const = default;
};

enum class Phase : std::uint8_t {
  preflight,  // still checking; nothing removed yet
  deleting,   // removal under way
};

std::string_view spelling(Phase phase);

// A phase: its name as a string, or an object with the name as its one key
// and null as its value. Any other name fails ("unknown variant").
json::Result<Phase> phase_from_value(const json::Buffered& v);
json::Result<Phase> phase_from_value(const json::Value& v);

}  // namespace cleanup
