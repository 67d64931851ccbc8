// The GTK 3 + WebKitGTK implementation of api::App: the windows of the
// configuration with one web view each (more through native.hpp), the
// "vantory" scheme, the page bridge and its gate, the vantory-ipc thread,
// event delivery, the menu bar, window state and the run loop's life.
// Internal to app/platform; the rest of the application sees api::App.
// Defined by job: gtk_shell.cpp (the runtime, events, quit, start-up and the
// run loop), gtk_shell_window.cpp (windows, web views, window state),
// gtk_shell_page.cpp (the page bridge and the scheme) and
// gtk_shell_shortcuts.cpp (menu, accelerators, reserved chords), sharing
// gtk_shell_parts.hpp.
//
// Threads: every GTK and WebKit object is touched on the main thread only.
// The members marked "main thread" are read and written there alone; the
// others say what guards them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/builder.hpp"
#include "app/context/context.hpp"
#include "app/platform/asset_scheme.hpp"
#include "app/platform/drop_watch.hpp"
#include "app/platform/events.hpp"
#include "app/platform/ipc.hpp"
#include "app/platform/main_queue.hpp"
#include "app/platform/native.hpp"
#include "app/platform/page_keeping.hpp"
#include "app/platform/shell.hpp"
#include "app/platform/window_state.hpp"

namespace platform {

class GtkShell;

// One web view. Owned by its window's record; responders hold it weakly.
struct WebviewRec {
  GtkShell* shell = nullptr;
  std::uint64_t id = 0;
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;          // owned by the widget tree
  WebKitUserContentManager* ucm = nullptr;  // one reference of ours
  bool bridge = true;
  std::uint64_t generation = 0;  // bumped when a page is committed or its process ends
  std::unique_ptr<DropWatch> drop;  // files dropped on it, when it has the bridge and its window asks for them
  // An interface web view's own origin: main-frame navigations elsewhere are
  // refused. None for the other web views.
  std::optional<std::string> origin;
  // The main-frame load of another origin last stopped at its start (its
  // later signals are refused without another line); none once a load of
  // the view's own origin starts.
  std::optional<std::string> stopped;
  // The address of its last navigation decision (a frame's or the main
  // frame's), taken by the main frame's next load start.
  std::optional<std::string> asked;
  ReloadBudget reloads;  // loads after its web process ended
};

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;  // one reference of ours until destroyed
  GtkBox* box = nullptr;
  std::vector<std::shared_ptr<WebviewRec>> webviews;
  bool maximized = false;
  bool fullscreen = false;
  bool drag_drop = true;  // the configuration's dragDropEnabled: drops on its interface web views are reported
  std::optional<WindowState> normal;  // the last geometry while neither maximized nor full screen
  bool destroyed = false;
};

class GtkShell final : public api::App, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(api::Builder builder, const app_context::AppContext& context, const Options& options);
  ~GtkShell() override;

  // Runs the run loop to its end and tears everything down; main thread.
  int run();

  // api::App
  api::Result<> emit(std::string_view event, std::optional<std::string_view> payload) override;
  api::Result<> emit_to(std::string_view window, std::string_view event,
                        std::optional<std::string_view> payload) override;
  api::Result<> run_on_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  api::Result<> register_plugin(api::Plugin plugin) override;
  std::shared_ptr<api::Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<api::Window>> windows() override;
  api::Result<> restore_state(std::string_view label, unsigned flags) override;
  boost::asio::io_context& runtime() override;
  void exit(int code) override;
  const app_context::AppContext& context() const override { return context_; }
  api::Result<> allow_asset_file(const std::string& path) override;
  api::Result<> allow_media_origin(const std::string& origin) override;
  // Through the opener's file manager code (ShowItems, else the folder).
  api::Result<> reveal_item(const std::string& path, api::RevealKind kind) override;
  // Through the opener's default-application code.
  api::Result<> open_file(const std::string& path) override;

  // Main thread.
  api::Result<api::NativeWebview> add_webview(std::string_view window, const WebviewOptions& options);
  api::Result<> load_url(std::string_view webview, std::string_view url);
  WindowRec* find_window(std::string_view label);
  WebviewRec* find_webview(std::string_view label);

  // Carries `fn` to the main thread and waits for its result (at most
  // api::kMainThreadWait); at once on the main thread.
  template <class T>
  api::Result<T> on_main(std::function<api::Result<T>()> fn);

  MainQueue& main_queue() { return *main_; }

  // Signal and callback entries (main thread).
  void on_activate();
  void on_page_message(WebviewRec& rec, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_load_committed(WebviewRec& rec);
  void on_process_gone(WebviewRec& rec, WebKitWebProcessTerminationReason reason);
  // The main frame's load started: one of another origin is stopped, the
  // plug-ins' navigation hook told, and the refusal logged.
  void on_main_frame_load(WebviewRec& rec);
  // True when the page may come; false when it was refused.
  bool on_navigation(WebviewRec& rec, WebKitResponsePolicyDecision* decision);
  // A failed main-frame load of another origin: logged as refused (unless
  // `log_it` is false: its start or response decision already did), and true (no
  // error page shown) so the interface stays.
  bool on_load_failed(WebviewRec& rec, const std::string& failing_uri, bool log_it);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_delete(WindowRec& rec);
  void on_destroy(WindowRec& rec);
  void on_focus(WindowRec& rec);
  void on_window_state(WindowRec& rec, GdkEventWindowState* event);
  void on_configure(WindowRec& rec);
  void on_window_removed();
  void on_menu_action(const std::string& action);
  // True when the key is one of the window's own chords (quit, close,
  // minimise, a menu's accelerator), which run before any page: editing
  // chords are not among them.
  bool is_window_chord(const GdkEventKey& event) const;
  void on_mapped(WindowRec& rec);
  void on_answered(const std::string& command, WebviewRec& rec);
  void on_startup_drawn(bool drawn);
  // Once: the steps as one line; `deadline` when the page never drew.
  void log_startup(bool deadline);
  void request_exit(int code);
  // A quit asked for by the menu, SIGTERM or the session manager: the
  // plug-in's quit hook may hold it until answer_quit.
  void on_quit_asked(api::QuitSource source);
  void answer_quit(bool quit) override;
  WebKitWebView* automation_view();

 private:
  struct Impl;

  void create_window(const app_context::WindowConfig& config, bool first);
  std::shared_ptr<WebviewRec> make_webview(WindowRec& window, const std::string& label, bool bridge);
  void drain_events();
  void run_event(api::RunEvent event);
  void register_builtin();
  void build_menu();
  WindowState capture_state(WindowRec& rec);
  void apply_state(WindowRec& rec, const WindowState& state, unsigned flags);
  void save_states(bool wait);
  void teardown();
  void await_startup_draw(WebviewRec& rec);

  api::Builder builder_;                       // main thread (its invoke also on vantory-ipc, read-only)
  const app_context::AppContext& context_;
  Options options_;
  std::shared_ptr<MainQueue> main_;            // thread-safe
  std::unique_ptr<Impl> impl_;                 // the runtime and the GTK objects
  Plugins plugins_;                            // thread-safe
  EventQueue events_;                          // thread-safe
  ListenerRegistry listeners_;                 // thread-safe
  std::unique_ptr<IpcThread> ipc_;             // pushed to on the main thread only

  AssetScope asset_scope_;  // thread-safe; read by the interface's asset: scheme
  std::mutex media_mutex_;  // guards media_origins_; taken alone
  std::vector<std::string> media_origins_;  // added to the media-src of the documents served
  std::mutex handles_mutex_;  // guards handles_; taken alone
  std::vector<std::pair<std::string, std::shared_ptr<api::Window>>> handles_;  // in creation order

  std::vector<std::unique_ptr<WindowRec>> windows_;  // main thread
  std::uint64_t next_webview_ = 1;                    // main thread
  std::optional<WindowStateFile> state_file_;         // main thread
  WindowStates states_;                               // main thread: what the file holds
  bool activated_ = false;  // main thread
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> ended_{false};  // the run loop has ended
  int exit_code_ = 0;               // main thread
  std::shared_ptr<api::StartupSteps> startup_;  // thread-safe
  bool startup_draw_asked_ = false;             // main thread
};

}  // namespace platform
