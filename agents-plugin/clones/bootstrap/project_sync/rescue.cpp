/*
 * Writes the key and then exactly one value on either path, so the caller's object stays well
 * formed.
 */
#include "agents-plugin/clones/bootstrap/project_sync/rescue.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace agents::clone {

void write_rescued_member(json::Writer<json::StringSink>& w, const std::optional<RescueReport>& report) {
  w.key("rescued");
  if (!report) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("dir");
  // These texts may hold invalid UTF-8, which write_text replaces.
  ui_state::write_text(w, report->dir);
  w.key("paths");
  w.begin_array();
  for (const auto& path : report->paths) ui_state::write_text(w, path);
  w.end_array();
  w.end_object();
}

}  // namespace agents::clone
