#include "agents-plugin/providers/claude/effort_defaults/payload.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace effort_defaults {

std::string payload_json(const std::map<std::string, std::string>& models) {
  std::string out;
  json::StringSink sink(out);
  ui_state::TextWriter w(sink);
  w.begin_object();
  // A key repaired to a text another key holds is left out, so no key repeats.
  ui_state::write_members(
      w, models, [](const auto& entry) -> std::string_view { return entry.first; },
      [&w](const auto& entry) { ui_state::write_text(w, entry.second); });
  w.end_object();
  return out;
}

}  // namespace effort_defaults
