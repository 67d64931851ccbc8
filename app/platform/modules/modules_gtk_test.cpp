// The modules under a display of their own (testing/display.hpp): window and
// webview queries on real GTK windows, the clipboard, dialogs answered
// through their response signal, a context menu and its events, and the
// opener reaching fake handlers through GIO and a fake file manager on the
// session bus.
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/platform/modules/args.hpp"
#include "app/platform/modules/menu.hpp"
#include "app/platform/modules/modules_test_support.hpp"
#include "app/platform/modules/opener.hpp"
#include "testing/display.hpp"


namespace modules_gtk_test {

namespace json = boost::json;
using modules_test::Fixture;
using testing_support::Answer;

// The program's display and session bus, started when the first test runs:
// before them a HOME and XDG directories in a temporary folder, with fake
// handlers for https links and folders, then gtk_init.
class GtkEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantory-modules-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const std::filesystem::path& r = root_;
    for (const char* dir : {"home", "config", "data/applications", "out", "sysconfig"}) {
      std::filesystem::create_directories(r / dir);
    }
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (r / "sysconfig").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);

    // Fake handlers: each writes its arguments to out/<name> (whole, by rename).
    const auto handler = r / "handler.sh";
    write_file(handler, "#!/bin/sh\nout=\"$1\"; shift\nprintf '%s' \"$*\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    auto desktop = [&](const std::string& name, const std::string& mime) {
      write_file(r / "data/applications" / (name + ".desktop"),
                 "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + handler.string() + " " +
                     (r / "out" / name).string() + " %u\nMimeType=" + mime + ";\nNoDisplay=true\n");
    };
    desktop("fake-https", "x-scheme-handler/https");
    desktop("fake-files", "inode/directory");
    write_file(r / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=fake-https.desktop\ninode/directory=fake-files.desktop\n");

    display_ = std::make_unique<testing_support::TestDisplay>();
    ASSERT_TRUE(display_->ok()) << display_->error();
    display_->export_to_environment();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  void TearDown() override {
    // GTK keeps its connection: its own teardown of a closed display warns.
    // Nothing reads from it after the tests, so the server may go first.
    display_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // The temporary root: home/, config/, data/, out/ (where the fake handlers write).
  static const std::filesystem::path& root() { return root_; }

 private:
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  static inline std::filesystem::path root_;
  std::unique_ptr<testing_support::TestDisplay> display_;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new GtkEnv);

// Pumps GLib until `done` or ten seconds.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// The menu attached to `window` that shows, once one does (ten seconds at most).
GtkMenu* shown_menu(GtkWidget* window) {
  GtkMenu* shown = nullptr;
  pump_until([&] {
    for (GList* m = gtk_menu_get_for_attach_widget(window); m != nullptr; m = m->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(m->data))) shown = GTK_MENU(m->data);
    }
    return shown != nullptr;
  });
  return shown;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A shown GtkWindow whose "web view" is a plain widget inside it, handed to
// the recording app's window "main" as its native web view.
struct Shown : Fixture {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  explicit Shown(int width = 400, int height = 300) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), 20, 30);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_top(box, 10);
    gtk_widget_set_margin_start(box, 5);
    view = gtk_drawing_area_new();
    gtk_widget_set_can_focus(view, TRUE);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    app.fake("main")->set_native(api::NativeWebview{view});
    pump_until([&] { return gtk_widget_get_mapped(window) && gtk_widget_get_allocated_width(view) > 1; });
  }
  ~Shown() { gtk_widget_destroy(window); }
};

json::value parse(const std::string& text) {
  std::error_code ec;
  return json::parse(text, ec);
}

TEST(WindowGtk, QueriesOfARealWindow) {
  Shown s;
  EXPECT_EQ(s.json("plugin:window|inner_size"), R"({"width":400,"height":300})");
  EXPECT_EQ(s.json("plugin:window|scale_factor"), "1E0");
  EXPECT_EQ(s.json("plugin:window|is_resizable"), "true");
  gtk_window_set_resizable(GTK_WINDOW(s.window), FALSE);
  EXPECT_EQ(s.json("plugin:window|is_resizable"), "false");
  EXPECT_EQ(s.json("plugin:window|is_maximizable"), "false");
  EXPECT_EQ(s.json("plugin:window|is_decorated"), "true");
  EXPECT_EQ(s.json("plugin:window|is_closable"), "true");
  EXPECT_EQ(s.json("plugin:window|is_enabled"), "true");
  EXPECT_EQ(s.json("plugin:window|is_fullscreen"), "false");
  EXPECT_EQ(s.json("plugin:window|is_minimized"), "false");
  EXPECT_EQ(s.json("plugin:window|is_minimizable"), "true");

  // One monitor, the Xvfb screen, in physical pixels.
  auto monitors = parse(s.json("plugin:window|available_monitors"));
  ASSERT_TRUE(monitors.is_array()) << monitors;
  ASSERT_EQ(monitors.as_array().size(), 1u);
  const json::value& m = monitors.as_array()[0];
  EXPECT_EQ(m.at("size"), parse(R"({"width":1280,"height":800})"));
  EXPECT_EQ(m.at("position"), parse(R"({"x":0,"y":0})"));
  EXPECT_EQ(m.at("scaleFactor").to_number<double>(), 1.0);
  EXPECT_TRUE(m.as_object().contains("workArea"));
  EXPECT_EQ(parse(s.json("plugin:window|primary_monitor")), m);
  EXPECT_EQ(parse(s.json("plugin:window|current_monitor")), m);
  EXPECT_EQ(parse(s.json("plugin:window|monitor_from_point", R"({"x":1279,"y":799})")), m);
  EXPECT_EQ(s.json("plugin:window|monitor_from_point", R"({"x":1280,"y":10})"), "null");
  EXPECT_EQ(s.error("plugin:window|monitor_from_point", R"({"x":"1"})"),
            "invalid args `x` for command `monitor_from_point`: invalid type: expected a number");

  // The pointer, warped to a known place.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), 111, 122);
  gdk_display_sync(display);
  EXPECT_EQ(s.json("plugin:window|cursor_position"), R"({"x":111,"y":122})");

  // The web view's place in its window.
  EXPECT_EQ(s.json("plugin:webview|webview_position"), R"({"x":5,"y":10})");
  EXPECT_EQ(s.json("plugin:webview|webview_size"), R"({"width":395,"height":290})");
  EXPECT_EQ(s.json("plugin:webview|set_webview_focus"), "null");
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(s.window)), s.view);
  EXPECT_EQ(s.json("plugin:webview|internal_toggle_devtools"), "null");  // not a web view: nothing happens

  // Theme from the settings' dark preference.
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(s.json("plugin:window|theme"), R"("dark")");
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_EQ(s.json("plugin:window|theme"), R"("light")");

  // The actions the api::Window holds go through it.
  EXPECT_EQ(s.json("plugin:window|show"), "null");
  EXPECT_EQ(s.json("plugin:window|close"), "null");
  EXPECT_THAT(s.app.fake("main")->calls(), testing::IsSupersetOf({"show", "close"}));
}

TEST(WindowGtk, OuterGeometryAndToggles) {
  Shown s(320, 200);
  auto outer = parse(s.json("plugin:window|outer_size"));
  ASSERT_TRUE(outer.is_object()) << outer;
  EXPECT_GE(outer.at("width").to_number<std::int64_t>(), 320);
  EXPECT_GE(outer.at("height").to_number<std::int64_t>(), 200);
  auto inner = parse(s.json("plugin:window|inner_position"));
  auto outer_pos = parse(s.json("plugin:window|outer_position"));
  ASSERT_TRUE(inner.is_object() && outer_pos.is_object());
  EXPECT_LE(outer_pos.at("x").to_number<std::int64_t>(), inner.at("x").to_number<std::int64_t>());
  // Without a window manager a maximize is only asked for; the call still answers.
  EXPECT_EQ(s.json("plugin:window|toggle_maximize"), "null");
  EXPECT_EQ(s.json("plugin:window|internal_toggle_maximize"), "null");
  EXPECT_EQ(s.json("plugin:window|start_dragging"), "null");
  EXPECT_EQ(s.json("plugin:window|minimize"), "null");
}

TEST(ClipboardGtk, TextAndImage) {
  Shown s;
  EXPECT_EQ(s.json("plugin:clipboard-manager|write_text", R"({"text":"h\u00e9llo \"there\""})"), "null");
  EXPECT_EQ(s.json("plugin:clipboard-manager|read_text"), "\"h\xc3\xa9llo \\\"there\\\"\"");
  EXPECT_EQ(s.error("plugin:clipboard-manager|read_image"), "the clipboard holds no image");

  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x11223344);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  g_object_unref(pixbuf);
  auto answer = parse(s.json("plugin:clipboard-manager|read_image"));
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.at("width"), 3);
  EXPECT_EQ(answer.at("height"), 2);
  const std::string rid = std::to_string(answer.at("rid").to_number<std::int64_t>());
  auto rgba = s.call("plugin:image|rgba", "{\"rid\":" + rid + "}");
  ASSERT_TRUE(rgba && rgba->kind == Answer::Kind::Bytes);
  ASSERT_EQ(rgba->bytes.size(), 24u);
  EXPECT_EQ((std::vector<std::uint8_t>(rgba->bytes.begin(), rgba->bytes.begin() + 4)),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(s.error("plugin:clipboard-manager|read_text"), "the clipboard holds no text");
}

// The dialog shown over `parent`, once it is.
GtkWindow* dialog_over(GtkWidget* parent) {
  GtkWindow* found = nullptr;
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
    }
    g_list_free(all);
    return found != nullptr;
  });
  if (found != nullptr) {
    EXPECT_EQ(gtk_window_get_transient_for(found), GTK_WINDOW(parent));
  }
  return found;
}

// Starts the call, answers its dialog with `response`, and returns the answer.
std::optional<Answer> answer_dialog(Shown& s, std::string_view name, std::string args,
                                    const std::function<void(GtkDialog*)>& respond) {
  auto made = testing_support::make_call(name, std::move(args));
  auto box = made.box;
  if (!s.app.plugin("dialog")->invoke(made.invocation)) return std::nullopt;
  s.app.pump();
  GtkWindow* dialog = dialog_over(s.window);
  if (dialog == nullptr) return std::nullopt;
  EXPECT_TRUE(box->answers().empty()) << "the call waits for the user";
  respond(GTK_DIALOG(dialog));
  pump_until([&] { return !box->answers().empty(); });
  auto answers = box->answers();
  if (answers.empty()) return std::nullopt;
  return answers.front();
}

TEST(DialogGtk, MessageAnswersTheButtonChosen) {
  Shown s;
  struct Case {
    std::string args;
    int response;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"message":"Go?","buttons":"yesNo","kind":"warning"})", GTK_RESPONSE_YES, R"("yes")"},
      {R"({"message":"Go?","buttons":"yesNo"})", GTK_RESPONSE_NO, R"("no")"},
      {R"({"message":"Go?","buttons":"okCancel","title":"T"})", GTK_RESPONSE_CANCEL, R"("cancel")"},
      {R"({"message":"Done"})", GTK_RESPONSE_OK, R"("ok")"},
      {R"({"message":"Go?","buttons":"okCancel"})", GTK_RESPONSE_DELETE_EVENT, R"("cancel")"},  // closed
      {R"({"message":"Go?","buttons":"yesNo"})", GTK_RESPONSE_DELETE_EVENT, R"("no")"},
  };
  for (const Case& c : cases) {
    auto answer = answer_dialog(s, "plugin:dialog|message", c.args, [&](GtkDialog* d) { gtk_dialog_response(d, c.response); });
    ASSERT_TRUE(answer) << c.args;
    EXPECT_EQ(answer->text, c.answer) << c.args;
  }
}

TEST(DialogGtk, OpenAnswersNullOrThePaths) {
  Shown s;
  auto cancelled = answer_dialog(s, "plugin:dialog|open", R"({"directory":true})",
                                 [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text, "null");

  const auto dir = GtkEnv::root() / "home";
  std::ofstream(dir / "a.png") << "x";
  const std::string want = (dir / "a.png").string();
  auto chosen = answer_dialog(s, "plugin:dialog|open",
                              platform::modules::to_text(json::object{{"defaultPath", dir.string()},
                                                                      {"filters", json::array{json::object{
                                                                                      {"name", "Images"},
                                                                                      {"extensions", json::array{"png"}}}}}}),
                              [&](GtkDialog* d) {
                                EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_OPEN);
                                gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(d), want.c_str());
                                pump_until([&] {
                                  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                  const bool there = name != nullptr && want == name;
                                  g_free(name);
                                  return there;
                                });
                                gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
                              });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->text, platform::modules::json_string(want));
}

TEST(MenuGtk, PopupSendsItsItemsEvents) {
  Shown s;
  auto rid = [](const std::string& answer) {
    return std::to_string(parse(answer).at("rid").to_number<std::int64_t>());
  };
  const std::string item = rid(s.json("plugin:menu|new", R"({"kind":"MenuItem","options":{"id":"rename","text":"Rename","accelerator":"Ctrl+R"}})"));
  const std::string check = rid(s.json("plugin:menu|new", R"({"kind":"Check","options":{"id":"wrap","text":"Wrap"}})"));
  const std::string menu = rid(s.json("plugin:menu|new", fmt::format(R"({{"kind":"Menu","options":{{"items":[{},{}]}}}})", item, check)));
  ASSERT_EQ(s.json("plugin:menu|popup", "{\"rid\":" + menu + R"(,"at":{"x":10,"y":10}})"), "null");

  // The menu is up; activate its items as a click would.
  GtkMenu* shown = shown_menu(s.window);
  ASSERT_NE(shown, nullptr);
  GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
  ASSERT_EQ(g_list_length(children), 2u);
  GtkWidget* rename = GTK_WIDGET(children->data);
  GtkWidget* wrap = GTK_WIDGET(children->next->data);
  g_list_free(children);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(rename)), "Rename");
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), rename, TRUE);
  ASSERT_TRUE(pump_until([&] { return !s.app.emitted().empty(); }));
  EXPECT_EQ(s.app.emitted().front(),
            (testing_support::Emitted{"main", std::string(platform::modules::kMenuEvent), R"({"id":"rename"})"}));

  ASSERT_EQ(s.json("plugin:menu|popup", "{\"rid\":" + menu + "}"), "null");
  shown = shown_menu(s.window);
  ASSERT_NE(shown, nullptr);
  children = gtk_container_get_children(GTK_CONTAINER(shown));
  wrap = GTK_WIDGET(children->next->data);
  g_list_free(children);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), wrap, TRUE);
  ASSERT_TRUE(pump_until([&] { return s.app.emitted().size() == 2; }));
  EXPECT_EQ(s.app.emitted().back().payload, R"({"id":"wrap"})");
  // The check item's state follows the click.
  EXPECT_EQ(s.json("plugin:menu|is_checked", "{\"rid\":" + check + "}"), "true");
  // Deactivated menus are destroyed.
  EXPECT_TRUE(pump_until([&] {
    GList* menus = gtk_menu_get_for_attach_widget(s.window);
    const bool none = menus == nullptr;
    return none;
  }));
}

TEST(OpenerGtk, OpenUrlReachesTheHttpsHandler) {
  Fixture f;
  const auto out = GtkEnv::root() / "out" / "fake-https";
  std::filesystem::remove(out);
  const std::string url = "https://example.test/a?b=1&c=%20d#e";
  EXPECT_EQ(f.json("plugin:opener|open_url", platform::modules::to_text(json::object{{"url", url}})), "null");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(read_file(out), url);
}

// A file manager on the session bus that records the items it was asked to show.
struct FakeFileManager {
  GDBusConnection* bus = nullptr;
  guint owner = 0;
  guint object = 0;
  bool owned = false;
  std::vector<std::string> shown;

  FakeFileManager() {
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    static const char* kXml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) self->shown.emplace_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeFileManager*>(data)->owned = true; },
        nullptr, this, nullptr);
    pump_until([&] { return owned; });
  }
  ~FakeFileManager() {
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};

TEST(OpenerGtk, RevealOpensTheFolderNeverTheItem) {
  Fixture f;
  const auto root = GtkEnv::root();
  const auto out = root / "out" / "fake-files";
  std::filesystem::create_directories(root / "home" / "docs");
  const auto item = root / "home" / "docs" / "run-me.sh";
  std::ofstream(item) << "#!/bin/sh\ntouch " << (root / "out" / "ran").string() << "\n";
  std::filesystem::permissions(item, std::filesystem::perms::owner_all);

  // No file manager on the bus: the folder is opened with the directory handler.
  std::filesystem::remove(out);
  EXPECT_EQ(f.json("plugin:opener|reveal_item_in_dir", platform::modules::to_text(json::object{{"path", item.string()}})),
            "null");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(out); }));
  // GIO hands a local folder to the handler as its path.
  EXPECT_EQ(read_file(out), (root / "home" / "docs").string());

  // With one, it is asked to show the item itself, and no folder is opened.
  std::filesystem::remove(out);
  FakeFileManager manager;
  ASSERT_TRUE(manager.owned);
  EXPECT_EQ(f.json("plugin:opener|reveal_item_in_dir", platform::modules::to_text(json::object{{"path", item.string()}})),
            "null");
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown, std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(root / "out" / "ran"));

  // The shell's reveal_item: a .desktop file is selected by the file manager,
  // never launched.
  const auto launcher = root / "home" / "docs" / "launch.desktop";
  std::ofstream(launcher) << "[Desktop Entry]\nType=Application\nName=x\nExec=touch "
                          << (root / "out" / "launched").string() << "\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  std::optional<api::Result<>> ended;
  const auto until_ended = [&] {
    // the app's main-thread queue and GLib's sources both
    return f.app.pump_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return ended.has_value();
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(platform::modules::reveal_in_file_manager(f.app, launcher.string(), api::RevealKind::SelectItem,
                                                        [&](api::Result<> shown) { ended = shown; }));
  ASSERT_TRUE(until_ended());
  EXPECT_TRUE(*ended);
  uri = g_filename_to_uri(launcher.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown.back(), uri);
  g_free(uri);
  EXPECT_EQ(manager.shown.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(out));

  // A folder to open goes to the folder handler; a file is no folder to open.
  ended.reset();
  ASSERT_TRUE(platform::modules::reveal_in_file_manager(f.app, (root / "home" / "docs").string(),
                                                        api::RevealKind::OpenFolder,
                                                        [&](api::Result<> shown) { ended = shown; }));
  ASSERT_TRUE(until_ended());
  EXPECT_TRUE(*ended);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(read_file(out), (root / "home" / "docs").string());
  EXPECT_EQ(manager.shown.size(), 2u);
  EXPECT_EQ(platform::modules::reveal_in_file_manager(f.app, launcher.string(), api::RevealKind::OpenFolder,
                                                      [](api::Result<>) {})
                .error(),
            "path " + launcher.string() + " is not a folder");
  EXPECT_EQ(platform::modules::reveal_in_file_manager(f.app, "docs/launch.desktop", api::RevealKind::SelectItem,
                                                      [](api::Result<>) {})
                .error(),
            "path docs/launch.desktop is not absolute");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(root / "out" / "launched"));
}

}  // namespace modules_gtk_test
