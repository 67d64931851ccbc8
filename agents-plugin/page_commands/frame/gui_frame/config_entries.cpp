/*
 * Streams the entries into one JSON array, an object per entry in list order; a repeated key is
 * written again, and an empty list still gives an array.
 */
#include "agents-plugin/page_commands/frame/gui_frame/config_entries.hpp"

#include "json/writer.hpp"

namespace gui {

Written config_entries_to_json(const std::vector<ConfigEntry>& entries) {
  std::string out;
  // A starting size, not a limit.
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const ConfigEntry& e : entries) {
    w.begin_object();
    w.key("key");
    w.string(e.key);
    w.key("value");
    w.value(e.value);
    w.key("source");
    w.string(e.source);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace gui
