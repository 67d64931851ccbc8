// What the GTK shell's files share (gtk_shell.cpp, gtk_shell_window.cpp,
// gtk_shell_page.cpp, gtk_shell_shortcuts.cpp): the implementation's
// objects, the log helpers and the signal entries one file connects and
// another defines. Internal to those files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/platform/gtk_shell.hpp"
#include "app/platform/quit_hold.hpp"
#include "runtime/blocking.hpp"

namespace platform {

namespace shell_parts {

// A line of the application's log, through the spawn gate's writer.
void log(std::string line);

// A page-supplied text in a log line: printable ASCII without spaces, the
// rest escaped, at most 160 bytes.
std::string log_safe(std::string_view text);

api::Result<> done(api::Result<std::monostate> r);

// A web view's signals (gtk_shell_page.cpp), connected where it is made.
gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data);
void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data);
void on_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data);
gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data);

// A window's key presses (gtk_shell_shortcuts.cpp), connected where it is made.
gboolean on_key_press_cb(GtkWidget* widget, GdkEventKey* event, gpointer data);

}  // namespace shell_parts

// ---- the implementation's objects ---------------------------------------------------

struct GtkShell::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  boost::asio::strand<boost::asio::thread_pool::executor_type> saves{runtime::blocking_pool().get_executor()};

  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  GMenu* menu = nullptr;
  std::vector<std::string> custom_ids;  // "custom-<n>" -> the shell's item id
  // The window's own chords as GTK parses them (key value, modifiers); the
  // editing ones are left to the page that has the keys.
  std::vector<std::pair<guint, GdkModifierType>> window_chords;
  GCancellable* cancel = nullptr;
  GDBusConnection* system_bus = nullptr;
  platform::QuitHold quit_hold;  // a quit the plug-in's hook holds
  guint sigterm = 0;
  guint sigint = 0;
  guint startup_deadline = 0;  // logs the start-up's steps when the page never drew
  bool accelerated = true;     // web views composite with GL (a GPU renders it)
};

}  // namespace platform
