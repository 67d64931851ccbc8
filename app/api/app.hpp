// The application as the shell's code and the agents plug-in see it, with no
// GTK in sight: events to the pages, work handed to the main thread, state
// managed by type, plug-ins, windows, the asynchronous runtime and the
// application context. The GTK shell (app/platform/) implements it; the
// tests use the recording version in testing/recording_app.hpp.
//
// Threads: the main thread runs the run loop and is the only one that touches
// windows and web views; it never waits on other work. Page calls are handled
// in order on one thread, "vantory-ipc"; handlers that wait hand their work to
// the runtime. Every member here may be called from any thread unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/api/invocation.hpp"
#include "app/api/result.hpp"
#include "app/api/window.hpp"

namespace boost::asio {
class io_context;
}

namespace app_context {
struct AppContext;
}

namespace api {

class App;

// Whether an application is still whole, for holders that may outlive it (a
// thread that keeps a plug-in's state alive past the application's end).
// `use` runs only while it is; the end waits for the uses running.
class AppPresence {
 public:
  template <class F>
  bool with(F&& use) const {
    std::shared_lock lock(mutex_);
    if (gone_) return false;
    std::forward<F>(use)();
    return true;
  }
  void end() {
    std::unique_lock lock(mutex_);
    gone_ = true;
  }

 private:
  mutable std::shared_mutex mutex_;  // guards gone_; held shared while a use runs
  bool gone_ = false;
};

// A managed value with work that must end when the application lets go of
// it, even while holders elsewhere keep the value itself alive: threads it
// owns that were given the application. The application calls
// `end_with_app` once, before its own end goes on; the value's destructor,
// which may run later on a holder's thread, then finds that work done.
class EndsWithApp {
 public:
  virtual ~EndsWithApp() = default;
  virtual void end_with_app() = 0;
};

// What the run loop tells plug-ins: it is running (after setup), it was asked
// to end, it is ending (last, before the process exits).
enum class RunEvent : std::uint8_t { Ready, ExitRequested, Exit };

// Why the application is asked to quit: the session manager's query before a
// logout (the desktop session ends), or anything else (the menu, the last
// window, SIGTERM).
enum class QuitSource : std::uint8_t { Ordinary, Logout };
// A quit hook's answer: go on now, or hold the quit until answer_quit.
enum class QuitReply : std::uint8_t { Now, Later };

// The quit hooks of a plug-in, run on the main thread: `should_quit` when a
// quit is asked for, `power_off` when the system announces its shutdown.
struct QuitHooks {
  std::function<QuitReply(QuitSource)> should_quit;
  std::function<void()> power_off;
};

// The left mouse button over the application's windows, as the shell sees
// each event before it delivers it: pressed, released, the pointer moved
// with the button up, or dragged with it held.
enum class PointerEvent : std::uint8_t { LeftDown, LeftUp, Moved, LeftDragged };
using PointerMonitor = std::function<void(PointerEvent)>;

// A plug-in: its name (the "agents" of "plugin:agents|…"), its setup (run on
// the main thread while it is registered), its command handler (on the
// vantory-ipc thread; answers false, leaving the call untouched, for a
// command it does not take) and its run-event hook (on the main thread).
struct Plugin {
  std::string name;
  std::function<Result<>(App&)> setup;
  std::function<bool(Invocation&)> invoke;
  std::function<void(App&, RunEvent)> on_run_event;
  // Asked on the main thread about every page an interface web view's main
  // frame is about to show (the web view's label, the URL asked for); false
  // refuses it. The shell's own rule still keeps the interface on its origin.
  std::function<bool(App&, std::string_view webview_label, std::string_view url)> navigation;
};

// What reveal_item shows: the item selected in its folder, or a folder
// itself opened.
enum class RevealKind : std::uint8_t { SelectItem, OpenFolder };

// The window-state aspects a restore applies.
enum StateFlags : unsigned {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
  kStateMaximized = 1u << 2,
  kStateVisible = 1u << 3,
  kStateDecorations = 1u << 4,
  kStateFullscreen = 1u << 5,
  kStateAll = 0x3fu,
};

class App {
 public:
  virtual ~App() = default;

  // Emits one event to every interface page listening for it; `payload` is
  // compact JSON (none: null). Events reach each page in the order they were
  // emitted. Fails only when the shell no longer runs.
  virtual Result<> emit(std::string_view event, std::optional<std::string_view> payload) = 0;
  // The same, to the pages of one window.
  virtual Result<> emit_to(std::string_view window, std::string_view event, std::optional<std::string_view> payload) = 0;

  // Runs `task` on the main thread, later (never inside this call); fails
  // when the run loop has ended.
  virtual Result<> run_on_main(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  // Registers a plug-in and runs its setup before returning; main thread
  // only. Fails with the setup's error (the plug-in is then absent) or when
  // the name is taken.
  virtual Result<> register_plugin(Plugin plugin) = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Every window, in the order they were created.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Restores a window's saved geometry, the aspects `flags` names.
  virtual Result<> restore_state(std::string_view label, unsigned flags) = 0;

  // The asynchronous runtime: its io_context runs on a thread pool for the
  // life of the application.
  virtual boost::asio::io_context& runtime() = 0;
  // Ends the run loop with `code`: exit hooks run, then the process exits.
  virtual void exit(int code) = 0;
  virtual const app_context::AppContext& context() const = 0;

  // Lets the interface's pages load the file at the absolute path `path`
  // (exactly that file, never a folder) through the asset: scheme, for the
  // life of the application; any other path there is answered 404. A shell
  // without that scheme refuses.
  virtual Result<> allow_asset_file(const std::string& path) {
    (void)path;
    return std::unexpected(std::string("no asset scope"));
  }

  // Lets the interface's documents load media (the policy's media-src) from
  // `origin`, which must be "http://127.0.0.1:<port>": the application's own
  // loopback server. It counts for documents served afterwards, so a plug-in
  // says it in its setup, before the windows load their pages. A shell
  // without a content policy refuses.
  virtual Result<> allow_media_origin(const std::string& origin) {
    return std::unexpected("no content policy for " + origin);
  }

  // Shows the item at the absolute path `path` in the desktop's file
  // manager: selected in its folder, or (OpenFolder, `path` a folder) the
  // folder itself opened. The item is never opened with its handler nor run.
  // Answers once the showing has started; how it ended is the shell's to log.
  // A shell without a file manager refuses.
  virtual Result<> reveal_item(const std::string& path, RevealKind kind) {
    (void)kind;
    return std::unexpected("no file manager to show " + path + " in");
  }

  // Opens the file at the absolute path `path` with the desktop's default
  // application for its kind, told by its name (an .html file: the web
  // browser); never a folder, and the file itself is never run. Answers once
  // the opening has started; how it ended is the shell's to log. A shell
  // without a desktop refuses.
  virtual Result<> open_file(const std::string& path) {
    return std::unexpected("no desktop to open " + path + " with");
  }

  // State managed by type, for the life of the application: the first value
  // of a type stays (false when one was there already). A value that is an
  // EndsWithApp is ended when the application lets go of it.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    Managed managed;
    if constexpr (std::is_base_of_v<EndsWithApp, T>) managed.ends = value;
    managed.value = std::move(value);
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(managed)).second;
  }
  // The managed value of type T, null when none is.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second.value);
  }

  // Installs the quit hooks; the first stay (false when hooks were set
  // already).
  bool set_quit_hooks(QuitHooks hooks) {
    std::lock_guard lock(state_mutex_);
    if (quit_hooks_) return false;
    quit_hooks_ = std::make_shared<const QuitHooks>(std::move(hooks));
    return true;
  }
  // The installed quit hooks, null when none are.
  std::shared_ptr<const QuitHooks> quit_hooks() const {
    std::lock_guard lock(state_mutex_);
    return quit_hooks_;
  }
  // Installs the pointer monitor, run on the main thread for every left
  // button press and release and every pointer motion over the windows
  // before the event is delivered (it goes on unchanged); the first stays
  // (false when one was set already).
  bool set_pointer_monitor(PointerMonitor monitor) {
    std::lock_guard lock(state_mutex_);
    if (pointer_monitor_) return false;
    pointer_monitor_ = std::make_shared<const PointerMonitor>(std::move(monitor));
    return true;
  }
  // The installed pointer monitor, null when none is.
  std::shared_ptr<const PointerMonitor> pointer_monitor() const {
    std::lock_guard lock(state_mutex_);
    return pointer_monitor_;
  }
  // Answers a quit a hook held (QuitReply::Later): `quit` true ends the run
  // loop, false keeps running; either way the hold on the session ends. No
  // held quit: nothing happens.
  virtual void answer_quit(bool quit) { (void)quit; }

  // Ends when the managed values have been let go; see AppPresence.
  std::shared_ptr<const AppPresence> presence() const { return presence_; }

 protected:
  // Lets go of every managed value now (a value kept elsewhere lives on,
  // but an EndsWithApp's work is ended here all the same). An
  // implementation calls it first in its destructor: a value's own
  // destructor and end may still reach the application (threads it joins
  // emit events), which must then be whole.
  void release_states() {
    std::unordered_map<std::type_index, Managed> gone;
    {
      std::lock_guard lock(state_mutex_);
      gone.swap(states_);
    }
    // Outside the lock: an end or a destructor may look a state up.
    for (auto& [type, managed] : gone) {
      if (managed.ends) managed.ends->end_with_app();
    }
    gone.clear();
    presence_->end();  // a value kept elsewhere no longer reaches the application
  }

 private:
  struct Managed {
    std::shared_ptr<void> value;
    std::shared_ptr<EndsWithApp> ends;  // the same value, when it is one
  };

  mutable std::mutex state_mutex_;  // guards states_, quit_hooks_ and pointer_monitor_; taken alone
  std::unordered_map<std::type_index, Managed> states_;
  std::shared_ptr<const QuitHooks> quit_hooks_;
  std::shared_ptr<const PointerMonitor> pointer_monitor_;
  std::shared_ptr<AppPresence> presence_ = std::make_shared<AppPresence>();
};

}  // namespace api
