// The asset: scheme on a real WebKitGTK web context under a display of the
// test's own: an allowed video is answered 200 with its bytes and type, any
// other path (a sibling, a folder, the same file by another name) 404.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/platform/asset_scheme.hpp"
#include "testing/display.hpp"
#include "testing/temp_dir.hpp"

// GTK, GLib, fontconfig and WebKit keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its C name. A leak whose stack passes through a
  // library listed here goes unreported.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf\n"
         "leak:libatk\nleak:libX11.so\nleak:libwebkit2gtk\nleak:libjavascriptcore\nleak:libsoup\n";
}

namespace asset_scheme_gtk_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the main resource of a load got.
struct Loaded {
  // Set by the load-changed handler. The fields below keep their defaults when the load gets no
  // response.
  bool finished = false;
  unsigned status = 0;
  std::string content_type;
  std::uint64_t length = 0;
};

// Gives each test its own folder, scope, web context and window. The scope is a member, so it
// outlives the context that TearDown releases, as register_asset_scheme requires.
class AssetSchemeGtk : public ::testing::Test {
 protected:
  testing_support::TempDir dir{"vantory-asset"};
  platform::AssetScope scope;
  WebKitWebContext* web = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  void SetUp() override {
    auto& display = testing_support::TestDisplay::shared();
    if (!display.ok()) GTEST_SKIP() << display.error();
    // Has to come before gtk_init_check, which takes the display from the environment.
    display.export_to_environment();
    // Static, so GTK is initialised once per process and later tests reuse the result.
    static const bool inited = gtk_init_check(nullptr, nullptr);
    if (!inited) GTEST_SKIP() << "GTK could not open the display";
    web = webkit_web_context_new();
    // The scheme is registered before the view exists, so that the first load already knows it.
    platform::register_asset_scheme(web, scope);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }

  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when these pointers are still null. Destroying the
    // window takes the view inside it along.
    if (window) gtk_widget_destroy(window);
    if (web) g_object_unref(web);
    // Handles what is already queued, without waiting for more.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Loads a URI and runs the main loop until WebKit reports the end. The scheme's handler and the
  // signal both arrive through that loop, so nothing would happen without it.
  Loaded load(const std::string& uri) {
    Loaded out;
    const gulong handler = g_signal_connect(view, "load-changed",
                                            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                              if (event == WEBKIT_LOAD_FINISHED) static_cast<Loaded*>(data)->finished = true;
                                            }),
                                            &out);
    webkit_web_view_load_uri(view, uri.c_str());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!out.finished && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    // The handler writes to the local `out`, so it must be gone before this method returns.
    g_signal_handler_disconnect(view, handler);
    if (WebKitWebResource* main = webkit_web_view_get_main_resource(view)) {
      if (WebKitURIResponse* response = webkit_web_resource_get_response(main)) {
        out.status = webkit_uri_response_get_status_code(response);
        const char* type = webkit_uri_response_get_mime_type(response);
        out.content_type = type ? type : "";
        out.length = webkit_uri_response_get_content_length(response);
      }
    }
    return out;
  }

  static std::string url_of(const fs::path& path) {
    // With no characters exempted, slashes are escaped too and the whole path becomes one segment:
    // "/a/b.webm" turns into "%2Fa%2Fb.webm".
    char* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
    std::string out = std::string("asset://localhost/") + escaped;
    g_free(escaped);
    return out;
  }
};

TEST_F(AssetSchemeGtk, OnlyTheAllowedFileIsServed) {
  const fs::path clip = dir.path() / "clips" / "clip one.webm";
  fs::create_directories(clip.parent_path());
  // 4 + 2044 bytes make the 2048 expected below. The temporary stream closes at the end of the
  // statement, so the file is complete before it is copied.
  std::ofstream(clip, std::ios::binary) << std::string("\x1a\x45\xdf\xa3", 4) << std::string(2044, '\0');
  fs::copy_file(clip, dir.path() / "clips" / "other.webm");
  scope.allow(clip.string());

  const Loaded granted = load(url_of(clip));
  EXPECT_TRUE(granted.finished);
  EXPECT_EQ(granted.status, 200u);
  EXPECT_EQ(granted.content_type, "video/webm");
  EXPECT_EQ(granted.length, 2048u);

  // All three exist on disk, so a 404 comes from the scope or the file type, not from a missing
  // file. The last is the allowed clip itself, spelled with a "." that fs::path keeps.
  for (const fs::path& other : {dir.path() / "clips" / "other.webm", dir.path() / "clips",
                                dir.path() / "clips" / "." / "clip one.webm"}) {
    const Loaded refused = load(url_of(other));
    EXPECT_TRUE(refused.finished) << other;
    EXPECT_EQ(refused.status, 404u) << other;
  }
  const Loaded elsewhere = load("asset://example.com/" + url_of(clip).substr(18));
  EXPECT_EQ(elsewhere.status, 404u);
}

}  // namespace
}  // namespace asset_scheme_gtk_test
