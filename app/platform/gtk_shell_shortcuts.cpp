// The window's shortcuts: its menu and their accelerators, the chords the
// window keeps before a page, and the keys an agent's page has first.
#include "app/platform/gtk_shell.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/platform/accelerator.hpp"
#include "app/platform/gtk_shell_parts.hpp"

namespace platform {

using namespace shell_parts;

namespace {

// Turns the shell's menu into GTK actions, entries and accelerators, and decides whether a Ctrl
// chord reaches the window or the focused page first. build_menu gives each entry an "app." action
// whose activation arrives here and goes on to on_menu_action, so a click and an accelerator take
// the same path. While building, it fills custom_ids, which leads from an action's name back to
// the item's id, and window_chords, which the key handler reads through is_window_chord. Until the
// menu is built, no chord counts as the window's. The action handlers hold a bare pointer to the
// shell, which must outlive them.
void on_action_cb(GSimpleAction* action, GVariant*, gpointer data) {
  static_cast<GtkShell*>(data)->on_menu_action(g_action_get_name(G_ACTION(action)));
}

}  // namespace

namespace shell_parts {

// While an agent's page (a web view that is not one of the window's own)
// has the focus, every Ctrl chord goes to the page first, as a browser gives
// it: a web editor's Ctrl+A, C, X, V and Z are its own. Only what the page
// leaves, which WebKit hands back, reaches the window's accelerators and
// bindings, and never the page again (GTK's own order would run the
// accelerators first, and then give the page a chord it already had). As
// browsers reserve them, the window's own chords (quit, close, minimise, its
// menus) run first: a page cannot keep the person from quitting.
gboolean on_key_press_cb(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  // FALSE leaves the event to GTK's own order. F11 therefore takes that path even though it is
  // among window_chords.
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* rec = static_cast<WindowRec*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(window);
  if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
  // In one of the window's own web views GTK's order stands: Ctrl+C runs app.copy first, and
  // on_menu_action turns it into an editing command.
  for (const auto& own : rec->webviews) {
    if (GTK_WIDGET(own->view) == focus) return FALSE;
  }
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  // Both must hold: a chord of the window that activates nothing still goes on to the page. Ctrl+Z
  // is not in window_chords, so it skips this step and app.undo runs only if the page leaves the
  // key.
  if (shell && shell->is_window_chord(*event) && gtk_window_activate_key(window, event)) return TRUE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (!gtk_window_activate_key(window, event)) gtk_bindings_activate_event(G_OBJECT(widget), event);
  // TRUE even when nothing took the key, since GTK's default handler would otherwise hand it to
  // the page a second time.
  return TRUE;
}

}  // namespace shell_parts

// ---- the menu --------------------------------------------------------------------------------------

void GtkShell::build_menu() {
  if (!builder_.menu) return;
  auto menu = builder_.menu(*this);
  if (!menu) {
    log(fmt::format("[vantory] WARN shell.menu-failed err={}", menu.error()));
    return;
  }
  impl_->menu = g_menu_new();
  GActionMap* actions = G_ACTION_MAP(impl_->app);
  auto add_action = [&](const std::string& name, bool enabled) {
    // The first registration wins: a second Quit item shares the existing action, and a later
    // enabled value for the same name is not applied.
    if (g_action_map_lookup_action(actions, name.c_str())) return;
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, enabled);
    g_signal_connect(action, "activate", G_CALLBACK(on_action_cb), this);
    g_action_map_add_action(actions, G_ACTION(action));
    g_object_unref(action);
  };
  auto set_accel = [&](const std::string& name, const std::string& accel) {
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(impl_->app, ("app." + name).c_str(), accels);
    static constexpr std::string_view kEditing[] = {"undo", "redo", "cut", "copy", "paste", "select-all"};
    // Editing chords keep their GTK accelerator but stay out of window_chords. Custom items are
    // named "custom-<n>", so their chords are never taken for editing ones and do run before an
    // agent's page.
    if (std::find(std::begin(kEditing), std::end(kEditing), name) != std::end(kEditing)) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    // Key 0 means GTK could not parse the text. The keyval is stored in lower case because
    // is_window_chord lowers the pressed one too: Ctrl+Shift+P arrives as P and matches p with
    // both modifiers.
    if (key != 0) impl_->window_chords.emplace_back(gdk_keyval_to_lower(key), mods);
  };
  using Kind = api::MenuItem::Kind;
  // A null title is replaced by "About" and the product name; an empty accel means the entry has
  // no chord.
  struct Predefined {
    Kind kind;
    const char* action;
    const char* title;
    const char* accel;
  };
  static constexpr Predefined kPredefined[] = {
      {Kind::About, "about", nullptr, ""},         {Kind::Quit, "quit", "Quit", "<Primary>q"},
      {Kind::Undo, "undo", "Undo", "<Primary>z"},  {Kind::Redo, "redo", "Redo", "<Primary><Shift>z"},
      {Kind::Cut, "cut", "Cut", "<Primary>x"},     {Kind::Copy, "copy", "Copy", "<Primary>c"},
      {Kind::Paste, "paste", "Paste", "<Primary>v"}, {Kind::SelectAll, "select-all", "Select All", "<Primary>a"},
      {Kind::Fullscreen, "fullscreen", "Toggle Full Screen", "F11"},
      {Kind::Minimize, "minimize", "Minimize", "<Primary>m"}, {Kind::Maximize, "maximize", "Maximize", ""},
  };
  for (const api::Submenu& sub : menu->submenus) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    // An empty section is dropped, so leading, doubled or trailing separators leave no trace. A
    // fresh section is made each time, even after the last call, which is why one more unref
    // follows the loop.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const api::MenuItem& item : sub.items) {
      if (item.kind == Kind::Separator) {
        close_section();
        continue;
      }
      if (item.kind == Kind::Services || item.kind == Kind::Hide || item.kind == Kind::HideOthers) continue;
      if (item.kind == Kind::Custom) {
        // The number is the list's size before the push, so it equals the id's index across all
        // submenus: the first custom item is "custom-0" and finds custom_ids[0].
        std::string name = fmt::format("custom-{}", impl_->custom_ids.size());
        impl_->custom_ids.push_back(item.id);
        add_action(name, item.enabled);
        if (!item.accelerator.empty()) {
          // An accelerator that cannot be translated costs only the chord; the entry is still
          // added below.
          if (auto accel = gtk_accelerator(item.accelerator)) {
            set_accel(name, *accel);
          } else {
            log(fmt::format("[vantory] WARN shell.menu-accelerator id={} err={}", item.id, accel.error()));
          }
        }
        g_menu_append(section, item.title.c_str(), ("app." + name).c_str());
        continue;
      }
      for (const Predefined& p : kPredefined) {
        if (p.kind != item.kind) continue;
        add_action(p.action, true);
        if (*p.accel) set_accel(p.action, p.accel);
        std::string title = p.title ? p.title : fmt::format("About {}", context_.config.product_name);
        g_menu_append(section, title.c_str(), fmt::format("app.{}", p.action).c_str());
      }
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(impl_->menu, sub.title.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
}

// A chord is the window's by the key's keyval, or, on a layout whose key
// gives no Latin character (Cyrillic, Greek), by the Latin one another group
// gives the same key (latin_chord_keyval).
bool GtkShell::is_window_chord(const GdkEventKey& event) const {
  // The mask drops Caps Lock and Num Lock, which would otherwise break the exact comparison. Shift
  // stays in, so Ctrl+Shift+Q is not Ctrl+Q.
  const auto mods = static_cast<GdkModifierType>(event.state & gtk_accelerator_get_default_mod_mask());
  const auto is_chord = [&](guint keyval) {
    const guint key = gdk_keyval_to_lower(keyval);
    return std::any_of(impl_->window_chords.begin(), impl_->window_chords.end(),
                       [&](const auto& chord) { return chord.first == key && chord.second == mods; });
  };
  if (is_chord(event.keyval)) return true;
  GdkKeymap* keymap =
      gdk_keymap_get_for_display(event.window ? gdk_window_get_display(event.window) : gdk_display_get_default());
  // The level (plain, shifted and so on) this press selects, needed to compare the key's entries
  // in other groups.
  gint level = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, event.hardware_keycode, static_cast<GdkModifierType>(event.state),
                                           event.group, nullptr, nullptr, &level, nullptr)) {
    return false;
  }
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keycode(keymap, event.hardware_keycode, &keys, &keyvals, &n)) return false;
  std::vector<KeyEntry> entries;
  entries.reserve(static_cast<std::size_t>(n));
  // keys and keyvals run in parallel, n long, and are the caller's to free, so they are copied
  // first.
  for (gint i = 0; i < n; ++i) entries.push_back({keyvals[i], keys[i].group, keys[i].level});
  g_free(keys);
  g_free(keyvals);
  const auto latin = latin_chord_keyval(event.keyval, level, entries);
  return latin && is_chord(*latin);
}

void GtkShell::on_menu_action(const std::string& action) {
  if (action.starts_with("custom-")) {
    // Skips the seven characters of "custom-". The rest must be a number, as build_menu makes it:
    // stoul throws on text without digits.
    std::size_t n = std::stoul(action.substr(7));
    if (n < impl_->custom_ids.size() && builder_.on_menu_event) builder_.on_menu_event(*this, impl_->custom_ids[n]);
    return;
  }
  // Handled before the window lookup, so quitting works with no active window.
  if (action == "quit") {
    on_quit_asked(api::QuitSource::Ordinary);
    return;
  }
  GtkWindow* active = gtk_application_get_active_window(impl_->app);
  if (action == "about") {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), context_.config.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), context_.config.version.c_str());
    if (active) gtk_window_set_transient_for(GTK_WINDOW(about), active);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
    return;
  }
  WindowRec* rec = nullptr;
  for (auto& w : windows_) {
    // An active window without a live record, such as a dialog, ends the action below.
    if (!w->destroyed && w->window == active) rec = w.get();
  }
  if (!rec) return;
  if (action == "fullscreen") {
    // The state is read from the record and not changed here.
    rec->fullscreen ? gtk_window_unfullscreen(rec->window) : gtk_window_fullscreen(rec->window);
    return;
  }
  if (action == "minimize") {
    gtk_window_iconify(rec->window);
    return;
  }
  if (action == "maximize") {
    gtk_window_is_maximized(rec->window) ? gtk_window_unmaximize(rec->window) : gtk_window_maximize(rec->window);
    return;
  }
  // The focused web view gets the command, an agent's page included; with the focus elsewhere, the
  // window's first web view does.
  WebKitWebView* view = nullptr;
  GtkWidget* focus = gtk_window_get_focus(rec->window);
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) view = WEBKIT_WEB_VIEW(focus);
  if (!view && !rec->webviews.empty()) view = rec->webviews.front()->view;
  if (!view) return;
  const char* command = action == "undo"         ? WEBKIT_EDITING_COMMAND_UNDO
                        : action == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                        : action == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                        : action == "copy"       ? WEBKIT_EDITING_COMMAND_COPY
                        : action == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                        : action == "select-all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                                 : nullptr;
  if (command) webkit_web_view_execute_editing_command(view, command);
}

}  // namespace platform
