// The WebKitGTK host of agents' views: each view a WebKitWebView laid on
// the GtkOverlay that holds the main window's interface view, at its
// rectangle (the overlay's "get-child-position"), in a WebKitWebContext of
// its store's own: one context per profile store, its data and cache under
// <data root>/WebKit/WebsiteDataStore/<store id text>. The shell's scheme
// and page bridge are not registered there: agent views get their user
// scripts only. A page's window.open reaches the view's new-window handler,
// which refuses it or makes it a popup window around the very view WebKit
// made for it. Hidden views stay mapped and keep painting, moved outside the
// overlay's area, where they take no input.
// Defined by job: gtk_host.cpp (the host object and its views),
// gtk_host_windows.cpp (a page's new windows: stand-ins and popup windows),
// gtk_host_page.cpp (what a view's page tells: policy, the page script's
// messages, loads), gtk_host_downloads.cpp and gtk_host_stores.cpp (a
// store's writers), sharing gtk_host_parts.hpp.
//
// Only the main thread touches GTK; other threads post and wait (10 s for
// evaluate, snapshot and store removal; api::kMainThreadWait otherwise).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "agents-plugin/agent_browser/browser/host.hpp"
#include "app/api/app.hpp"

namespace browser {

// How the host reaches the main thread.
struct MainThread {
  std::function<bool(std::function<void()>)> post;  // false when the run loop has ended
  std::function<bool()> is_main;
  // The overlay the views go on (a GtkOverlay*), looked up on the main
  // thread; null when there is no main window.
  std::function<void*()> overlay;
};

// The main thread of `app`, and the overlay around the interface view of its window "main".
MainThread app_main_thread(api::App& app);

// How long a window.open's stand-in view waits for WebKit's "ready-to-show"
// (which follows its "create" at once unless the opener's web process ends
// in between); it goes sooner with its opener.
inline constexpr std::chrono::milliseconds kStandInDeadline{5000};

class StoreEraser;

// `eraser` erases the store folders a removal set aside (and those a run
// that ended first left); none: background_store_eraser().
std::shared_ptr<WebviewHost> make_gtk_host(MainThread main, std::filesystem::path data_root,
                                           std::chrono::milliseconds stand_in_deadline = kStandInDeadline,
                                           std::shared_ptr<StoreEraser> eraser = nullptr);

}  // namespace browser
