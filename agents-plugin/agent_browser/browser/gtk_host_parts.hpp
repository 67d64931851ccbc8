// What the WebKitGTK host's files share (gtk_host.cpp, gtk_host_windows.cpp,
// gtk_host_page.cpp, gtk_host_downloads.cpp, gtk_host_stores.cpp): the
// views' table and its entries, the window request a popup takes its view
// from, and the routines and signal entries one file calls or connects and
// another defines. Internal to those files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "agents-plugin/agent_browser/browser/host.hpp"
#include "kit/posix_file.hpp"

namespace browser {

namespace host_parts {

// ---- the views' table (gtk_host.cpp) ----------------------------------------------

struct Entry {
  std::string label;
  std::string store;  // the store's id text; empty for none
  WebKitWebView* view = nullptr;  // main thread
  GtkWidget* window = nullptr;    // a popup's own window, main thread
  Rect bounds;                    // main thread
  bool shown = true;              // main thread
  ViewHandlers handlers;          // main thread
  bool in_world = false;          // its page script speaks through the world's handler, never by URL
  std::chrono::steady_clock::time_point pressed_at{};  // its last real pointer or key press, main thread
};

// The views by label. Shared with the views' signal handlers, which hold it
// weakly: a view that outlives the host finds nothing.
struct Table {
  std::mutex mutex;  // a leaf; guards entries (their GTK fields are the main thread's)
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
  std::chrono::milliseconds stand_in_deadline = kStandInDeadline;  // set once, before any view

  Entry* find(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = entries.find(label);
    return it == entries.end() ? nullptr : it->second.get();
  }
};

void drop_weak_table(gpointer data);

// The view's entry, while the host and the entry last; main thread.
Entry* entry_of(WebKitWebView* view);

// ---- a store's writers (gtk_host_stores.cpp) ----------------------------------------

// Pidfds of this process's children (the web engine's network processes)
// that hold a file below `dir` open: the writers of a store's folder.
using Pidfds = std::vector<std::unique_ptr<kit::Fd>>;

Pidfds writers_below(const std::filesystem::path& dir);

// Waits until each of `writers` has ended, for at most `limit` in all;
// whether they all did.
bool await_ended(const Pidfds& writers, std::chrono::milliseconds limit);

// ---- a page's new windows (gtk_host_windows.cpp) -----------------------------------

// The request whose new-window handler runs now, for `popup` to take its
// view; main thread.
struct WindowRequest {
  WebKitWebView* view = nullptr;
  WebKitWebView* opener = nullptr;
  bool taken = false;
};
WindowRequest*& window_request();

// The views whose new-window handler is running; main thread.
std::set<WebKitWebView*>& in_handler();

// The handler runs on copies: it may close the view and its entry.
void run_new_window(WebKitWebView* view, const Entry& e, std::string url, const WindowFeatures& features);

// A window.open's view: its signals until a new-window handler took it.
gboolean hold_until_shown(WebKitWebView* related, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer);
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer);

// A popup's window: its place, its title, its close.
GdkRectangle work_area_near(GtkWidget* widget);
std::string host_or(std::string_view uri, std::string_view otherwise);
void show_popup_host(WebKitWebView* view);
void on_popup_uri(WebKitWebView* view, GParamSpec*, gpointer);
void on_close(WebKitWebView* view, gpointer);
void on_popup_window_destroyed(GtkWidget* window, gpointer);

// ---- what a view's page tells the host (gtk_host_page.cpp) -------------------------

// A URL the page messages' classifier takes for a marker (the marker host
// under any scheme, port, case or user part).
bool is_marker_url(std::string_view url);

// How long after a real press in a view a page message that names no view
// is taken for that view's.
inline constexpr std::chrono::milliseconds kPressWindow{1000};

gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
void on_script_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data);
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer);
// Notes the view's last real pointer or key press (Entry::pressed_at).
gboolean on_press(GtkWidget* widget, GdkEvent*, gpointer);
void on_title(WebKitWebView* view, GParamSpec*, gpointer);
void on_destroyed(GtkWidget* widget, gpointer);
void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);

// ---- downloads (gtk_host_downloads.cpp) ---------------------------------------------

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

}  // namespace host_parts

}  // namespace browser
