// The native hooks' logic over a fake platform: the mouse-held flag, the key
// sink and its repair, the installation order and its once-only parts, the
// traffic-light arithmetic, the power-off mark, the view build's presence
// modes; and the hooks over
// this build's shell.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "agents-plugin/startup/native_hooks/hooks.hpp"
#include "agents-plugin/startup/native_hooks/shell_ui.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace native_hooks_test {

namespace {

using namespace std::chrono_literals;
using namespace native_hooks;
namespace rg = restart_gate;

// A platform of records: monitors, the delegate's method, a responder chain
// of plain objects, a close button, posts queued until run.
class FakeUi final : public NativeUi {
 public:
  // Cleared by a test to act as a call off the main thread, where both the gate and the key sink
  // are skipped.
  bool main = true;
  AddMethod refuse = AddMethod::Added;  // what a first add answers
  std::optional<CloseButton> close;
  std::map<Handle, Handle> next;        // the responder chain
  std::map<Handle, bool> alive;         // views a weak reference still finds
  // Only its address matters: key_sink() hands it out as the sink's handle, so tests can find the
  // sink in `next`.
  int sink_object = 0;
  int sinks_made = 0;

  std::vector<std::pair<std::uint64_t, std::function<void(EventType)>>> monitors;
  std::function<rg::TerminateReply(const rg::CurrentEvent&)> terminate;
  std::function<void()> power_off;
  int sudden_termination_off = 0;

  bool is_main_thread() override { return main; }
  bool add_event_monitor(std::uint64_t mask, std::function<void(EventType)> handler) override {
    monitors.emplace_back(mask, std::move(handler));
    return true;
  }
  // A set refusal wins; otherwise the first handler is kept and a later add is told
  // AlreadyImplemented, as a class takes the method once. That is how a second install on one
  // World meets a refusal.
  AddMethod add_terminate_method(std::function<rg::TerminateReply(const rg::CurrentEvent&)> handler) override {
    if (refuse != AddMethod::Added) return refuse;
    if (terminate) return AddMethod::AlreadyImplemented;
    terminate = std::move(handler);
    return AddMethod::Added;
  }
  void disable_sudden_termination() override { ++sudden_termination_off; }
  bool observe_power_off(std::function<void()> announced) override {
    power_off = std::move(announced);
    return true;
  }
  std::optional<CloseButton> close_button(Handle) override { return close; }
  std::string shell_config_file() override { return "vantory.conf.json"; }
  Handle key_sink() override {
    ++sinks_made;
    return &sink_object;
  }
  Handle next_responder(Handle r) override {
    const auto it = next.find(r);
    return it == next.end() ? nullptr : it->second;
  }
  void set_next_responder(Handle r, Handle n) override { next[r] = n; }
  std::function<Handle()> weak(Handle view) override {
    // A view never entered in `alive` reads as gone, since operator[] inserts false. The closure
    // keeps `this`, so the fake must outlive whoever holds the reference.
    return [this, view] { return alive[view] ? view : nullptr; };
  }

  // Feeds `event` to every monitor whose mask has its type.
  void event(EventType type) {
    for (auto& [mask, handler] : monitors) {
      // A mask has bit n set for event type n: 102 is 2+4+32+64, the bits of types 1, 2, 5 and 6,
      // and 1024 is bit 10, KeyDown. A key press therefore never reaches the mouse monitor.
      if (mask & (std::uint64_t{1} << static_cast<unsigned>(type))) handler(type);
    }
  }
  std::size_t monitors_with(std::uint64_t mask) const {
    std::size_t n = 0;
    for (const auto& m : monitors) n += m.first == mask ? 1 : 0;
    return n;
  }
};

// The application handle slot keeps the first application for the process,
// so every test of this program hands the hooks this one.
testing_support::RecordingApp& the_app() {
  // Never destroyed, so the handle the gate keeps stays valid until the process ends. What it has
  // recorded adds up from test to test.
  static testing_support::RecordingApp& app = *new testing_support::RecordingApp;
  return app;
}

// Sources with no tmux session and no engine: nothing is busy, so the quits asked for in these
// tests are answered Now.
rg::Sources quiet_sources() {
  rg::Sources s;
  s.tmux = [] { return std::expected<std::vector<tmux::SessionState>, std::string>(std::vector<tmux::SessionState>{}); };
  s.engines = [](api::App&) { return std::vector<rg::Engine>{}; };
  return s;
}

// `ui` stands before `hooks` because Hooks keeps a reference to it: it is built first and
// destroyed last. The chain starts as view, then below.
struct World {
  FakeUi ui;
  Hooks hooks{ui, quiet_sources};
  int view = 0;
  int below = 0;  // what followed the view in the chain
  World() {
    ui.alive[&view] = true;
    ui.next[&view] = &below;
  }
  // The gate is reached through free functions and its marks are not held by a World, so each test
  // ends with this call.
  ~World() { rg::answer(nullptr, false); }
};

// Pass as `from` the count of events taken before the step under test, since a shared application
// still holds earlier ones. An event without a payload shows as "-" and so fails a comparison
// instead of vanishing.
std::vector<std::string> payloads_of(const std::vector<testing_support::Emitted>& emitted, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < emitted.size(); ++i) {
    if (emitted[i].event == "agents://mouse-held") out.push_back(emitted[i].payload.value_or("-"));
  }
  return out;
}

TEST(NativeHooks, PressDragAndReleaseTellThePageTrueOnceAndFalseOnce) {
  World w;
  w.hooks.install(the_app(), &w.view);
  ASSERT_EQ(w.ui.monitors_with(kMouseMask), 1u);
  const std::size_t before = the_app().emitted().size();
  // Seven events give two messages: the first move finds the button already up, the press tells
  // true, the drags change nothing, the release tells false, and the last moves repeat nothing.
  for (EventType t : {EventType::MouseMoved, EventType::LeftMouseDown, EventType::LeftMouseDragged,
                      EventType::LeftMouseDragged, EventType::LeftMouseUp, EventType::MouseMoved,
                      EventType::MouseMoved}) {
    w.ui.event(t);
  }
  EXPECT_EQ(payloads_of(the_app().emitted(), before), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(w.hooks.mouse_held());
}

TEST(NativeHooks, TheKeySinkFollowsTheWebviewAndIsPutBackOnceWhenItFellOut) {
  World w;
  testing_support::LogCapture log;
  w.hooks.install(the_app(), &w.view);
  EXPECT_EQ(log.matching("[vantory] INFO key_sink.installed spliced=true").size(), 1u);
  EXPECT_EQ(w.ui.next[&w.view], &w.ui.sink_object);
  // The sink must point on to what followed the view, or the rest of the responder chain would be
  // cut off.
  EXPECT_EQ(w.ui.next[&w.ui.sink_object], &w.below);
  ASSERT_EQ(w.ui.monitors_with(kKeyDownMask), 1u);

  // a key press with the chain intact changes nothing
  w.ui.event(EventType::KeyDown);
  EXPECT_TRUE(log.matching("key_sink.respliced").empty());

  // the webview resets its own next responder: the next press splices again, once
  int other = 0;
  w.ui.next[&w.view] = &other;
  w.ui.event(EventType::KeyDown);
  // The first press repairs the chain and the second finds the sink in place, so only one line may
  // be logged.
  w.ui.event(EventType::KeyDown);
  EXPECT_EQ(log.matching("key_sink.respliced").size(), 1u);
  EXPECT_EQ(log.matching("[vantory] WARN key_sink.respliced spliced=true").size(), 1u);
  EXPECT_EQ(w.ui.next[&w.view], &w.ui.sink_object);
  // The repair takes the view's current next responder, `other`, and not the `below` remembered
  // from the first splice.
  EXPECT_EQ(w.ui.next[&w.ui.sink_object], &other);

  // the webview is gone: the monitor does nothing
  w.ui.alive[&w.view] = false;
  // With the next responder no longer the sink, only the dead weak reference can keep the monitor
  // from splicing again.
  w.ui.next[&w.view] = nullptr;
  w.ui.event(EventType::KeyDown);
  EXPECT_EQ(log.matching("key_sink.respliced").size(), 1u);
}

TEST(NativeHooks, ASecondInstallAddsNoMonitorAndKeepsTheFirstHandle) {
  World w;
  testing_support::LogCapture log;
  w.hooks.install(the_app(), &w.view);
  // This application dies at the end of the test, before `w`; a handle replaced by the second
  // install would be left dangling.
  testing_support::RecordingApp second;
  w.hooks.install(second, &w.view);
  EXPECT_EQ(w.ui.monitors_with(kMouseMask), 1u);
  EXPECT_EQ(w.ui.monitors_with(kKeyDownMask), 1u);
  EXPECT_EQ(w.ui.sinks_made, 1);
  EXPECT_EQ(rg::app_handle(), &the_app());
  EXPECT_EQ(log.matching("[vantory] INFO restart gate installed").size(), 1u);
  // The gate, unlike the monitors and the sink, is tried again on a second install; the delegate's
  // refusal is what stops it, hence the warning.
  EXPECT_EQ(log.matching("[vantory] WARN restart gate NOT installed: delegate already implements "
                         "applicationShouldTerminate:").size(), 1u);
  // Sudden termination is turned off only when the gate goes in, so the refused second try leaves
  // the count at 1.
  EXPECT_EQ(w.ui.sudden_termination_off, 1);
}

TEST(NativeHooks, EachHookThatCannotBeInstalledSaysSo) {
  struct Case {
    bool main;
    AddMethod refuse;
    bool webview;
    std::vector<std::string> lines;  // each logged once
  };
  const std::vector<Case> cases{
      {false, AddMethod::Added, true,
       {"[vantory] WARN restart gate NOT installed: not on the main thread",
        "[vantory] WARN key_sink.install skipped reason=offMainThread"}},
      {true, AddMethod::NoDelegate, true, {"[vantory] WARN restart gate NOT installed: NSApp has no delegate yet"}},
      {true, AddMethod::NoDelegateClass, true, {"[vantory] WARN restart gate NOT installed: delegate class is nil"}},
      {true, AddMethod::Added, false, {"[vantory] WARN key_sink.install skipped reason=noMainWebview"}},
  };
  // Each case needs a fresh World, because the once-only flags live in Hooks and a delegate that
  // took the method keeps it.
  for (const Case& c : cases) {
    World w;
    w.ui.main = c.main;
    w.ui.refuse = c.refuse;
    testing_support::LogCapture log;
    w.hooks.install(the_app(), c.webview ? &w.view : nullptr);
    for (const std::string& line : c.lines) EXPECT_EQ(log.matching(line).size(), 1u) << line;
    EXPECT_EQ(w.ui.monitors_with(kMouseMask), 1u) << "the mouse monitor goes in anyway";
    EXPECT_EQ(rg::app_handle(), &the_app());
    // The sink depends on the main thread and the webview alone: with NoDelegate it is still
    // installed though the gate is not.
    EXPECT_EQ(log.matching("key_sink.installed").size(), c.main && c.webview ? 1u : 0u);
    if (c.refuse != AddMethod::Added || !c.main) {
      EXPECT_FALSE(w.ui.power_off) << "no observer without the gate";
    }
  }

  // without a webview first, a later call with it installs the sink
  World w;
  w.hooks.install(the_app(), nullptr);
  // Capturing starts after the call without a webview, so the line counted below can only come
  // from the second call.
  testing_support::LogCapture log;
  w.hooks.install(the_app(), &w.view);
  EXPECT_EQ(log.matching("[vantory] INFO key_sink.installed spliced=true").size(), 1u);

  // a webview with no next responder: a sink kept, not spliced
  World bare;
  bare.ui.next.clear();
  testing_support::LogCapture bare_log;
  bare.hooks.install(the_app(), &bare.view);
  EXPECT_EQ(bare_log.matching("[vantory] INFO key_sink.installed spliced=false").size(), 1u);
  // Splicing here would put the sink behind a view that had no chain, so the view's next responder
  // must stay null.
  EXPECT_EQ(bare.ui.next_responder(&bare.view), nullptr);
}

TEST(NativeHooks, TheTrafficLightsAreMeasuredFromTheWindowsTopLeft) {
  // The frame's origin is at the bottom left, so y is flipped: 20 + 12/2 = 26 across, and 600 -
  // (579 + 12/2) = 15 down from the top.
  EXPECT_EQ(lights(CloseButton{{20, 579, 12, 12}, 600}), (Lights{26.0, 15.0, 12.0}));
  // Unequal sides show that the diameter is the height, 16, not the width, 14; the centre is 7.5 +
  // 7 = 14.5 and 28 - (3 + 8) = 17.
  EXPECT_EQ(lights(CloseButton{{7.5, 3, 14, 16}, 28}), (Lights{14.5, 17.0, 16.0}));

  int native = 0;
  // log_lights is given the application and not the webview, so the main window must be there with
  // a native handle. It is removed at the end, as the application is shared.
  the_app().add_window("main")->set_native(api::NativeWebview{&native});
  World w;
  w.ui.close = CloseButton{{20, 579, 12, 12}, 600};
  testing_support::LogCapture log;
  w.hooks.install(the_app(), &w.view);
  const auto line = log.matching("titlebar.lights");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0],
            "[vantory] INFO titlebar.lights centre_x=26.0 centre_y=15.0 diameter=12.0 — points from the window's "
            "TOP-LEFT, the same frame of reference as the CSS. Centre this on half of --shell-titlebar-height by "
            "adjusting `trafficLightPosition` in vantory.conf.json");

  // no button: no line
  World none;
  testing_support::LogCapture quiet;
  none.hooks.install(the_app(), &none.view);
  EXPECT_TRUE(quiet.matching("titlebar.lights").empty());
  the_app().remove_window("main");
}

TEST(NativeHooks, AfterThePowerOffAnnouncementAQuitWithoutReasonIsTheSystems) {
  World w;
  w.hooks.install(the_app(), &w.view);
  ASSERT_TRUE(w.ui.power_off);
  ASSERT_TRUE(w.ui.terminate);
  testing_support::LogCapture log;
  // The same event without a reason is asked before and after the announcement; the reply is Now
  // both times, so only the log line shows how the quit was classed.
  EXPECT_EQ(w.ui.terminate(rg::QuitEvent{std::nullopt}), rg::TerminateReply::Now);
  EXPECT_EQ(log.matching("not system-initiated").size(), 1u);

  // The join comes before the checks, so the mark set on the other thread is certain to be visible
  // to them.
  std::thread([&] { w.ui.power_off(); }).join();  // the notification's own thread
  EXPECT_TRUE(rg::marks().power_off.load());
  EXPECT_EQ(log.matching("[vantory] INFO restart gate: NSWorkspaceWillPowerOff received — system session-end "
                         "pending").size(), 1u);
  EXPECT_EQ(w.ui.terminate(rg::QuitEvent{std::nullopt}), rg::TerminateReply::Now);
  EXPECT_EQ(log.matching("[vantory] INFO restart gate: system-initiated terminate (power_off=true "
                         "reason_gate=false)").size(), 1u);
  EXPECT_EQ(log.matching("allowing terminate (system-initiated but no local blocking work)").size(), 1u);
}

// Over the shell the mouse monitor is the application's pointer monitor:
// the shell's press, drags and release reach the page as true once and false
// once; the first monitor stays, and no key-down monitor is offered.
TEST(NativeHooks, OverTheShellTheMouseMonitorIsTheApplicationsPointerMonitor) {
  // An application of its own, since the pointer monitor can be set only once and must start
  // empty. The monitor is added directly, without install, which leaves the process-wide
  // application handle alone.
  testing_support::RecordingApp app;
  ShellUi ui(app);
  Hooks hooks(ui, quiet_sources);
  EXPECT_FALSE(app.pointer_monitor());
  ASSERT_TRUE(ui.add_event_monitor(kMouseMask, [&](EventType type) { hooks.mouse_event(app, type); }));
  const auto monitor = app.pointer_monitor();
  ASSERT_TRUE(monitor);
  for (api::PointerEvent e : {api::PointerEvent::Moved, api::PointerEvent::LeftDown, api::PointerEvent::LeftDragged,
                              api::PointerEvent::LeftDragged, api::PointerEvent::LeftUp, api::PointerEvent::Moved}) {
    (*monitor)(e);
  }
  EXPECT_EQ(payloads_of(app.emitted(), 0), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(ui.add_event_monitor(kMouseMask, [](EventType) { ADD_FAILURE() << "a second monitor ran"; }));
  // ShellUi refuses this mask before it asks the application.
  EXPECT_FALSE(ui.add_event_monitor(kKeyDownMask, [](EventType) {}));
  (*app.pointer_monitor())(api::PointerEvent::LeftDown);
  // The press after both refusals still arrives as a third payload, so the first monitor was not
  // displaced.
  EXPECT_EQ(payloads_of(app.emitted(), 0), (std::vector<std::string>{"true", "false", "true"}));
}

TEST(NativeHooks, OverTheShellTheGateIsTheApplicationsQuitHook) {
  testing_support::LogCapture log;
  ShellUi ui(the_app());
  Hooks hooks(ui, quiet_sources);
  // Any non-null pointer serves as the webview: null would log noMainWebview, whereas here the
  // skip must come from the shell's null key sink.
  hooks.install(the_app(), &ui);
  const auto quit = the_app().quit_hooks();
  ASSERT_TRUE(quit);
  EXPECT_EQ(log.matching("[vantory] INFO restart gate installed").size(), 1u);
  EXPECT_EQ(log.matching("[vantory] INFO key_sink.install skipped reason=noResponderChain").size(), 1u);
  EXPECT_EQ(quit->should_quit(api::QuitSource::Ordinary), api::QuitReply::Now);
  EXPECT_EQ(quit->should_quit(api::QuitSource::Logout), api::QuitReply::Now) << "nothing is busy";
  EXPECT_EQ(log.matching("quit reason='logo' (0x6c6f676f) restart_class=true").size(), 1u);
  // The quit hook and observe_power_off share one function slot through a shared_ptr, so the hook
  // finds the observer even if it was filled in after the hook was made.
  quit->power_off();
  EXPECT_TRUE(rg::marks().power_off.load());
  rg::answer(nullptr, false);

  // a second install finds the hooks taken
  hooks.install(the_app(), &ui);
  // set_quit_hooks returns false once hooks are held, which ShellUi reports as AlreadyImplemented.
  EXPECT_EQ(log.matching("delegate already implements applicationShouldTerminate:").size(), 1u);
}

}  // namespace

}  // namespace native_hooks_test
