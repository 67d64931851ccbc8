/*
 * Writes holders as JSON appended to the caller's string. A listing and a stop's answer share one
 * array writer, so a holder has the same keys in the same order in both.
 */
#include "agents-plugin/clones/removal/folder_holders/holder.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace folder_holders {

namespace {

void write_holders(json::Writer<json::StringSink>& w, const std::vector<FolderHolder>& holders) {
  w.begin_array();
  for (const FolderHolder& h : holders) {
    w.begin_object();
    w.key("pid");
    w.u64(h.pid);
    w.key("start");
    // Start and command are text read from the system and may hold invalid UTF-8, hence
    // write_text; the scope below is one of two fixed words.
    ui_state::write_text(w, h.start);
    w.key("command");
    ui_state::write_text(w, h.command);
    w.key("leftover");
    w.boolean(h.leftover);
    w.key("signalled");
    w.boolean(h.signalled);
    w.key("scope");
    w.string(spelling(h.scope));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string_view spelling(HolderScope scope) {
  switch (scope) {
    case HolderScope::clone: return "clone";
    case HolderScope::scratch: return "scratch";
  }
  // Reached just for a value outside the enumerators; without it such a value would run off the
  // end of the function, which is undefined behaviour.
  return "clone";
}

void FolderHolder::list_to_json(const std::vector<FolderHolder>& holders, std::string& out) {
  json::StringSink sink(out);
  json::Writer w(sink);
  write_holders(w, holders);
}

void FolderHolder::stop_result_to_json(std::uint64_t signalled, const std::vector<FolderHolder>& remaining,
                                       std::string& out) {
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("signalled");
  w.u64(signalled);
  w.key("remaining");
  write_holders(w, remaining);
  w.end_object();
}

}  // namespace folder_holders
