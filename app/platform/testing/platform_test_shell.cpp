// The test shell the window tests start: platform::run with the real
// configuration over the test pages (testdata/pages), a test plug-in
// "agents" and test commands for the pages, chosen by the command line:
//
//   platform_test_shell <page> [--window <label>]... [--second-webview <url>]
//                       [--frame-port <port>] [--capture]
//
// <page> is loaded into window "main" (a path below vantory://localhost/ or a
// full URL). Pages report with the shell command test_log; every report is
// one line "[page] webview=<label> <text>" on standard error. The plug-in's
// lines start with "[agents]", the builder's listeners' with "[menu]",
// "[window]" and "[setup]".
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/context/context.hpp"
#include "app/platform/native.hpp"
#include "app/platform/shell.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace platform_testing {
const app_context::AssetTable& test_pages();
}

namespace {

void line(const std::string& text) { spawn_gate::log_line(text); }

// The buffer starts zeroed, so a failed lookup gives an empty string. Linux thread names take at
// most 16 bytes with the terminator, so 32 is enough.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Gives an empty object for a body that is absent, not JSON, malformed or not an object, so the
// commands only have to check for their keys.
boost::json::object args_of(const api::Invocation& call) {
  if (const std::string* text = call.json()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (!ec && v.is_object()) return v.get_object();
  }
  return {};
}

// Filled by the argument loop in main. An empty second_webview or frame_port means the option was
// not given.
struct Settings {
  std::string page = "index.html";
  std::vector<std::string> windows;
  std::string second_webview;
  std::string frame_port;
  bool capture = false;
  bool pointer = false;  // print what the pointer monitor sees
};

// The test plug-in "agents": answers by command, records each call.
struct Agents {
  std::mutex mutex;  // guards held
  // Holding the resolvers here keeps them from being destroyed with their calls. main shares
  // ownership of this struct, so they outlive platform::run.
  std::vector<api::Resolver> held;  // "never" calls, answered by nobody
  // Atomic, so calls arriving on different threads each get their own number without taking the
  // mutex.
  std::atomic<std::uint64_t> calls{0};
};

// The invoke handler copies the shared pointer, so the state lives as long as either the plug-in
// or main holds it.
api::Plugin agents_plugin(std::shared_ptr<Agents> state) {
  api::Plugin plugin;
  plugin.name = "agents";
  plugin.setup = [](api::App&) -> api::Result<> {
    line("[agents] setup");
    return {};
  };
  plugin.on_run_event = [](api::App&, api::RunEvent event) {
    line(fmt::format("[agents] run-event {}", event == api::RunEvent::Ready           ? "ready"
                                              : event == api::RunEvent::ExitRequested ? "exit-requested"
                                                                                      : "exit"));
  };
  // Asked about each page an interface view is about to show; lets each
  // through (the shell's own rule still decides), naming only its scheme.
  plugin.navigation = [](api::App&, std::string_view label, std::string_view url) {
    line(fmt::format("[agents] navigation webview={} scheme={}", label, url.substr(0, url.find(':'))));
    return true;
  };
  plugin.invoke = [state](api::Invocation& call) -> bool {
    // Counted before the command is matched, so commands this plug-in turns down use up a number
    // too.
    std::uint64_t n = ++state->calls;
    std::string thread = thread_name();
    if (call.command == "gui_send") {  // echo
      boost::json::object answer;
      boost::system::error_code ec;
      // A body that is not JSON is echoed as null, and so is one that fails to parse, since the
      // error code overload does not throw.
      answer["args"] = call.json() ? boost::json::parse(*call.json(), ec) : boost::json::value();
      answer["thread"] = thread;
      answer["n"] = n;
      answer["window"] = call.window_label;
      answer["webview"] = call.webview_label;
      answer["grants"] = call.grants.size();
      call.resolver.json(boost::json::serialize(answer));
      return true;
    }
    if (call.command == "gui_upload") {  // bytes: the headers and bytes logged, the bytes answered reversed
      const api::RawBody* raw = call.raw();
      if (!raw) {
        call.resolver.error("gui_upload wants bytes");
        return true;
      }
      std::string hex;
      // Two digits per byte keep the text unambiguous: the bytes 1 and 255 are logged as "01ff"
      // and answered as 255, 1.
      for (auto b : raw->bytes) hex += fmt::format("{:02x}", b);
      std::string headers;
      for (const auto& [k, v] : raw->headers) headers += fmt::format("{}={};", k, v);
      line(fmt::format("[agents] gui_upload bytes={} headers={} thread={}", hex, headers, thread));
      std::vector<std::uint8_t> back(raw->bytes.rbegin(), raw->bytes.rend());
      call.resolver.bytes(std::move(back));
      return true;
    }
    if (call.command == "gui_mcp") {  // error
      call.resolver.error("gui_mcp failed on purpose");
      return true;
    }
    if (call.command == "gui_hydrate") {  // dropped unanswered
      // Moving the resolver into a local destroys it when this block returns, not whenever the
      // caller lets go of the invocation. Returning true still claims the command.
      api::Resolver dropped = std::move(call.resolver);
      return true;
    }
    if (call.command == "gui_await_settled") {  // never answered while the shell runs
      std::lock_guard lock(state->mutex);
      state->held.push_back(std::move(call.resolver));
      return true;
    }
    // Not a command of this plug-in; the resolver has not been touched, so the call can still be
    // answered elsewhere.
    return false;
  };
  return plugin;
}

// The shell commands the pages use.
bool test_invoke(api::App& app, api::Invocation& call) {
  auto args = args_of(call);
  // A missing key and a value that is not a string both come back as an empty string, so the
  // callers cannot tell them apart.
  auto text = [&](const char* key) -> std::string {
    const auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  if (call.command == "test_log") {
    line(fmt::format("[page] webview={} {}", call.webview_label, text("text")));
    call.resolver.null();
    return true;
  }
  if (call.command == "test_show") {
    auto w = app.window(call.window_label);
    // A missing window is turned into the same result type as a failed show, so one line below
    // answers both. The other window commands follow this pattern.
    auto shown = w ? w->show() : api::Result<>(std::unexpected("no window"));
    shown ? call.resolver.null() : call.resolver.error(shown.error());
    return true;
  }
  if (call.command == "test_close") {  // an ordinary close request of the calling window
    auto w = app.window(call.window_label);
    auto closed = w ? w->close() : api::Result<>(std::unexpected("no window"));
    closed ? call.resolver.null() : call.resolver.error(closed.error());
    return true;
  }
  if (call.command == "test_restore") {  // {flags}: the saved state of the calling window
    // Reading as double takes integer and floating JSON numbers alike: 7 and 7.0 both give 7. The
    // cast drops any fraction.
    unsigned flags = args.contains("flags") ? static_cast<unsigned>(args.at("flags").to_number<double>()) : 0;
    auto restored = app.restore_state(call.window_label, flags);
    restored ? call.resolver.null() : call.resolver.error(restored.error());
    return true;
  }
  if (call.command == "test_geometry") {  // the calling window's inner size and position
    auto w = app.window(call.window_label);
    if (!w) {
      call.resolver.error("no window");
      return true;
    }
    auto size = w->inner_size();
    auto position = w->outer_position();
    if (!size || !position) {
      // Reports the first query that failed; the position's error is read only when the size is
      // known to be good.
      call.resolver.error(size ? position.error() : size.error());
      return true;
    }
    // Doubled braces are fmt's escape for literal ones; a window of 800x600 at 10,20 gives
    // {"w":800,"h":600,"x":10,"y":20}.
    call.resolver.json(fmt::format(R"({{"w":{},"h":{},"x":{},"y":{}}})", size->width, size->height, position->x,
                                   position->y));
    return true;
  }
  if (call.command == "test_visible") {  // asked from vantory-ipc, answered by the main thread
    auto w = app.window(call.window_label);
    auto visible = w ? w->is_visible() : api::Result<bool>(std::unexpected("no window"));
    visible ? call.resolver.json(*visible ? "true" : "false") : call.resolver.error(visible.error());
    return true;
  }
  if (call.command == "test_emit") {  // {event, payload?, threads?, count?}
    std::string event = text("event");
    std::optional<std::string> payload;
    // An absent payload stays nullopt, while an explicit JSON null is sent as the text "null".
    if (const auto* p = args.if_contains("payload")) payload = boost::json::serialize(*p);
    std::string target = text("target");
    // With no threads the event is emitted once, on the thread handling this command, and count is
    // not used. With threads it goes through emit, and target is not used.
    int threads = args.contains("threads") ? static_cast<int>(args.at("threads").to_number<double>()) : 0;
    int count = args.contains("count") ? static_cast<int>(args.at("count").to_number<double>()) : 1;
    if (threads == 0) {
      auto done = target.empty() ? app.emit(event, payload) : app.emit_to(target, event, payload);
      done ? call.resolver.null() : call.resolver.error(done.error());
      return true;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
      // app and failures may be captured by reference because the threads are joined before this
      // block ends. The index t must be copied, as the loop changes it while the threads run.
      emitters.emplace_back([&app, &failures, event, t, count] {
        std::string filler(900, 'x');
        for (int i = 0; i < count; ++i) {
          // t and i tell every event apart, and the filler brings each body to 920 bytes or more.
          // With threads 4 and count 50 that makes 200 events.
          std::string body = fmt::format(R"({{"t":{},"i":{},"f":"{}"}})", t, i, filler);
          if (!app.emit(event, body)) ++failures;
        }
      });
    }
    // Blocks the thread handling the command until every emit has returned, so the answer comes
    // after them and the failure count is final.
    for (auto& e : emitters) e.join();
    failures == 0 ? call.resolver.null() : call.resolver.error(fmt::format("{} emits failed", failures.load()));
    return true;
  }
  if (call.command == "test_emit_raw") {  // {event, text}: the payload text as given
    // The text is passed on without being parsed, so it need not be valid JSON, unlike the payload
    // of test_emit, which is serialized from a parsed value.
    auto done = app.emit(text("event"), text("text"));
    done ? call.resolver.null() : call.resolver.error(done.error());
    return true;
  }
  if (call.command == "test_late") {  // {ms}: answered by the runtime after ms
    int ms = args.contains("ms") ? static_cast<int>(args.at("ms").to_number<double>()) : 500;
    auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime(), std::chrono::milliseconds(ms));
    auto resolver = std::make_shared<api::Resolver>(std::move(call.resolver));
    // The handler owns both the timer and the resolver, which keeps them alive after this function
    // returns. Without its copy the timer would be destroyed here and its wait cancelled. The
    // error code is ignored, so the handler answers however the wait ends.
    timer->async_wait([timer, resolver](const boost::system::error_code&) { resolver->json("\"late\""); });
    return true;
  }
  if (call.command == "test_exit") {
    app.exit(static_cast<int>(args.contains("code") ? args.at("code").to_number<double>() : 0));
    call.resolver.null();
    return true;
  }
  // Unknown command: the resolver is left unused and the caller learns that nothing here handled
  // it.
  return false;
}

// Sets the kind alone; id, label and accelerator keep the defaults of MenuItem.
api::MenuItem item(api::MenuItem::Kind kind) {
  api::MenuItem out;
  out.kind = kind;
  return out;
}

api::Menu test_menu() {
  using Kind = api::MenuItem::Kind;
  // The one custom item. It is placed in both the File and the Window submenu with the same id, so
  // the "[menu]" line does not show which of the two was chosen.
  api::MenuItem close{Kind::Custom, "shell:close-window", "Close Window", "CmdOrCtrl+Shift+W", true};
  auto items = [](std::initializer_list<Kind> kinds) {
    std::vector<api::MenuItem> out;
    for (Kind k : kinds) out.push_back(item(k));
    return out;
  };
  api::Menu menu;
  menu.submenus.push_back({"Vantory",
                           items({Kind::About, Kind::Separator, Kind::Services, Kind::Separator, Kind::Hide,
                                  Kind::HideOthers, Kind::Separator, Kind::Quit}),
                           api::Submenu::Role::None});
  menu.submenus.push_back({"File", {close}, api::Submenu::Role::None});
  menu.submenus.push_back({"Edit",
                           items({Kind::Undo, Kind::Redo, Kind::Separator, Kind::Cut, Kind::Copy, Kind::Paste,
                                  Kind::SelectAll}),
                           api::Submenu::Role::None});
  menu.submenus.push_back({"View", items({Kind::Fullscreen}), api::Submenu::Role::None});
  auto window = items({Kind::Minimize, Kind::Maximize, Kind::Separator});
  window.push_back(close);
  menu.submenus.push_back({"Window", window, api::Submenu::Role::Window});
  menu.submenus.push_back({"Help", {}, api::Submenu::Role::Help});
  return menu;
}

// There is no default case, so a compiler with switch warnings on can point out an enumerator that
// has no name yet. Values outside the enumeration give "?".
const char* window_event_name(api::WindowEvent e) {
  switch (e) {
    case api::WindowEvent::CloseRequested: return "close-requested";
    case api::WindowEvent::Destroyed: return "destroyed";
    case api::WindowEvent::Focused: return "focused";
    case api::WindowEvent::Unfocused: return "unfocused";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read it again as a
    // page. It is taken even when it starts with "--"; at the end of the line the value is empty.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--window") {
      settings.windows.push_back(next());
    } else if (a == "--second-webview") {
      settings.second_webview = next();
    } else if (a == "--frame-port") {
      settings.frame_port = next();
    } else if (a == "--capture") {
      settings.capture = true;
    } else if (a == "--pointer") {
      settings.pointer = true;
    } else {
      // Whatever is not a known option becomes the page, and the last one given wins.
      settings.page = a;
    }
  }
  auto built = app_context::main_window_context(platform_testing::test_pages());
  if (!built) {
    std::fprintf(stderr, "context: %s\n", built.error().c_str());
    return 101;
  }
  // A reference, not a copy: the windows and the policy changed below must be in the context
  // before platform::run receives it.
  app_context::AppContext& context = **built;
  for (const std::string& label : settings.windows) {
    // Copied from the first configured window, so there must be at least one. Being a separate
    // copy, it stays valid when push_back reallocates the list.
    app_context::WindowConfig extra = context.config.windows.front();
    extra.label = label;
    extra.url = "gate.html";
    context.config.windows.push_back(extra);
  }
  if (!settings.frame_port.empty()) {
    // The leading semicolon ends the policy's previous directive. The port is inserted as given,
    // without a check that it is a number.
    context.config.csp += fmt::format("; frame-src 'self' http://127.0.0.1:{}", settings.frame_port);
  }

  auto agents = std::make_shared<Agents>();
  // Declared out here because setup starts both threads and main joins them after the run. They
  // stay empty without --capture.
  std::thread capture;
  std::thread capture_watch;

  api::Builder builder;
  builder.menu = [](api::App&) -> api::Result<api::Menu> { return test_menu(); };
  builder.on_menu_event = [](api::App&, std::string_view id) { line(fmt::format("[menu] id={}", id)); };
  builder.on_window_event = [](api::App&, api::Window& w, api::WindowEvent e) {
    line(fmt::format("[window] label={} event={}", w.label(), window_event_name(e)));
  };
  builder.plugins.push_back(agents_plugin(agents));
  // Captures main's locals by reference, which holds because platform::run returns before they go
  // out of scope.
  builder.setup = [&](api::App& app) {
    auto main = app.window("main");
    auto visible = main ? main->is_visible() : api::Result<bool>(false);
    // A missing main window is logged as not visible, but a failed visibility query as visible,
    // through value_or(true).
    line(fmt::format("[setup] main-visible={} windows={}", visible.value_or(true), app.windows().size()));
    if (!settings.second_webview.empty()) {
      auto added = platform::add_webview(app, "main", {"main-aux", settings.second_webview, true});
      line(fmt::format("[setup] second-webview={}", added ? "added" : added.error()));
    }
    if (settings.pointer) {
      const bool set = app.set_pointer_monitor([](api::PointerEvent e) {
        line(fmt::format("[pointer] {}", e == api::PointerEvent::LeftDown   ? "left-down"
                                         : e == api::PointerEvent::LeftUp   ? "left-up"
                                         : e == api::PointerEvent::Moved    ? "moved"
                                                                            : "left-dragged"));
      });
      line(fmt::format("[setup] pointer-monitor={}", set));
    }
    // SIGUSR1 tells the page to go on: the event "go"
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
          // GLib calls this from its main loop and not inside the signal handler, so emitting,
          // with its locks and allocations, is allowed here.
          auto* a = static_cast<api::App*>(data);
          (void)a->emit("go", std::nullopt);
          // Keeps the source installed, so each later signal can emit "go" again.
          return G_SOURCE_CONTINUE;
        },
        &app);
    if (settings.capture) {
      // capture_until blocks until the child is done, so it gets its own thread and setup can
      // return. The child sleeps 100 seconds against a budget of 200, so the timeout is not what
      // normally ends it.
      capture = std::thread([] {
        auto cmd = spawn_gate::command("sleep");
        cmd.arg("100");
        subprocess::CaptureBudget budget;
        budget.timeout = std::chrono::seconds(200);
        auto run = subprocess::capture_until(cmd, std::nullopt, budget);
        line(fmt::format("[agents] capture-ended {}",
                         run ? run->status.describe() : subprocess::CaptureError(run.error()).describe()));
      });
      capture_watch = std::thread([] {
        // Looks every 10 ms for up to 10 seconds and logs the first process group found, or
        // "none". The steady clock keeps changes of the system time from moving the deadline.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
          auto groups = subprocess::in_flight_groups();
          if (!groups.empty()) {
            line(fmt::format("[agents] capture-started pgid={}", groups.front()));
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a list without a wake-up
        }
        line("[agents] capture-started pgid=none");
      });
    }
  };
  platform::Options options;
  options.main_url = settings.page;
  // the shell commands need the application: bound once the run has it
  static api::App* running = nullptr;
  // The initializer copies the earlier setup before the assignment replaces it. The pointer is set
  // first, so commands that arrive while setup is still working already find the application.
  builder.setup = [setup = builder.setup](api::App& app) {
    running = &app;
    setup(app);
  };
  // Until setup has run the pointer is null, and the call is reported as not handled.
  builder.invoke = [](api::Invocation& call) -> bool { return running && test_invoke(*running, call); };

  int code = platform::run(std::move(builder), context, options);
  // A std::thread destroyed while joinable terminates the process, hence both joins. This one
  // lasts until the child has ended, so "capture-ended" is logged before "shell-returned".
  if (capture.joinable()) capture.join();
  if (capture_watch.joinable()) capture_watch.join();
  line(fmt::format("[agents] shell-returned code={}", code));
  return code;
}
