// Carrying a call's answer to the main thread, and finding the calling
// window's GTK objects there. Internal to the modules; includes GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/api/app.hpp"

namespace platform::modules {

// Runs `task` with the call's resolver on the main thread, later. When the
// run loop has ended the resolver answers run_on_main's error; a task the
// loop drops unrun answers "<command> ended without an answer". Never waits.
void on_main(api::App& app, api::Resolver resolver, std::function<void(api::Resolver&)> task);

// A window's GTK objects, on the main thread.
struct GtkTarget {
  std::shared_ptr<api::Window> window;
  GtkWidget* webview = nullptr;  // the window's web view (a WebKitWebView in the shell)
  GtkWindow* toplevel = nullptr;
};

// Main thread only. "window <label> not found" when the app has no such
// window, "window <label> is gone" when it has no web view any more.
api::Result<GtkTarget> gtk_target(api::App& app, std::string_view label);

// The scale factor of a toplevel (1 when it is not realized).
int scale_of(GtkWindow* window);

}  // namespace platform::modules
