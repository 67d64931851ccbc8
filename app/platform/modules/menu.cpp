// The menu group: menus and items as resources, and a context menu popped up
// at the pointer in a window. Activating an item sends kMenuEvent to that
// window; a predefined item does its own work there.
#include "app/platform/modules/menu.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/context/context.hpp"
#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"
#include "app/platform/modules/on_main.hpp"
#include "kit/utf8.hpp"

namespace platform::modules {

namespace json = boost::json;

namespace {

// The names `new` accepts for a predefined item. Being listed does not mean being shown:
// build_item leaves some of them out of the popup.
constexpr std::string_view kPredefined[] = {
    "Separator", "Copy",     "Cut",         "Paste",   "SelectAll", "Undo",     "Redo",           "Minimize",
    "Maximize",  "Fullscreen", "CloseWindow", "Quit",  "About",     "Hide",     "HideOthers",     "ShowAll",
    "Services",  "BringAllToFront"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The comparison is exact, so "Copy" is known and "copy" is not.
bool known_predefined(std::string_view name) {
  return std::find(std::begin(kPredefined), std::end(kPredefined), name) != std::end(kPredefined);
}

// Splits the text at each plus sign: the last part is the key, the parts before it are modifiers
// in any order and any letter case. "Ctrl+Shift+K" gives control, shift and the key "K"; "F5"
// gives a key alone. The key's name is not checked against GDK here, so "Ctrl+Foo" is accepted and
// set_accelerator later shows nothing for it.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs at least once, so `parts` has an entry even for empty text and back() below is valid.
  while (true) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "Ctrl++" names the plus key.
  if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    // "Ctrl++" splits into "Ctrl" and two empty parts; one is dropped and the other becomes "+".
    // "Ctrl+" has a single empty part, is left alone here and is refused below.
    parts.pop_back();
    parts.back() = "+";
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "ctrl" || m == "control") {
      out.control = true;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      out.super = true;
    } else if (m == "shift") {
      out.shift = true;
    } else if (m == "alt" || m == "option") {
      out.alt = true;
    } else {
      // An empty part in the middle ends here as well: "Ctrl++A" is refused.
      return std::nullopt;
    }
  }
  if (parts.back().empty() || parts.back().find(' ') != std::string_view::npos) return std::nullopt;
  out.key = std::string(parts.back());
  return out;
}

// Copies the whole tree below `node`, so that the popup can be built on the main thread without
// the menu lock. The caller must hold that lock during the copy. The recursion ends because
// entries() lets no menu come to contain itself.
MenuSnapshot snapshot(const std::shared_ptr<MenuNode>& node) {
  MenuSnapshot out;
  out.kind = node->kind;
  out.id = node->id;
  out.text = node->text;
  out.enabled = node->enabled;
  out.accelerator = node->accelerator;
  out.checked = node->checked;
  out.icon = node->icon;
  out.predefined = node->predefined;
  out.node = node;
  out.items.reserve(node->items.size());
  for (const auto& item : node->items) out.items.push_back(snapshot(item));
  return out;
}

// Compares by address, not by id, and a node counts as containing itself. It walks the live tree,
// so the menu lock must be held.
bool contains(const MenuNode& outer, const MenuNode& inner) {
  if (&outer == &inner) return true;
  return std::any_of(outer.items.begin(), outer.items.end(),
                     [&](const std::shared_ptr<MenuNode>& item) { return contains(*item, inner); });
}

namespace {

// ---- the model ---------------------------------------------------------------

api::Result<std::shared_ptr<MenuNode>> node_at(ResourceTable& table, std::uint32_t rid) {
  auto resource = table.get(rid);
  // A missing id and the id of something other than a menu node give the same error. The node is
  // handed out as a shared pointer, so it stays valid even if its id is dropped from the table.
  const auto* node = resource ? std::get_if<std::shared_ptr<MenuNode>>(&*resource) : nullptr;
  if (node == nullptr) return std::unexpected(bad_resource(rid));
  return *node;
}

api::Result<std::shared_ptr<MenuNode>> node_arg(ResourceTable& table, const Args& args, std::string_view key) {
  auto rid = args.rid(key);
  if (!rid) return std::unexpected(rid.error());
  return node_at(table, *rid);
}

bool is_container(MenuKind kind) { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
bool has_text(MenuKind kind) { return kind != MenuKind::Menu; }

// Gives "vantory-menu-1", "vantory-menu-2" and so on. The counter is atomic so that calls on
// different threads cannot get the same number.
std::string next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("vantory-menu-{}", ++counter);
}

json::object describe(ResourceTable& table, const std::shared_ptr<MenuNode>& node) {
  return {{"rid", table.id_of(node)}, {"id", kit::lossy_utf8(node->id)}, {"kind", menu_kind_name(node->kind)}};
}

// The entries an `items` argument names (ids, or [id, kind] pairs), checked
// against `target` under the menu lock: menus are never entries, and no
// entry may hold the target.
api::Result<std::vector<std::shared_ptr<MenuNode>>> entries(ResourceTable& table, const Args& args,
                                                             const std::shared_ptr<MenuNode>& target) {
  // All or nothing: the first bad entry refuses the whole list, and the target is not touched
  // here. The order is kept, and an id given twice appears twice.
  auto array = args.array("items");
  if (!array) return std::unexpected(array.error());
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const json::value& v : **array) {
    const json::value* id = &v;
    // Of a pair such as [7, "Check"] just the 7 counts; the kind is read from the node itself. An
    // empty array stays as it is and fails the next check.
    if (v.is_array() && !v.as_array().empty()) id = &v.as_array().front();
    // The range is checked before the cast, because 4294967297 would otherwise name resource 1.
    if (!id->is_int64() || id->as_int64() < 1 || id->as_int64() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(args.refuse("items", "invalid type: expected resource ids"));
    }
    auto node = node_at(table, static_cast<std::uint32_t>(id->as_int64()));
    if (!node) return std::unexpected(node.error());
    if ((*node)->kind == MenuKind::Menu) return std::unexpected(std::string("a menu cannot be an item of a menu"));
    // If B is already inside A, adding A to B is refused here, because A contains B. This keeps
    // the tree free of loops, which the recursion in snapshot, contains and find_id relies on.
    if (contains(**node, *target)) return std::unexpected(std::string("a menu cannot contain itself"));
    out.push_back(std::move(*node));
  }
  return out;
}

// Reads the options of `new` into `node` (kind already set).
api::Result<> read_options(ResourceTable& table, const Args& options, MenuNode& node) {
  auto id = options.opt_string("id");
  if (!id) return std::unexpected(id.error());
  // The fallback is worked out even when an id is given, so the counter may skip numbers. A given
  // id is not compared with those of other nodes.
  node.id = id->value_or(next_id());
  auto text = options.opt_string("text");
  if (!text) return std::unexpected(text.error());
  node.text = text->value_or("");
  auto enabled = options.opt_boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  node.enabled = enabled->value_or(true);
  auto checked = options.opt_boolean("checked");
  if (!checked) return std::unexpected(checked.error());
  node.checked = checked->value_or(false);
  auto accelerator = options.opt_string("accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  // The accelerator is parsed here just to refuse a bad one early. The node keeps the text, and
  // set_accelerator parses it again when a popup is built.
  if (*accelerator && !parse_accelerator(**accelerator)) {
    return std::unexpected(options.refuse("accelerator", fmt::format("invalid value: {} is not an accelerator",
                                                                     **accelerator)));
  }
  node.accelerator = *accelerator;
  auto icon = options.opt_rid("icon");
  if (!icon) return std::unexpected(icon.error());
  if (*icon) {
    auto resource = table.get(**icon);
    const auto* image = resource ? std::get_if<std::shared_ptr<const Image>>(&*resource) : nullptr;
    if (image == nullptr) return std::unexpected(bad_resource(**icon));
    // The node shares the image, so the icon survives the removal of the image's own id. It can be
    // given for any kind, but build_item draws it for an Icon item alone.
    node.icon = *image;
  }
  // Comes after the text was read, because the item's name serves as the label when no text was
  // given.
  if (node.kind == MenuKind::Predefined) {
    auto item = options.string("item");
    if (!item) return std::unexpected(item.error());
    if (!known_predefined(*item)) {
      return std::unexpected(options.refuse("item", fmt::format("invalid value: unknown predefined item {}", *item)));
    }
    node.predefined = *item;
    if (node.text.empty()) node.text = *item;
  }
  // On an earlier return `node` may be partly filled; `new` then drops it, since it is not in the
  // table yet.
  return {};
}

std::shared_ptr<MenuNode> make_node(MenuKind kind, std::string text, std::string predefined = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->id = next_id();
  node->text = std::move(text);
  node->predefined = std::move(predefined);
  return node;
}

// Each name serves as both the label and the predefined action, so "SelectAll" is also the text
// shown.
std::shared_ptr<MenuNode> submenu(std::string title, std::initializer_list<const char*> predefined) {
  auto node = make_node(MenuKind::Submenu, std::move(title));
  for (const char* name : predefined) node->items.push_back(make_node(MenuKind::Predefined, name, name));
  return node;
}

// The default menu: the application's submenu, Edit, View and Window.
std::shared_ptr<MenuNode> default_menu(const std::string& product) {
  // Only the tree is made here; `create_default` enters the top menu in the resource table.
  auto menu = make_node(MenuKind::Menu, "");
  menu->items.push_back(submenu(product, {"About", "Separator", "Quit"}));
  menu->items.push_back(submenu("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}));
  menu->items.push_back(submenu("View", {"Fullscreen"}));
  menu->items.push_back(submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}));
  return menu;
}

// ---- the popup ---------------------------------------------------------------

struct ItemData {
  // One of these belongs to each item that can be activated, and it is freed with the item's
  // signal handler. The two plain pointers are not owned, so the app and its table must outlive an
  // open menu.
  api::App* app = nullptr;
  ResourceTable* table = nullptr;
  std::string window;  // the window the menu popped up in
  std::string id;
  std::string predefined;
  // Weak, so that an open popup does not keep a node alive that has been dropped everywhere else.
  std::weak_ptr<MenuNode> node;
};

// Does the work of a predefined item in the window where the menu opened. It uses GTK directly and
// so belongs on the main thread, where the activation arrives.
void run_predefined(const ItemData& data) {
  auto target = gtk_target(*data.app, data.window);
  // Decided before `target` is tested, so quitting works even when the window is already gone. The
  // other actions need the window and quietly do nothing without it.
  if (data.predefined == "Quit") {
    data.app->exit(0);
    return;
  }
  if (!target) return;
  const std::string& p = data.predefined;
  if (WEBKIT_IS_WEB_VIEW(target->webview)) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(target->webview);
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
    // A match ends the function; a name not in this list goes on to the window actions below.
    for (const auto& [name, command] : kEditing) {
      if (p == name) return webkit_web_view_execute_editing_command(view, command);
    }
  }
  GtkWindow* window = target->toplevel;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window without a GdkWindow has no state to ask for and counts as not fullscreen.
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (p == "Minimize") {
    gtk_window_iconify(window);
  } else if (p == "Maximize") {
    // Maximize and Fullscreen are toggles: choosing one again restores the window.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (p == "Fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN) {
      gtk_window_unfullscreen(window);
    } else {
      gtk_window_fullscreen(window);
    }
  } else if (p == "CloseWindow") {
    (void)target->window->close();
  } else if (p == "About") {
    const auto& config = data.app->context().config;
    gtk_show_about_dialog(window, "program-name", config.product_name.c_str(), "version", config.version.c_str(),
                          nullptr);
  }
}

// Runs when the user picks an item. A predefined item does its work and sends no event. For the
// others the page gets the item's id, and a check item first stores its new state in the node.
void on_activate(GtkMenuItem* item, gpointer user_data) {
  const auto& data = *static_cast<const ItemData*>(user_data);
  if (!data.predefined.empty()) return run_predefined(data);
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // GTK has already flipped the mark when this handler runs, so the value read is the new one.
    // It is stored before the event goes out, so a page that asks `is_checked` on the event gets
    // the new state. The lock ends with this block and is not held while the event is sent. If the
    // node is gone, the event is still sent.
    if (auto node = data.node.lock()) {
      auto lock = data.table->lock_menus();
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
  }
  (void)data.app->emit_to(data.window, kMenuEvent, to_text(json::object{{"id", kit::lossy_utf8(data.id)}}));
}

// Sets just the key text drawn beside the label; it does not bind the key. If the text is absent,
// cannot be parsed or names an unknown key, the label stays as it is.
void set_accelerator(GtkWidget* item, const std::optional<std::string>& text) {
  if (!text) return;
  auto accel = parse_accelerator(*text);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!accel || label == nullptr || !GTK_IS_ACCEL_LABEL(label)) return;
  guint key = 0;
  // Length is counted in characters, not bytes, so "é" takes this branch too. The letter is
  // lowered: "Ctrl+C" looks up "c", and Shift is drawn only when it was named.
  if (g_utf8_strlen(accel->key.c_str(), -1) == 1) {
    key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(accel->key.c_str())));
  } else {
    static constexpr std::pair<std::string_view, const char*> kNames[] = {
        {"enter", "Return"},     {"return", "Return"},      {"space", "space"},     {"esc", "Escape"},
        {"escape", "Escape"},    {"backspace", "BackSpace"}, {"delete", "Delete"},  {"del", "Delete"},
        {"pageup", "Page_Up"},   {"pagedown", "Page_Down"}, {"up", "Up"},           {"down", "Down"},
        {"left", "Left"},        {"right", "Right"},        {"arrowup", "Up"},      {"arrowdown", "Down"},
        {"arrowleft", "Left"},   {"arrowright", "Right"},   {"plus", "plus"},       {"tab", "Tab"}};
    const std::string name = lower(accel->key);
    const char* gdk_name = accel->key.c_str();
    // A listed name matches in any letter case: "ESC" becomes "Escape". Other names go to GDK
    // exactly as written, such as "F5".
    for (const auto& [ours, theirs] : kNames) {
      if (name == ours) gdk_name = theirs;
    }
    key = gdk_keyval_from_name(gdk_name);
  }
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  unsigned mods = 0;
  if (accel->control) mods |= GDK_CONTROL_MASK;
  if (accel->shift) mods |= GDK_SHIFT_MASK;
  if (accel->alt) mods |= GDK_MOD1_MASK;
  if (accel->super) mods |= GDK_SUPER_MASK;
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, GdkModifierType(mods));
}

GtkWidget* icon_widget(const Image& image) {
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to that copy, so the
  // bytes can be released right after it is made.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  // The result is 16 by 16 whatever the shape of the image: a 32x16 icon is squeezed to half its
  // width.
  GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GtkWidget* widget = gtk_image_new_from_pixbuf(small);
  g_object_unref(small);
  return widget;
}

// Declared ahead because build_item and build_menu call each other, once for each level of
// submenus.
GtkWidget* build_menu(api::App& app, ResourceTable& table, const std::string& window, const MenuSnapshot& menu);

// Makes the widget for one entry and connects it to on_activate. A null answer means the entry has
// no place in this menu, and build_menu skips it.
GtkWidget* build_item(api::App& app, ResourceTable& table, const std::string& window, const MenuSnapshot& entry) {
  static constexpr std::string_view kNotHere[] = {"Hide", "HideOthers", "ShowAll", "Services", "BringAllToFront"};
  if (entry.kind == MenuKind::Predefined) {
    // A separator returns early and gets no handler, as there is nothing to activate.
    if (entry.predefined == "Separator") return gtk_separator_menu_item_new();
    if (std::find(std::begin(kNotHere), std::end(kNotHere), entry.predefined) != std::end(kNotHere)) return nullptr;
  }
  GtkWidget* item = nullptr;
  if (entry.kind == MenuKind::Check) {
    item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    // Setting the mark emits "activate" when it changes the state. The handler is connected
    // further down, so building a menu with a checked item sends no event to the page.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
  } else {
    item = gtk_menu_item_new_with_label(entry.text.c_str());
  }
  if (entry.kind == MenuKind::Icon && entry.icon) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    // Removing the label drops the item's reference to it, which could destroy it. This extra
    // reference keeps it until the box holds its own.
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(item), label);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(box), icon_widget(*entry.icon), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    g_object_unref(label);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    // set_accelerator expects the label as the item's direct child. That holds just for items not
    // repacked into a box, so an item that shows an icon draws no accelerator.
    set_accelerator(item, entry.accelerator);
  }
  gtk_widget_set_sensitive(item, entry.enabled);
  // Opening a submenu is not a choice, so it gets no handler and sends no event; its entries get
  // their own.
  if (entry.kind == MenuKind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(app, table, window, entry));
  } else {
    auto* data = new ItemData{&app, &table, window, entry.id, entry.predefined, entry.node};
    // GTK calls the small function when the handler goes away with the item, and that is what
    // frees `data`.
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
  }
  return item;
}

GtkWidget* build_menu(api::App& app, ResourceTable& table, const std::string& window, const MenuSnapshot& menu) {
  GtkWidget* shell = gtk_menu_new();
  for (const MenuSnapshot& entry : menu.items) {
    if (GtkWidget* item = build_item(app, table, window, entry)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}

// Runs on the main thread with a snapshot, so it needs no menu lock to build the widgets. It
// answers the resolver on each way out.
void popup(api::App& app, api::Resolver& resolver, const std::string& label, const MenuSnapshot& menu,
           std::optional<std::pair<double, double>> at) {
  auto target = gtk_target(app, label);
  if (!target) return resolver.error(target.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(target->toplevel));
  // A window can exist without being on screen; the menu needs a shown one to open over.
  if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(target->toplevel))) {
    return resolver.error(fmt::format("window {} is not shown", label));
  }
  // The fallback when there is neither a given place nor a pointer: one pixel at the window's top
  // left corner.
  GdkRectangle rect{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // A given place wins over the pointer. It is relative to the window, and fractions are cut: 10.7
  // becomes 10.
  if (at) {
    rect.x = static_cast<int>(at->first);
    rect.y = static_cast<int>(at->second);
  } else if (pointer != nullptr) {
    gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  ResourceTable& table = resource_table(app);
  GtkWidget* shell = build_menu(app, table, label, menu);
  gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(target->toplevel), nullptr);
  // An item's activation follows the menu's deactivation: destroy it later.
  g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* menu_shell, gpointer) {
                     // Destroying the menu at once would free the ItemData that on_activate is
                     // still to read. The idle call runs after the present event is handled, and
                     // just once.
                     g_idle_add([](gpointer p) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(p));
                       return G_SOURCE_REMOVE;
                     }, menu_shell);
                   }),
                   nullptr);
  gtk_widget_show_all(shell);
  // The call came from a page, not from a click GTK saw: the menu's grab
  // needs an event naming the pointer, so it gets a right-button press of
  // now at the place it opens.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event owns a reference to its window and drops it when freed, so it needs one of its own
  // here.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  if (pointer != nullptr) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(shell), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // Answered once the menu has been asked to open, not when something is chosen; the choice
  // arrives later as kMenuEvent.
  resolver.null();
}

// ---- the commands ------------------------------------------------------------

using Handler = std::function<bool(api::App&, api::Invocation&, const Args&)>;

// A command on one node (`rid`): `body` answers the JSON value, under the lock.
bool on_node(api::App& app, api::Invocation& inv, const Args& args,
             const std::function<api::Result<json::value>(ResourceTable&, MenuNode&)>& body) {
  // The node is found before the menu lock is taken; its shared pointer keeps it alive in between.
  // An error from `body` refuses the call.
  ResourceTable& table = resource_table(app);
  auto node = node_arg(table, args, "rid");
  if (!node) return refused(inv, node.error());
  api::Result<json::value> answer;
  {
    // The block ends the lock before the answer is sent, so the resolver never runs under it.
    auto lock = table.lock_menus();
    answer = body(table, **node);
  }
  if (!answer) return refused(inv, answer.error());
  inv.resolver.json(to_text(*answer));
  return true;
}

// Just the error matters to callers: they return it as it is, and on success they drop the null
// and go on.
api::Result<json::value> need_text(const MenuNode& node, std::uint32_t rid) {
  if (!has_text(node.kind)) return std::unexpected(fmt::format("menu {} has no text", rid));
  return json::value(nullptr);
}

// Shared by `append`, `prepend` and `insert`. No `where` means the end and 0 the front; `insert`
// replaces it with the position from the arguments.
bool insert_items(api::App& app, api::Invocation& inv, const Args& args, std::optional<std::size_t> where) {
  ResourceTable& table = resource_table(app);
  auto target = node_arg(table, args, "rid");
  if (!target) return refused(inv, target.error());
  auto position = where;
  if (inv.command == "insert") {
    auto at = args.integer("position");
    if (!at) return refused(inv, at.error());
    if (*at < 0) return refused(inv, args.refuse("position", "invalid value: expected a position from 0"));
    position = static_cast<std::size_t>(*at);
  }
  // Held from here through the insertion, so the checks on kind, loops and position still hold
  // when the items go in. entries() relies on it as well.
  auto lock = table.lock_menus();
  MenuNode& menu = **target;
  if (!is_container(menu.kind)) return refused(inv, fmt::format("menu item {} cannot hold items", *args.rid("rid")));
  auto items = entries(table, args, *target);
  if (!items) return refused(inv, items.error());
  // The end is worked out under the lock, where the size cannot change.
  const std::size_t at = position.value_or(menu.items.size());
  // A position equal to the size is allowed and appends: a menu of 3 items takes 0 to 3.
  if (at > menu.items.size()) return refused(inv, fmt::format("position {} is past the menu's end", at));
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  lock.unlock();
  inv.resolver.null();
  return true;
}

// Searches depth first and answers the first match: an item, then all below it, then its next
// sibling. The starting node is not compared, so a menu does not find itself. The caller holds the
// menu lock.
std::shared_ptr<MenuNode> find_id(const std::shared_ptr<MenuNode>& node, std::string_view id) {
  for (const auto& item : node->items) {
    if (item->id == id) return item;
    if (auto found = find_id(item, id)) return found;
  }
  return nullptr;
}

// Maps command names to their handlers. The table is built on the first call and not changed
// afterwards. A handler gets parsed arguments and answers the invocation itself, or hands its
// resolver on as `popup` does.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"new",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto kind_name = args.string("kind");
         if (!kind_name) return refused(inv, kind_name.error());
         auto kind = menu_kind_from(*kind_name);
         if (!kind) {
           return refused(inv, args.refuse("kind", "invalid value: expected Menu, Submenu, MenuItem, Check, Icon or "
                                                   "Predefined"));
         }
         auto options_object = args.opt_object("options");
         if (!options_object) return refused(inv, options_object.error());
         // The options get an Args of their own under the same command name. Missing options count
         // as an empty object, so the defaults apply.
         Args options(args.command(), *options_object ? **options_object : json::object{});
         ResourceTable& table = resource_table(app);
         auto node = std::make_shared<MenuNode>();
         node->kind = *kind;
         if (auto ok = read_options(table, options, *node); !ok) return refused(inv, ok.error());
         if (options.members().contains("items")) {
           if (!is_container(node->kind)) return refused(inv, options.refuse("items", "only a menu holds items"));
           // The new node is not shared yet, but entries() walks other nodes that another call
           // could change.
           auto lock = table.lock_menus();
           auto items = entries(table, options, node);
           if (!items) return refused(inv, items.error());
           node->items = std::move(*items);
         }
         // The node enters the table only after all options were accepted, so a refused `new`
         // leaves no resource behind.
         const std::uint32_t rid = table.add(node);
         inv.resolver.json(to_text(json::object{{"rid", rid}, {"id", kit::lossy_utf8(node->id)}}));
         return true;
       }},
      {"create_default",
       [](api::App& app, api::Invocation& inv, const Args&) {
         auto menu = default_menu(app.context().config.product_name);
         const std::uint32_t rid = resource_table(app).add(menu);
         inv.resolver.json(to_text(json::object{{"rid", rid}, {"id", kit::lossy_utf8(menu->id)}}));
         return true;
       }},
      {"append", [](api::App& app, api::Invocation& inv, const Args& args) {
         return insert_items(app, inv, args, std::nullopt);
       }},
      {"prepend", [](api::App& app, api::Invocation& inv, const Args& args) {
         return insert_items(app, inv, args, 0);
       }},
      {"insert", [](api::App& app, api::Invocation& inv, const Args& args) {
         // The missing position is filled in by insert_items, which reads it from the arguments
         // for this command.
         return insert_items(app, inv, args, std::nullopt);
       }},
      {"remove",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         ResourceTable& table = resource_table(app);
         auto item = node_arg(table, args, "item");
         if (!item) return refused(inv, item.error());
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& menu) -> api::Result<json::value> {
           // Finds the node itself, not its id, and takes out just the first place it holds. Its
           // resource stays in the table, so it can be added again.
           auto it = std::find(menu.items.begin(), menu.items.end(), *item);
           if (it == menu.items.end()) return std::unexpected(std::string("the item is not in the menu"));
           menu.items.erase(it);
           return json::value(nullptr);
         });
       }},
      {"remove_at",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto position = args.integer("position");
         if (!position) return refused(inv, position.error());
         return on_node(app, inv, args, [&](ResourceTable& table, MenuNode& menu) -> api::Result<json::value> {
           // A position outside the menu answers null rather than an error: with 3 items, 3 gives
           // null and 2 the last item.
           if (*position < 0 || static_cast<std::size_t>(*position) >= menu.items.size()) return json::value(nullptr);
           auto it = menu.items.begin() + static_cast<std::ptrdiff_t>(*position);
           // Copied first, because the erase drops the menu's own pointer and makes `it` invalid.
           auto removed = *it;
           menu.items.erase(it);
           return describe(table, removed);
         });
       }},
      {"items",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         return on_node(app, inv, args, [](ResourceTable& table, MenuNode& menu) -> api::Result<json::value> {
           json::array out;
           for (const auto& item : menu.items) out.push_back(describe(table, item));
           return out;
         });
       }},
      {"get",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto id = args.string("id");
         if (!id) return refused(inv, id.error());
         ResourceTable& table = resource_table(app);
         auto menu = node_arg(table, args, "rid");
         if (!menu) return refused(inv, menu.error());
         // Guards the search and the description; released before the answer is sent, as on_node
         // does.
         auto lock = table.lock_menus();
         auto found = find_id(*menu, *id);
         json::value answer = found ? json::value(describe(table, found)) : json::value(nullptr);
         lock.unlock();
         inv.resolver.json(to_text(answer));
         return true;
       }},
      {"text",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           // Reading `rid` again cannot fail here: on_node has already read it to find the node.
           if (auto ok = need_text(node, *args.rid("rid")); !ok) return ok;
           return json::value(kit::lossy_utf8(node.text));
         });
       }},
      {"set_text",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto text = args.string("text");
         if (!text) return refused(inv, text.error());
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           if (auto ok = need_text(node, *args.rid("rid")); !ok) return ok;
           // A popup already on screen keeps the old text, since it was built from a snapshot.
           node.text = *text;
           return json::value(nullptr);
         });
       }},
      {"is_enabled",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         return on_node(app, inv, args,
                        [](ResourceTable&, MenuNode& node) -> api::Result<json::value> { return node.enabled; });
       }},
      {"set_enabled",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto enabled = args.boolean("enabled");
         if (!enabled) return refused(inv, enabled.error());
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           node.enabled = *enabled;
           return json::value(nullptr);
         });
       }},
      {"set_accelerator",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto accelerator = args.opt_string("accelerator");
         if (!accelerator) return refused(inv, accelerator.error());
         if (*accelerator && !parse_accelerator(**accelerator)) {
           return refused(inv, args.refuse("accelerator",
                                           fmt::format("invalid value: {} is not an accelerator", **accelerator)));
         }
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           if (node.kind != MenuKind::Item && node.kind != MenuKind::Check && node.kind != MenuKind::Icon) {
             return std::unexpected(fmt::format("menu item {} takes no accelerator", *args.rid("rid")));
           }
           // Without an accelerator in the call, this clears the stored one.
           node.accelerator = *accelerator;
           return json::value(nullptr);
         });
       }},
      {"is_checked",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           if (node.kind != MenuKind::Check) {
             return std::unexpected(fmt::format("menu item {} is not a check item", *args.rid("rid")));
           }
           return node.checked;
         });
       }},
      {"set_checked",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto checked = args.boolean("checked");
         if (!checked) return refused(inv, checked.error());
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           if (node.kind != MenuKind::Check) {
             return std::unexpected(fmt::format("menu item {} is not a check item", *args.rid("rid")));
           }
           node.checked = *checked;
           return json::value(nullptr);
         });
       }},
      {"set_icon",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         auto icon = args.opt_rid("icon");
         if (!icon) return refused(inv, icon.error());
         // Stays null when no icon is given, which removes the one the node has.
         std::shared_ptr<const Image> image;
         if (*icon) {
           auto resource = resource_table(app).get(**icon);
           const auto* held = resource ? std::get_if<std::shared_ptr<const Image>>(&*resource) : nullptr;
           if (held == nullptr) return refused(inv, bad_resource(**icon));
           image = *held;
         }
         return on_node(app, inv, args, [&](ResourceTable&, MenuNode& node) -> api::Result<json::value> {
           if (node.kind != MenuKind::Icon) {
             return std::unexpected(fmt::format("menu item {} is not an icon item", *args.rid("rid")));
           }
           node.icon = image;
           return json::value(nullptr);
         });
       }},
      {"popup",
       [](api::App& app, api::Invocation& inv, const Args& args) {
         ResourceTable& table = resource_table(app);
         auto menu = node_arg(table, args, "rid");
         if (!menu) return refused(inv, menu.error());
         auto window = args.opt_string("window");
         if (!window) return refused(inv, window.error());
         auto at_object = args.opt_object("at");
         if (!at_object) return refused(inv, at_object.error());
         std::optional<std::pair<double, double>> at;
         if (*at_object) {
           // The inner errors are wrapped so that a bad x or y is reported as a fault of `at`.
           Args point(args.command(), **at_object);
           auto x = point.number("x");
           if (!x) return refused(inv, args.refuse("at", x.error()));
           auto y = point.number("y");
           if (!y) return refused(inv, args.refuse("at", y.error()));
           at = std::pair{*x, *y};
         }
         // Filled under the lock and then moved to the main thread, so later changes to the menu
         // do not reach this popup and the lock is not held while it waits.
         MenuSnapshot shot;
         {
           auto lock = table.lock_menus();
           if (!is_container((*menu)->kind)) return refused(inv, fmt::format("resource {} is not a menu", *args.rid("rid")));
           shot = snapshot(*menu);
         }
         // The resolver leaves the invocation only here, so the refusals above could still use it.
         // The label, snapshot and place are captured by value because the job may run after this
         // call has returned. Without a `window` argument the menu opens in the calling window.
         on_main(app, std::move(inv.resolver),
                 [&app, label = window->value_or(inv.window_label), shot = std::move(shot), at](api::Resolver& r) {
                   popup(app, r, label, shot, at);
                 });
         return true;
       }},
  };
  return table;
}

}  // namespace

api::Plugin menu_group() {
  return make_group("menu", [](api::App& app, api::Invocation& inv) {
    // These names are refused with a message of their own, before the table is searched, instead
    // of being treated as unknown.
    for (std::string_view setter :
         {"set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
      if (inv.command == setter) return refused(inv, std::string(kAppMenuByShell));
    }
    auto it = handlers().find(inv.command);
    // An unknown command answers false before its arguments are parsed, so bad arguments cannot
    // hide that the name is unknown.
    if (it == handlers().end()) return false;
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    return it->second(app, inv, *args);
  });
}

}  // namespace platform::modules
