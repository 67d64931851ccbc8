#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace ui_state {

std::string_view member_key(const json::Object::value_type& member) {
  const auto k = member.key();
  return {k.data(), k.size()};
}

std::string valid_text(std::string_view text) {
  if (kit::valid_utf8(text)) return std::string(text);
  return kit::lossy_utf8(text);
}

void write_text(TextWriter& w, std::string_view text) {
  if (kit::valid_utf8(text)) {
    w.string(text);
    return;
  }
  w.string(kit::lossy_utf8(text));
}

void write_value(TextWriter& w, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const json::String& s = v.get_string();
      write_text(w, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      w.begin_array();
      for (const json::Value& item : v.get_array()) write_value(w, item);
      w.end_array();
      return;
    case boost::json::kind::object: {
      w.begin_object();
      write_members(w, v.get_object(), member_key, [&w](const auto& m) { write_value(w, m.value()); });
      w.end_object();
      return;
    }
    default:
      // Numbers, booleans and null carry no text.
      w.value(v);
      return;
  }
}

}  // namespace ui_state
