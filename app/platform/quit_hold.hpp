// A quit the plug-in's quit hook held (api::QuitReply::Later): while it
// waits for the user's answer the desktop session's logout is inhibited
// through the session manager (gtk_application_inhibit) and the system's
// shutdown is delayed by a logind delay inhibitor; the answer lets go of
// both. One hold at a time: a quit asked for again while held is not held
// twice.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include "app/api/app.hpp"

namespace platform {

class QuitHold {
 public:
  QuitHold() = default;
  QuitHold(const QuitHold&) = delete;
  QuitHold& operator=(const QuitHold&) = delete;
  ~QuitHold();

  // Asks the hook; true when the quit may go on now (also with no hook).
  // A held quit takes the inhibitors, once.
  bool ask(api::App& app, api::QuitSource source, GtkApplication* gtk, GtkWindow* main, GDBusConnection* system_bus);
  // Ends the hold; false when none was held. `gtk` null: the application
  // has left the session already, which dropped its inhibitor.
  bool release(GtkApplication* gtk);

  bool held() const { return held_; }

  // The logind call in flight: its descriptor goes to the hold while it
  // lasts (adopt_delay), and is closed when the hold ended first.
  struct Pending {
    QuitHold* hold = nullptr;  // null once the hold ended
  };
  void adopt_delay(int fd, Pending* from);

 private:
  bool held_ = false;
  guint cookie_ = 0;       // the session manager's inhibitor, 0: none
  int delay_fd_ = -1;      // logind's delay inhibitor, -1: none
  Pending* pending_ = nullptr;  // owned by the call in flight; told when the hold ends
};

}  // namespace platform
