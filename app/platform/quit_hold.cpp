#include "app/platform/quit_hold.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "agents-plugin/base/applog/applog.hpp"

namespace platform {

namespace {
constexpr const char* kReason = "Agents are still working";
}  // namespace

namespace {

void on_delay_inhibit_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<QuitHold::Pending*>(data);
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
  int fd = -1;
  if (answer && fds) {
    gint32 index = -1;
    g_variant_get(answer, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (!answer) {
    applog::warn("quit_hold.delay_inhibit_failed", std::string("err=") + (error ? error->message : "unknown"));
  } else if (fd < 0) {
    applog::warn("quit_hold.delay_inhibit_failed", "err=noDescriptor");
  }
  g_clear_error(&error);
  if (answer) g_variant_unref(answer);
  if (fds) g_object_unref(fds);
  if (pending->hold) {
    pending->hold->adopt_delay(fd, pending);
  } else if (fd >= 0) {
    ::close(fd);
  }
  delete pending;
}

}  // namespace

QuitHold::~QuitHold() {
  if (pending_) pending_->hold = nullptr;
  if (delay_fd_ >= 0) ::close(delay_fd_);
}

bool QuitHold::ask(api::App& app, api::QuitSource source, GtkApplication* gtk, GtkWindow* main,
                   GDBusConnection* system_bus) {
  const auto hooks = app.quit_hooks();
  if (!hooks || !hooks->should_quit) return true;
  if (hooks->should_quit(source) == api::QuitReply::Now) return true;
  if (held_) return false;
  held_ = true;
  cookie_ = gtk_application_inhibit(gtk, main, GTK_APPLICATION_INHIBIT_LOGOUT, kReason);
  applog::info("quit_hold.inhibited", fmt::format("session={} shutdown={}", cookie_ != 0 ? "true" : "false",
                                                  system_bus ? "asked" : "none"));
  if (system_bus) {
    pending_ = new Pending{this};
    g_dbus_connection_call_with_unix_fd_list(
        system_bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "shutdown", "Vantory", kReason, "delay"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, on_delay_inhibit_cb, pending_);
  }
  return false;
}

void QuitHold::adopt_delay(int fd, Pending* from) {
  if (pending_ == from) pending_ = nullptr;
  if (fd < 0) return;
  if (delay_fd_ >= 0) ::close(delay_fd_);
  delay_fd_ = fd;
}

bool QuitHold::release(GtkApplication* gtk) {
  if (!held_) return false;
  held_ = false;
  if (cookie_ != 0 && gtk) gtk_application_uninhibit(gtk, cookie_);
  cookie_ = 0;
  if (pending_) pending_->hold = nullptr;  // its descriptor is closed when it comes
  pending_ = nullptr;
  if (delay_fd_ >= 0) ::close(delay_fd_);
  delay_fd_ = -1;
  applog::info("quit_hold.released", "");
  return true;
}

}  // namespace platform
