/*
 * Turns JSON text into a ShellWorkspace and back. Parsing starts from a default document and hands
 * each value found to one reader from a table, chosen by position in the array form or by key in
 * the object form; the first reader that refuses ends the parse with no document. Both writers
 * build their text by hand in the same field order and share one helper for quoting strings.
 * Nothing is kept between calls.
 */
#include "app/shell_state/workspace.hpp"

#include <span>

#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace shell_state {
namespace {

using json::Buffered;
using json::Kind;

// The range is checked before the narrowing cast: 4294967295 is accepted, while 4294967296 would
// otherwise wrap to 0.
bool read_schema_version(const Buffered& v, ShellWorkspace& doc) {
  if (v.kind() != Kind::uint || v.as_uint() > 0xffffffffu) return false;
  doc.schema_version = static_cast<std::uint32_t>(v.as_uint());
  return true;
}

bool read_enabled_apps(const Buffered& v, ShellWorkspace& doc) {
  if (v.kind() != Kind::object) return false;
  std::map<std::string, bool> apps;
  for (const json::Member& m : v.members()) {
    if (m.value.kind() != Kind::boolean) return false;
    apps[std::string(m.key)] = m.value.as_bool();  // a repeated key keeps its last value
  }
  doc.enabled_apps = std::move(apps);
  return true;
}

// An explicit null is valid and means the same as a missing key, so what the writers put out for
// an empty value reads back.
bool read_last_active(const Buffered& v, ShellWorkspace& doc) {
  if (v.is_null()) {
    doc.last_active_app.reset();
    return true;
  }
  if (v.kind() != Kind::string) return false;
  doc.last_active_app = std::string(v.as_string());
  return true;
}

bool read_close_to_tray(const Buffered& v, ShellWorkspace& doc) {
  if (v.kind() != Kind::boolean) return false;
  doc.windows.close_to_tray = v.as_bool();
  return true;
}

// In array form [] keeps the default, [false] turns close-to-tray off and two items are refused.
// In object form unknown keys are skipped.
bool read_windows(const Buffered& v, ShellWorkspace& doc) {
  doc.windows = {};
  if (v.kind() == Kind::array) {
    const auto items = v.items();
    if (items.size() > 1) return false;
    return items.empty() || read_close_to_tray(items[0], doc);
  }
  if (v.kind() != Kind::object) return false;
  bool seen = false;
  for (const json::Member& m : v.members()) {
    if (m.key != "closeToTray") continue;
    if (seen || !read_close_to_tray(m.value, doc)) return false;
    seen = true;
  }
  return true;
}

using FieldReader = bool (*)(const Buffered&, ShellWorkspace&);
// The index ties this table to kReaders and is also the field's place in the array form, so both
// must change together, along with the literal 4s in parse_shell_workspace.
constexpr std::string_view kKeys[] = {"schemaVersion", "enabledApps", "lastActiveApp", "windows"};
constexpr FieldReader kReaders[] = {read_schema_version, read_enabled_apps, read_last_active, read_windows};

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Refers to the caller's string, which must outlive it; write reports success each time, so quoted
// can drop the result.
struct StringSink {
  std::string& out;
  bool write(std::string_view bytes) {
    out.append(bytes);
    return true;
  }
};

void quoted(std::string& out, std::string_view text) {
  StringSink sink{out};
  (void)json::write_quoted(sink, text);
}

}  // namespace

ShellWorkspace built_in_defaults() {
  ShellWorkspace doc;
  doc.enabled_apps.emplace("agents", true);
  return doc;
}

std::optional<ShellWorkspace> parse_shell_workspace(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  if (!read) return std::nullopt;
  // a missing key takes its reader's default: enabledApps empty, closeToTray true
  ShellWorkspace doc;
  if (read->kind() == Kind::array) {
    const auto items = read->items();
    // This bound also keeps the index below inside kReaders. A shorter array is fine: [2] sets the
    // version and leaves the other fields at their defaults.
    if (items.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!kReaders[i](items[i], doc)) return std::nullopt;
    }
    return doc;
  }
  if (read->kind() != Kind::object) return std::nullopt;
  bool seen[4] = {};
  for (const json::Member& m : read->members()) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (m.key != kKeys[i]) continue;
      // The seen test comes first, so a repeated key is refused without reading its value. A key
      // that matches no entry is ignored.
      if (seen[i] || !kReaders[i](m.value, doc)) return std::nullopt;
      seen[i] = true;
    }
  }
  return doc;
}

std::string write_shell_workspace(const ShellWorkspace& doc) {
  std::string out = "{\n";
  indent(out, 1);
  out += "\"schemaVersion\": " + std::to_string(doc.schema_version) + ",\n";
  indent(out, 1);
  out += "\"enabledApps\": {";
  // An empty map stays on one line as {}.
  if (!doc.enabled_apps.empty()) {
    bool first = true;
    for (const auto& [key, enabled] : doc.enabled_apps) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(out, 2);
      quoted(out, key);
      out += enabled ? ": true" : ": false";
    }
    out += "\n";
    indent(out, 1);
  }
  out += "},\n";
  indent(out, 1);
  out += "\"lastActiveApp\": ";
  if (doc.last_active_app) {
    quoted(out, *doc.last_active_app);
  } else {
    out += "null";
  }
  out += ",\n";
  indent(out, 1);
  out += "\"windows\": {\n";
  indent(out, 2);
  out += doc.windows.close_to_tray ? "\"closeToTray\": true\n" : "\"closeToTray\": false\n";
  indent(out, 1);
  out += "}\n}";
  return out;
}

std::string compact_json(const ShellWorkspace& doc) {
  std::string out = "{\"schemaVersion\":" + std::to_string(doc.schema_version) + ",\"enabledApps\":{";
  bool first = true;
  for (const auto& [key, enabled] : doc.enabled_apps) {
    if (!first) out += ',';
    first = false;
    quoted(out, key);
    out += enabled ? ":true" : ":false";
  }
  out += "},\"lastActiveApp\":";
  if (doc.last_active_app) {
    quoted(out, *doc.last_active_app);
  } else {
    out += "null";
  }
  out += doc.windows.close_to_tray ? ",\"windows\":{\"closeToTray\":true}}" : ",\"windows\":{\"closeToTray\":false}}";
  return out;
}

void set_app_enabled(ShellWorkspace& doc, const std::string& app_id, bool enabled) {
  // Disabling stores false rather than erasing the entry, and an unknown id is added. Enabling
  // leaves last_active_app alone.
  doc.enabled_apps[app_id] = enabled;
  if (!enabled && doc.last_active_app == app_id) doc.last_active_app.reset();
}

}  // namespace shell_state
