// The shell's built-in command groups and plug-ins other than the event
// group (which the shell core keeps with its event delivery): app, path,
// window, webview, menu, tray, image, resources, clipboard-manager, dialog,
// opener. Each is an api::Plugin whose handler takes the commands of its
// group (and answers false for any other name); handlers that touch GTK carry
// the call to the main thread and answer from there, never waiting on it.
//
// Arguments are one JSON object with camelCase keys; a missing or mistyped
// key answers "invalid args `<key>` for command `<command>`: <reason>".
// Sizes and positions are physical pixels: {"width","height"}, {"x","y"}.
//
// window (the calling window, or the one `label` names):
//   available_monitors -> [Monitor]; current_monitor, primary_monitor,
//   monitor_from_point {x, y} -> Monitor | null, where Monitor is
//   {name: string|null, size, position, workArea: {size, position},
//   scaleFactor}; cursor_position -> {x, y}; inner_position, outer_position
//   -> {x, y}; inner_size, outer_size -> {width, height}; scale_factor ->
//   number; is_always_on_top, is_closable, is_decorated, is_enabled,
//   is_focused, is_fullscreen, is_maximizable, is_maximized,
//   is_minimizable, is_minimized, is_resizable, is_visible -> bool; title,
//   theme ("light" | "dark") -> string; show, set_focus, close, minimize,
//   toggle_maximize, internal_toggle_maximize (only a resizable window),
//   start_dragging -> null; get_all_windows -> [label]; activity_name,
//   scene_identifier -> null.
// webview (the calling window's web view, or `label`'s): get_all_webviews ->
//   [{label, windowLabel}]; webview_position -> {x, y} within its window;
//   webview_size -> {width, height}; set_webview_focus,
//   internal_toggle_devtools (only where the shell enabled developer tools)
//   -> null.
// app: name, version, identifier, shell_version (the WebKitGTK version)
//   -> string; bundle_type -> null; supports_multiple_windows -> true;
//   register_listener {event, handler}, remove_listener {event, id} -> null.
// path: basename {path, ext?}, dirname {path}, extname {path} (without the
//   dot), normalize {path} -> string, or an error when the path has no such
//   part; is_absolute {path} -> bool; join {paths}, resolve {paths} ->
//   string; resolve_directory {directory, path?} -> string, `directory` one
//   of home, config, data, localData, cache, temp, runtime, appConfig,
//   appData, appLocalData, appCache, appLog, desktop, document, download,
//   picture, video, audio, public, template.
// image: new {rgba: [byte], width, height}, from_bytes {bytes: [byte]} or a
//   raw body, from_path {path} -> rid; rgba {rid} -> the RGBA bytes (an
//   ArrayBuffer); size {rid} -> {width, height}.
// resources: close {rid} -> null (an image, menu or item id).
// menu: new {kind: Menu|Submenu|MenuItem|Check|Icon|Predefined, options?:
//   {id?, text?, enabled?, accelerator?, checked?, icon?: rid, item?
//   (Predefined: Separator, Copy, Cut, Paste, SelectAll, Undo, Redo,
//   Minimize, Maximize, Fullscreen, CloseWindow, Quit, About, ...), items?:
//   [rid]}} and create_default -> {rid, id}; append, prepend {rid, items:
//   [rid | [rid, kind]]}, insert {rid, items, position} -> null; remove {rid,
//   item: rid} -> null; remove_at {rid, position} -> {rid, id, kind} | null;
//   items {rid} -> [{rid, id, kind}]; get {rid, id} (searching submenus) ->
//   {rid, id, kind} | null; text, is_enabled, is_checked {rid}; set_text
//   {rid, text}, set_enabled {rid, enabled}, set_accelerator {rid,
//   accelerator|null}, set_checked {rid, checked}, set_icon {rid, icon:
//   rid|null} -> null; popup {rid, window?: label, at?: {x, y} logical
//   pixels in the window; else at the pointer} -> null once shown. An
//   activated item sends the event "vantory://menu-event" {id} to the
//   window it popped up in. The menu-bar setters answer "the app menu is
//   built by the shell".
// tray: every command answers "tray icons are not available on this platform".
// clipboard-manager: read_text -> string; write_text {text} -> null;
//   read_image -> {rid, width, height} (an image resource); an empty
//   clipboard answers "the clipboard holds no text" / "... no image".
// dialog (modal to the calling window): message {message, title?, kind?:
//   info|warning|error, buttons?: ok|okCancel|yesNo} -> "ok" | "cancel" |
//   "yes" | "no" (closed without a button: cancel, no, or ok); open {title?,
//   directory?, multiple?, defaultPath?, filters?: [{name, extensions}]} ->
//   path | [path] (multiple) | null (cancelled).
// opener: open_url {url} -> null, refused with "Not allowed to open url
//   <url>" unless the opener's global scope allows it, opened by its default
//   handler; reveal_item_in_dir {path: absolute, existing} -> null, the item
//   shown in its folder by the file manager (or the folder opened), never
//   the item itself opened or run.
#pragma once

#include <vector>

#include "app/api/app.hpp"

namespace platform::modules {

// The built-in groups the shell registers itself, in this order: app, path,
// window, webview, menu, tray, image, resources.
std::vector<api::Plugin> builtin_groups();

// The plug-ins the shell's entry registers on its builder.
api::Plugin opener();
api::Plugin dialog();
api::Plugin clipboard_manager();

}  // namespace platform::modules
