// The shell's own settings document `workspace.json`: which of the page's apps
// are enabled, the app shown last and the main window's close-to-tray choice.
// Its reader takes any subset of the fields (object or array form), its
// writer produces one fixed layout. No I/O here (store.hpp does the files).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shell_state {

struct WindowsShellSettings {
  bool close_to_tray = true;
  friend bool operator==(const WindowsShellSettings&, const WindowsShellSettings&) = default;
};

// Field order is the order of writing and comparison.
struct ShellWorkspace {
  std::uint32_t schema_version = 1;           // carried, never interpreted
  std::map<std::string, bool> enabled_apps;   // byte order of the keys (std::string compares unsigned)
  std::optional<std::string> last_active_app;
  WindowsShellSettings windows;
  friend bool operator==(const ShellWorkspace&, const ShellWorkspace&) = default;
};

// The document of a start without a usable file: `agents` enabled.
ShellWorkspace built_in_defaults();

// Reads a document; none when the text is not one (a repeated top-level key or
// `closeToTray`, a value of the wrong type, text after it, …). A repeated key
// inside `enabledApps` keeps its last value. The text must be UTF-8 already.
std::optional<ShellWorkspace> parse_shell_workspace(std::string_view text);

// The file's bytes: two-space indentation, no line break after the last brace.
std::string write_shell_workspace(const ShellWorkspace& doc);

// The compact JSON object shell_workspace_load answers.
std::string compact_json(const ShellWorkspace& doc);

// Enables or disables `app_id`; disabling the app shown last forgets it.
void set_app_enabled(ShellWorkspace& doc, const std::string& app_id, bool enabled);

}  // namespace shell_state
