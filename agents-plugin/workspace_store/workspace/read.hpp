// The record readers as the file codec runs them: besides the record, they
// report whether marking preserved spellings could change anything, so a load
// that meets neither a lost spelling nor a "_preserved" key skips the rebuild.
#pragma once

#include <string>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "json/value.hpp"

namespace workspace::detail {

struct ReadContext {
  bool lost_spelling = false;  // an enumeration read a string other than "unknown" as unknown
  bool saw_preserved = false;  // some object met by the readers holds a "_preserved" key
};

// The root reader; `root` must be an object, else "expected struct Workspace".
Read<Workspace> read_workspace(const json::Value& root, ReadContext& ctx);

// How a value is named in reading failures: "null", "boolean `true`",
// "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& v);

// True when an object anywhere in `v` holds the key "_preserved".
bool holds_preserved(const json::Value& v);

}  // namespace workspace::detail
