/*
 * Moves a resolver into a task queued for the main thread; once there, gtk_target goes from window
 * label to web view to toplevel and stops with an error text at the first one missing.
 */
#include "app/platform/modules/on_main.hpp"

#include <fmt/format.h>

namespace platform::modules {

void on_main(api::App& app, api::Resolver resolver, std::function<void(api::Resolver&)> task) {
  // std::function must be copyable: the one resolver is shared by the copies.
  auto held = std::make_shared<api::Resolver>(std::move(resolver));
  auto ran = app.run_on_main([held, task = std::move(task)] { task(*held); });
  // The lambda took only a copy of held, so a task that was not accepted can still be answered
  // from here.
  if (!ran) held->error(ran.error());
}

api::Result<GtkTarget> gtk_target(api::App& app, std::string_view label) {
  GtkTarget target;
  target.window = app.window(label);
  if (!target.window) return std::unexpected(fmt::format("window {} not found", label));
  void* handle = target.window->native_webview().handle;
  if (handle == nullptr || !GTK_IS_WIDGET(handle)) return std::unexpected(fmt::format("window {} is gone", label));
  target.webview = GTK_WIDGET(handle);
  GtkWidget* top = gtk_widget_get_toplevel(target.webview);
  // gtk_widget_get_toplevel returns the topmost ancestor, or the widget itself when it has no
  // parent, so the type check is what catches a web view outside a window.
  if (top == nullptr || !GTK_IS_WINDOW(top)) return std::unexpected(fmt::format("window {} is gone", label));
  target.toplevel = GTK_WINDOW(top);
  return target;
}

int scale_of(GtkWindow* window) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return scale > 0 ? scale : 1;
}

}  // namespace platform::modules
