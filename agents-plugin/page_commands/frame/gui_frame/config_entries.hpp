// The answer of the settings reads: one entry per key found, in the order the
// keys were asked for, each with the label of the file that supplied it.
#pragma once

#include <string>
#include <vector>

#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "json/value.hpp"

namespace gui {

struct ConfigEntry {
  std::string key;    // exactly as asked for
  json::Value value;  // never null
  std::string source;
};

// [{"key","value","source"}, ...] in the entries' order.
Written config_entries_to_json(const std::vector<ConfigEntry>& entries);

}  // namespace gui
